// A small HTTP server on libmicrohttpd for the metrics page and the forward-auth endpoint.
// It serves on a socket made by the caller (TCP or Unix), with its own threads, bounded
// connections, a time limit per connection and a cap on each request's header bytes: a
// bad or slow client gets an HTTP error or is dropped, and never holds up the daemon's
// own socket.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

struct MHD_Daemon;

namespace webgate::daemon {

struct HttpRequest {
  std::string method;
  std::string path;  // as requested, without the query
  // Request headers in the order received, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string peer;  // the caller's address as text; empty for a Unix socket
  bool unixPeer = false;

  // The first value of header `name` (any case), or null.
  const std::string* header(std::string_view name) const;
};

struct HttpAnswer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string contentType = "text/plain; charset=utf-8";
};

using HttpHandler = std::function<HttpAnswer(const HttpRequest&)>;

struct HttpServerOptions {
  unsigned threads = 1;
  unsigned maxConnections = 256;
  unsigned idleTimeoutSeconds = 10;
  // Memory for one connection's request line and headers; a request beyond it gets 431.
  std::size_t headerBytes = 32 * 1024;
};

class HttpServer {
 public:
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // Serves `listener` (already listening) with `handler`, which may run on several threads
  // at once. Errors: "http server: cannot start on <name>".
  static base::Result<std::unique_ptr<HttpServer>> start(base::Fd listener, std::string name,
                                                         HttpHandler handler,
                                                         HttpServerOptions options);

 private:
  HttpServer() = default;
  HttpHandler handler_;
  MHD_Daemon* daemon_ = nullptr;

  friend struct HttpServerCallbacks;
};

// A listening socket for `address`: "host:port" (an IPv4 address, "[IPv6]" or empty for
// every address) or "unix:/path" (an existing file there is replaced; mode 0660). Errors
// name the address.
base::Result<base::Fd> listenOn(const std::string& address);

}  // namespace webgate::daemon
