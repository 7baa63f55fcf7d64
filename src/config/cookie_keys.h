// The UID cookie keys have built-in values that ship in the source, so an installation that
// never set them would accept cookies that anyone can mint. Such a key is replaced by a
// random key of this process: cookies then stay valid across reloads, not across restarts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace webgate::config {

struct CookieKeys {
  std::string trusted;
  std::string untrusted;
};

// Two keys of 32 random bytes each, written in hexadecimal, from the kernel's random source.
// Errors: "getrandom: <errno text>".
base::Result<CookieKeys> randomCookieKeys();

// With splash on, each cookie key of `cfg` still at its built-in value takes the matching
// key of `random`. Returns the INI names of the keys replaced, for the caller's warning;
// never a key's value.
std::vector<std::string_view> replaceBuiltInCookieKeys(Config& cfg, const CookieKeys& random);

}  // namespace webgate::config
