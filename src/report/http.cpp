#include "report/http.h"

#include <fmt/format.h>

#include <string>

#include "base/strings.h"

namespace webgate::report {

namespace {

// "GET" -> "Get", as the errors of the daemon's HTTP requests name the method.
std::string methodWord(std::string_view method) {
  std::string out = base::toLowerAscii(method);
  if (!out.empty())
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string cause(const http::Failure& failure, std::size_t maxBody) {
  switch (failure.kind) {
    case http::Failure::Kind::NoHandle:
      return "cannot make an HTTP handle";
    case http::Failure::Kind::OutOfMemory:
      return "out of memory";
    case http::Failure::Kind::Cancelled:
      return "cancelled";
    case http::Failure::Kind::BodyTooLong:
      return fmt::format("reply body longer than {} bytes", maxBody);
    case http::Failure::Kind::Transfer:
      break;
  }
  return failure.detail.empty() ? failure.curlText : failure.detail;
}

}  // namespace

base::Result<http::Reply> exchange(http::Client& client, const http::Request& request) {
  auto reply = client.exchange(request);
  if (!reply) {
    return base::fail(fmt::format("{} \"{}\": {}", methodWord(request.method), request.url,
                                  cause(reply.error(), request.maxBody)));
  }
  return std::move(*reply);
}

}  // namespace webgate::report
