// The address text of proxy list entries and lookups: an IPv4 or IPv6 address, optionally
// followed by "/" and a decimal prefix length. Dotted IPv4 text is an IPv4 network; every
// IPv6 text, the IPv4-mapped form included, is an IPv6 network.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace webgate::proxylist {

struct Network {
  int family = 0;  // base::kFamilyIPv4 or base::kFamilyIPv6
  // Network byte order; an IPv4 network uses the first four bytes. Bits beyond prefixLen
  // are zero.
  std::array<std::uint8_t, 16> bytes{};
  unsigned prefixLen = 0;

  bool operator==(const Network&) const = default;
};

// Parses `text`. Without a prefix length an address stands for its /32 or /128 network.
// The prefix length is decimal digits only, at most 32 for IPv4 and 128 for IPv6. Fails on
// anything else: host names, blanks anywhere, a sign, a second slash, an empty length.
base::Result<Network> parseNetwork(std::string_view text);

}  // namespace webgate::proxylist
