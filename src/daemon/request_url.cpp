#include "daemon/request_url.h"

#include <algorithm>

namespace webgate::daemon {

namespace {

bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isAsciiDigit(c) || c == '-' ||
         c == '.' || c == '_';
}

bool isIPv6LiteralChar(char c) {
  return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

// ":digits", or nothing at all.
bool isPortSuffix(std::string_view s) {
  return s.empty() || (s.front() == ':' && std::all_of(s.begin() + 1, s.end(), isAsciiDigit));
}

// host[:port], the host a name or a bracketed IPv6 literal (without a zone). An empty host
// is a request with none (HTTP/1.0 to a server without a name).
bool isPlainHostPort(std::string_view authority) {
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return false;
    const std::string_view literal = authority.substr(1, close - 1);
    return !literal.empty() && std::all_of(literal.begin(), literal.end(), isIPv6LiteralChar) &&
           isPortSuffix(authority.substr(close + 1));
  }
  const std::size_t colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  return std::all_of(host.begin(), host.end(), isNameChar) &&
         isPortSuffix(colon == std::string_view::npos ? std::string_view()
                                                      : authority.substr(colon));
}

// Whether the authority of `raw`, if it has one, is a plain host[:port] followed by the
// path or by nothing.
bool hasPlainAuthority(std::string_view raw) {
  std::size_t start = 0;
  // A scheme ends at the first ":" when no "/" comes before it.
  if (const std::size_t colon = raw.find(':'); colon < raw.find('/'))
    start = colon + 1;
  if (raw.substr(start, 2) != "//")
    return true;
  start += 2;
  const std::size_t end = raw.find_first_of("/?#", start);
  if (end != std::string_view::npos && raw[end] != '/')
    return false;
  return isPlainHostPort(raw.substr(start, end == std::string_view::npos ? raw.npos : end - start));
}

}  // namespace

base::Result<base::Url> parseRequestUrl(std::string_view raw) {
  auto url = base::parseUrl(raw);
  if (!url)
    return url;
  if (!hasPlainAuthority(raw))
    return base::fail("the URL's authority is not a plain host and port");
  return url;
}

}  // namespace webgate::daemon
