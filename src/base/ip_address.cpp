#include "base/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace webgate::base {

namespace {
constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a terminated string; anything this long is no address.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN)
    return std::nullopt;
  // inet_pton stops at a NUL, which would accept "192.0.2.1\0junk".
  if (text.find('\0') != std::string_view::npos)
    return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, text.data(), text.size());
  std::array<std::uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, buf, v4.data()) == 1)
    return fromV4(v4);
  IpAddress addr;
  if (::inet_pton(AF_INET6, buf, addr.bytes_.data()) == 1)
    return addr;
  return std::nullopt;
}

IpAddress IpAddress::fromV4(std::array<std::uint8_t, 4> bytes) {
  IpAddress addr;
  std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), addr.bytes_.begin());
  std::copy(bytes.begin(), bytes.end(), addr.bytes_.begin() + 12);
  return addr;
}

IpAddress IpAddress::fromBytes16(const std::array<std::uint8_t, 16>& bytes) {
  IpAddress addr;
  addr.bytes_ = bytes;
  return addr;
}

bool IpAddress::isV4() const {
  return std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), bytes_.begin());
}

std::array<std::uint8_t, 4> IpAddress::bytes4() const {
  return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}

std::string IpAddress::toString() const {
  if (isV4()) {
    // Every decision names its client's address: written digit by digit, as glibc's
    // inet_ntop goes through sprintf for each byte.
    const auto v4 = bytes4();
    std::string out;
    out.reserve(15);
    for (std::size_t i = 0; i < 4; ++i) {
      const unsigned byte = v4[i];
      if (i > 0)
        out.push_back('.');
      if (byte >= 100)
        out.push_back(static_cast<char>('0' + byte / 100));
      if (byte >= 10)
        out.push_back(static_cast<char>('0' + byte / 10 % 10));
      out.push_back(static_cast<char>('0' + byte % 10));
    }
    return out;
  }
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  return buf;
}

}  // namespace webgate::base
