#include "proxylist/network.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/ip_address.h"
#include "base/strings.h"

namespace webgate::proxylist {

namespace {

// Longest address text inet_pton can accept, its terminating NUL excluded.
constexpr std::size_t kMaxAddressText = INET6_ADDRSTRLEN - 1;

bool parseAddress(std::string_view text, Network& net) {
  // inet_pton would stop at an embedded NUL and accept what comes before it.
  if (text.empty() || text.size() > kMaxAddressText || text.find('\0') != std::string_view::npos) {
    return false;
  }
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, text.data(), text.size());
  // The family follows the text, not the value: "::ffff:192.0.2.1" is an IPv6 network
  // and never matches IPv4 entries.
  if (text.find(':') != std::string_view::npos) {
    net.family = base::kFamilyIPv6;
    net.prefixLen = 128;
    return ::inet_pton(AF_INET6, buf, net.bytes.data()) == 1;
  }
  net.family = base::kFamilyIPv4;
  net.prefixLen = 32;
  return ::inet_pton(AF_INET, buf, net.bytes.data()) == 1;
}

bool parsePrefixLen(std::string_view text, unsigned maxLen, unsigned& len) {
  if (text.empty())
    return false;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > maxLen)
      return false;  // also keeps the sum far from overflow
  }
  len = value;
  return true;
}

void clearHostBits(Network& net) {
  const unsigned full = net.prefixLen / 8;
  const unsigned rest = net.prefixLen % 8;
  if (rest != 0) {
    net.bytes[full] &= static_cast<std::uint8_t>(0xff00u >> rest);
  }
  std::fill(net.bytes.begin() + full + (rest != 0 ? 1 : 0), net.bytes.end(), std::uint8_t{0});
}

}  // namespace

base::Result<Network> parseNetwork(std::string_view text) {
  const std::size_t slash = text.find('/');
  Network net;
  if (!parseAddress(text.substr(0, slash), net)) {
    return base::fail("invalid address " + base::quoted(text));
  }
  if (slash != std::string_view::npos &&
      !parsePrefixLen(text.substr(slash + 1), net.prefixLen, net.prefixLen)) {
    return base::fail("invalid prefix length in " + base::quoted(text));
  }
  clearHostBits(net);
  return net;
}

}  // namespace webgate::proxylist
