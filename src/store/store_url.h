// Where challenges and captcha passes are kept, as the state_store key names it: "memory"
// (this process only), or a Redis (or Valkey) server shared by several daemons, reached over
// TCP or a Unix socket. The URL may carry a password; only redacted() may be logged or shown.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace webgate::store {

struct StoreUrl {
  enum class Kind { Memory, Tcp, Unix };

  Kind kind = Kind::Memory;
  std::string host;  // Tcp: a name or an address (an IPv6 address without its brackets)
  int port = 6379;   // Tcp
  std::string path;  // Unix: the socket, an absolute path
  int db = 0;
  std::string user;      // for AUTH with an ACL user; empty for the default user
  std::string password;  // empty: no AUTH
  bool hasPassword = false;

  bool shared() const { return kind != Kind::Memory; }
  // The URL with the password replaced by "xxxxx": what logs and messages show.
  std::string redacted() const;
};

// Parses the value of state_store:
//   memory
//   redis://[[user]:password@]host[:port][/db]     port 6379 and database 0 by default
//   unix://[[user]:password@]/path/to/redis.sock[?db=N]
// User and password are percent-decoded. Errors name the fault and never repeat the
// password: "not a URL", "unknown scheme \"x\"", "no host", "port \"x\" is not 1 to 65535",
// "database \"x\" is not a number from 0", "the socket path must be absolute", ...
base::Result<StoreUrl> parseStoreUrl(std::string_view text);

}  // namespace webgate::store
