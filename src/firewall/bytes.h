// Reading kernel ABI records out of byte buffers. The socket-option structures are in the
// host's byte order; nf_tables integer attributes are big-endian. Every read here is
// bounds-checked by its caller: these helpers only copy bytes that are known to exist.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace webgate::firewall {

using Bytes = std::span<const std::byte>;

template <typename T>
T readHost(Bytes bytes, std::size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof(T));
  return value;
}

template <typename T>
T readBig(Bytes bytes, std::size_t at) {
  T value = readHost<T>(bytes, at);
  if constexpr (std::endian::native == std::endian::little)
    value = std::byteswap(value);
  return value;
}

template <typename T>
void writeHost(std::span<std::byte> bytes, std::size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof(T));
}

// The text up to the first NUL byte within at most `max` bytes from `at`, never past the
// end of `bytes`.
inline std::string cString(Bytes bytes, std::size_t at, std::size_t max) {
  if (at >= bytes.size())
    return {};
  const std::size_t room = std::min(max, bytes.size() - at);
  const auto* begin = reinterpret_cast<const char*>(bytes.data() + at);
  return std::string(begin, strnlen(begin, room));
}

inline std::string_view asText(Bytes bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace webgate::firewall
