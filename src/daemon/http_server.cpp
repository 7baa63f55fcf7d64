#include "daemon/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/logger.h"
#include "base/strings.h"

namespace webgate::daemon {

namespace {

enum MHD_Result collectHeader(void* cls, enum MHD_ValueKind, const char* key, const char* value) {
  auto& headers = *static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
  headers.emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

std::string peerText(MHD_Connection* connection, bool& isUnix) {
  const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  isUnix = false;
  if (info == nullptr || info->client_addr == nullptr)
    return {};
  char text[INET6_ADDRSTRLEN] = {};
  const sockaddr* addr = info->client_addr;
  if (addr->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
  } else if (addr->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text,
                sizeof text);
  } else {
    isUnix = true;
  }
  return text;
}

base::Result<base::Fd> listenUnixPath(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    return base::fail("listen unix " + path + ": path too long or empty");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd)
    return base::fail(base::Error::fromErrno(errno).wrap("listen unix " + path));
  ::unlink(path.c_str());
  const mode_t oldMask = ::umask(0117);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  ::umask(oldMask);
  if (bound != 0 || ::listen(fd.get(), SOMAXCONN) != 0)
    return base::fail(base::Error::fromErrno(bound != 0 ? err : errno).wrap("listen unix " + path));
  return fd;
}

}  // namespace

struct HttpServerCallbacks {
  static enum MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url,
                                   const char* method, const char*, const char*, size_t* uploadSize,
                                   void** state) {
    // The first call only announces the request; a body (which nothing here reads) arrives
    // in later calls and is discarded.
    if (*state == nullptr) {
      *state = cls;
      return MHD_YES;
    }
    if (*uploadSize != 0) {
      *uploadSize = 0;
      return MHD_YES;
    }
    auto* server = static_cast<HttpServer*>(cls);
    HttpRequest request;
    request.method = method ? method : "";
    const std::string_view target = url ? url : "";
    request.path = std::string(target.substr(0, target.find('?')));
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &collectHeader, &request.headers);
    request.peer = peerText(connection, request.unixPeer);
    HttpAnswer answer;
    try {
      answer = server->handler_(request);
    } catch (const std::exception& e) {
      base::logError(std::string("http handler: ") + e.what());
      answer = {.status = 500, .headers = {}, .body = "internal error\n"};
    }
    MHD_Response* response = MHD_create_response_from_buffer(answer.body.size(), answer.body.data(),
                                                             MHD_RESPMEM_MUST_COPY);
    if (response == nullptr)
      return MHD_NO;
    MHD_add_response_header(response, "Content-Type", answer.contentType.c_str());
    for (const auto& [name, value] : answer.headers)
      MHD_add_response_header(response, name.c_str(), value.c_str());
    const enum MHD_Result queued = MHD_queue_response(connection, answer.status, response);
    MHD_destroy_response(response);
    return queued;
  }
};

const std::string* HttpRequest::header(std::string_view name) const {
  const std::string want = base::toLowerAscii(name);
  for (const auto& [key, value] : headers) {
    if (base::toLowerAscii(key) == want)
      return &value;
  }
  return nullptr;
}

HttpServer::~HttpServer() {
  if (daemon_ != nullptr)
    MHD_stop_daemon(daemon_);
}

base::Result<std::unique_ptr<HttpServer>> HttpServer::start(base::Fd listener, std::string name,
                                                            HttpHandler handler,
                                                            HttpServerOptions options) {
  std::unique_ptr<HttpServer> server(new HttpServer());
  server->handler_ = std::move(handler);
  const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL;
  server->daemon_ =
      MHD_start_daemon(flags, 0, nullptr, nullptr, &HttpServerCallbacks::onRequest, server.get(),
                       MHD_OPTION_LISTEN_SOCKET, listener.get(), MHD_OPTION_THREAD_POOL_SIZE,
                       options.threads, MHD_OPTION_CONNECTION_LIMIT, options.maxConnections,
                       MHD_OPTION_CONNECTION_TIMEOUT, options.idleTimeoutSeconds,
                       MHD_OPTION_CONNECTION_MEMORY_LIMIT, options.headerBytes, MHD_OPTION_END);
  if (server->daemon_ == nullptr)
    return base::fail("http server: cannot start on " + name);
  // libmicrohttpd closes the listening socket when it stops.
  (void)listener.release();
  return server;
}

base::Result<base::Fd> listenOn(const std::string& address) {
  if (address.starts_with("unix:"))
    return listenUnixPath(address.substr(5));
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos)
    return base::fail("listen " + address + ": no port");
  std::string host = address.substr(0, colon);
  const std::string portText = address.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535)
    return base::fail("listen " + address + ": bad port");
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1)
      return base::fail("listen " + address + ": bad address");
    length = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<std::uint16_t>(port));
    if (host.empty())
      a4->sin_addr.s_addr = htonl(INADDR_ANY);
    else if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1)
      return base::fail("listen " + address + ": bad address");
    length = sizeof *a4;
  }
  base::Fd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd)
    return base::fail(base::Error::fromErrno(errno).wrap("listen " + address));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return base::fail(base::Error::fromErrno(errno).wrap("listen " + address));
  }
  return fd;
}

}  // namespace webgate::daemon
