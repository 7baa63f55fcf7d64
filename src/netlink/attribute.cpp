#include "netlink/attribute.h"

#include <fmt/format.h>

#include <cstring>

#include "base/logger.h"

namespace webgate::netlink {

namespace {

template <typename T>
std::optional<T> readInteger(const Attribute& attr) {
  if (attr.Value.size() < sizeof(T))
    return std::nullopt;
  if ((attr.Type & kAttrNetByteOrder) != 0) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
      value = static_cast<T>((value << 8) | attr.Value[i]);
    return value;
  }
  T value;
  std::memcpy(&value, attr.Value.data(), sizeof value);
  return value;
}

}  // namespace

std::optional<std::uint32_t> Attribute::Uint32() const {
  return readInteger<std::uint32_t>(*this);
}
std::optional<std::uint64_t> Attribute::Uint64() const {
  return readInteger<std::uint64_t>(*this);
}

std::optional<std::uint8_t> Attribute::Uint8() const {
  if (Value.empty())
    return std::nullopt;
  return Value[0];
}

std::string Attribute::String() const {
  const auto* begin = reinterpret_cast<const char*>(Value.data());
  const void* zero = std::memchr(begin, 0, Value.size());
  const std::size_t len = zero == nullptr
                              ? Value.size()
                              : static_cast<std::size_t>(static_cast<const char*>(zero) - begin);
  return std::string(begin, len);
}

std::string formatAttribute(const Attribute& attr) {
  return fmt::format("{{Type:{} Value:[{}]}}", attr.Type, fmt::join(attr.Value, " "));
}

void AttributeRange::iterator::advance() {
  // More than 4 bytes must remain: a trailing attribute with an empty value is not yielded.
  if (pos_ + kAttributeHeaderLen >= bytes_.size()) {
    done_ = true;
    return;
  }
  std::uint16_t length = 0;
  std::uint16_t type = 0;
  std::memcpy(&length, bytes_.data() + pos_, 2);
  std::memcpy(&type, bytes_.data() + pos_ + 2, 2);
  if (length < kAttributeHeaderLen) {
    base::plainLog(fmt::format("attribute 0x{:02x} has invalid length of {} bytes", type, length));
    done_ = true;
    return;
  }
  const std::size_t remaining = bytes_.size() - pos_;
  if (length > remaining) {
    base::plainLog(
        fmt::format("attribute 0x{:02x} of length {} is truncated, only {} bytes remaining", type,
                    length, remaining));
    done_ = true;
    return;
  }
  current_ =
      Attribute{type, bytes_.subspan(pos_ + kAttributeHeaderLen, length - kAttributeHeaderLen)};
  pos_ += alignTo4(length);
}

}  // namespace webgate::netlink
