// Received netlink attributes: a lazy scan over a payload that yields each attribute as a
// view into the caller's buffer, and the integer readers. A damaged list ends the scan
// early with one diagnostic line on the plain process log; it never throws or aborts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>

#include "netlink/message.h"

namespace webgate::netlink {

struct Attribute {
  std::uint16_t Type = 0;  // as received, flag bits included
  ByteView Value;          // after the 4-byte header, padding excluded

  // The first 4 (8) bytes of Value: big-endian when Type carries NLA_F_NET_BYTEORDER, host
  // order otherwise. Empty when Value is shorter.
  std::optional<std::uint32_t> Uint32() const;
  std::optional<std::uint64_t> Uint64() const;
  // The first byte of Value; empty when Value is empty.
  std::optional<std::uint8_t> Uint8() const;
  // Value up to its first zero byte (all of it when there is none).
  std::string String() const;
};

// The attribute as a diagnostic line shows it: {Type:30 Value:[0 0 0 0]}.
std::string formatAttribute(const Attribute& attr);

// The attributes of `bytes` in order. The scan goes on while more than 4 bytes remain, so a
// final attribute with an empty value is not yielded. A length under 4 ends it with "attribute
// 0x%02x has invalid length of %d bytes"; a length past the end ends it with "attribute
// 0x%02x of length %d is truncated, only %d bytes remaining" (both on base::plainLog).
// Iterating the range twice scans (and diagnoses) twice.
class AttributeRange {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Attribute;
    using difference_type = std::ptrdiff_t;
    using pointer = const Attribute*;
    using reference = const Attribute&;

    iterator() = default;
    reference operator*() const { return current_; }
    pointer operator->() const { return &current_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    void operator++(int) { advance(); }
    bool operator==(const iterator& other) const { return done_ == other.done_; }

   private:
    friend class AttributeRange;
    explicit iterator(ByteView bytes) : bytes_(bytes), done_(false) { advance(); }
    void advance();

    ByteView bytes_;
    std::size_t pos_ = 0;
    Attribute current_;
    bool done_ = true;
  };

  explicit AttributeRange(ByteView bytes) : bytes_(bytes) {}
  iterator begin() const { return iterator(bytes_); }
  iterator end() const { return iterator(); }

 private:
  ByteView bytes_;
};

inline AttributeRange ParseAttributes(ByteView bytes) {
  return AttributeRange(bytes);
}

}  // namespace webgate::netlink
