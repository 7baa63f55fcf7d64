// IP addresses as the daemon handles them: always 16 bytes, with an IPv4 address held in
// its IPv4-mapped form, so that an IPv4 address written as ::ffff:192.0.2.1 counts as
// IPv4 (family 2) everywhere. Text is dotted decimal for IPv4 and the canonical
// compressed form for IPv6.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace webgate::base {

inline constexpr int kFamilyIPv4 = 2;   // AF_INET
inline constexpr int kFamilyIPv6 = 10;  // AF_INET6

class IpAddress {
 public:
  IpAddress() = default;
  // Parses dotted-decimal IPv4 or textual IPv6 (no zone, no brackets, no prefix length).
  static std::optional<IpAddress> parse(std::string_view text);
  static IpAddress fromV4(std::array<std::uint8_t, 4> bytes);
  static IpAddress fromBytes16(const std::array<std::uint8_t, 16>& bytes);

  bool isV4() const;
  int family() const { return isV4() ? kFamilyIPv4 : kFamilyIPv6; }
  const std::array<std::uint8_t, 16>& bytes16() const { return bytes_; }
  // The four IPv4 bytes; only meaningful when isV4().
  std::array<std::uint8_t, 4> bytes4() const;
  std::string toString() const;

  auto operator<=>(const IpAddress&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace webgate::base
