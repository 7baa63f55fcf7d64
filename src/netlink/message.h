// Netlink messages byte for byte as the kernel lays them out: the 16-byte message header,
// the netfilter generic header and trees of attributes on the way out, and datagrams split
// back into messages on the way in. Everything here is pure: no socket, no hidden state.
//
// Header and attribute length/type fields are in host byte order; a value whose attribute
// type carries NLA_F_NET_BYTEORDER is big-endian.
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace webgate::netlink {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Netlink alignment: every message and attribute starts on a multiple of 4.
constexpr std::size_t alignTo4(std::size_t n) {
  return (n + 3) & ~std::size_t{3};
}

inline constexpr std::size_t kMessageHeaderLen = 16;                     // NLMSG_HDRLEN
inline constexpr std::size_t kAttributeHeaderLen = 4;                    // NLA_HDRLEN
inline constexpr std::uint16_t kAttrNested = NLA_F_NESTED;               // 0x8000
inline constexpr std::uint16_t kAttrNetByteOrder = NLA_F_NET_BYTEORDER;  // 0x4000
inline constexpr std::uint16_t kAttrTypeMask = 0x3fff;                   // NLA_TYPE_MASK

// The netlink message header, in the order of its fields on the wire.
struct NlMsghdr {
  std::uint32_t Len = 0;
  std::uint16_t Type = 0;
  std::uint16_t Flags = 0;
  std::uint32_t Seq = 0;
  std::uint32_t Pid = 0;

  bool operator==(const NlMsghdr&) const = default;
};

// Reads the 16 header bytes at the start of `bytes` (which must hold at least 16).
NlMsghdr readHeader(ByteView bytes);
// Writes `header` over the 16 bytes of `out` from `at` (which must be there).
void writeHeader(Bytes& out, std::size_t at, const NlMsghdr& header);
// Writes a sequence number into the header that starts at `at`.
void writeSeq(Bytes& out, std::size_t at, std::uint32_t seq);

// A piece of a request that follows the message header.
class NetlinkRequestData {
 public:
  virtual ~NetlinkRequestData() = default;
  // The length the piece declares: for an attribute, the value of its length field.
  virtual int Len() const = 0;
  // The piece's bytes, trailing padding included.
  virtual Bytes Serialize() const = 0;
  // Appends exactly Serialize()'s bytes to `out`; pieces override it to build in place.
  virtual void SerializeTo(Bytes& out) const;
  virtual std::unique_ptr<NetlinkRequestData> Clone() const = 0;
};

// The netfilter generic message header (struct nfgenmsg), 4 bytes laid out as the record.
class Nfgenmsg final : public NetlinkRequestData {
 public:
  Nfgenmsg() = default;
  Nfgenmsg(std::uint8_t family, std::uint8_t version, std::uint16_t resId)
      : NfgenFamily(family), Version(version), ResId(resId) {}

  // The header at the start of a received payload; empty when fewer than 4 bytes.
  static std::optional<Nfgenmsg> fromBytes(ByteView payload);

  int Len() const override { return 4; }
  Bytes Serialize() const override;
  void SerializeTo(Bytes& out) const override;
  std::unique_ptr<NetlinkRequestData> Clone() const override;

  bool operator==(const Nfgenmsg& other) const {
    return NfgenFamily == other.NfgenFamily && Version == other.Version && ResId == other.ResId;
  }

  std::uint8_t NfgenFamily = 0;
  std::uint8_t Version = 0;
  std::uint16_t ResId = 0;  // host order, as laid out in the record
};

// One attribute under construction. A nested attribute is built either by adding children
// (serialized after the value) or by serializing the child first and making its bytes the
// parent's Data; both give the same bytes.
//
// Len(): without children 4 + Data.size() (not aligned); with children the aligned sum of
// 4, Data.size() and every child's aligned Len(). Serialize() writes align(Len()) bytes:
// header, Data, zero padding to 4, then each child at a multiple of 4. The length field
// holds the low 16 bits of Len(); an attribute of 65,536 bytes or more cannot be expressed
// and is the caller's fault.
class RtAttr final : public NetlinkRequestData {
 public:
  explicit RtAttr(std::uint16_t type, Bytes data = {}) : Type(type), Data(std::move(data)) {}
  RtAttr(const RtAttr& other);
  RtAttr& operator=(const RtAttr& other);
  RtAttr(RtAttr&&) noexcept = default;
  RtAttr& operator=(RtAttr&&) noexcept = default;
  ~RtAttr() override = default;

  // Appends a new leaf child and returns it, so that it may get children of its own.
  RtAttr& AddRtAttr(std::uint16_t type, Bytes data);
  void AddChild(std::unique_ptr<NetlinkRequestData> child);
  void AddChild(const NetlinkRequestData& child) { AddChild(child.Clone()); }
  const std::vector<std::unique_ptr<NetlinkRequestData>>& children() const { return children_; }

  int Len() const override;
  Bytes Serialize() const override;
  void SerializeTo(Bytes& out) const override;
  std::unique_ptr<NetlinkRequestData> Clone() const override;

  std::uint16_t Type;  // flag bits NLA_F_NESTED / NLA_F_NET_BYTEORDER included
  Bytes Data;

 private:
  std::vector<std::unique_ptr<NetlinkRequestData>> children_;
};

// One request message. Header.Len is filled in by Serialize; Header.Pid stays 0 (the kernel
// knows the sender), Header.Seq is set by whoever sends it.
class NetlinkRequest {
 public:
  NetlinkRequest() = default;
  NetlinkRequest(std::uint16_t type, std::uint16_t flags);
  NetlinkRequest(const NetlinkRequest& other);
  NetlinkRequest& operator=(const NetlinkRequest& other);
  NetlinkRequest(NetlinkRequest&&) noexcept = default;
  NetlinkRequest& operator=(NetlinkRequest&&) noexcept = default;

  void AddData(std::unique_ptr<NetlinkRequestData> piece) { Data.push_back(std::move(piece)); }
  void AddData(const NetlinkRequestData& piece) { Data.push_back(piece.Clone()); }

  // 16 + the pieces' serialized sizes + RawData.size(): the value Serialize stores in Len.
  std::size_t serializedLen() const;
  // Stores the length in Header.Len and returns header, pieces back to back, then RawData.
  Bytes Serialize();
  // As Serialize, appended to `out` and padded with zeros to a multiple of 4 so that
  // another message may follow it in the same datagram.
  void SerializeTo(Bytes& out);

  NlMsghdr Header;
  std::vector<std::unique_ptr<NetlinkRequestData>> Data;
  Bytes RawData;
};

// A received message: its header and a copy of its payload.
struct NetlinkMessage {
  NlMsghdr Header;
  Bytes Data;
};

// A received message seen in place: the payload is a view into the datagram.
struct NetlinkMessageView {
  NlMsghdr Header;
  ByteView Data;
};

// Checks that a datagram splits cleanly into messages. Errors: "Got short response from
// netlink" under 16 bytes; the system error EINVAL ("invalid argument") when a header
// declares a length under 16 or one whose aligned value runs past the datagram. Fewer than
// 16 trailing bytes are ignored.
base::Status validateDatagram(ByteView datagram);

// Calls fn(NetlinkMessageView) for each message of a datagram, in order, after checking the
// whole datagram first: on an error no message is handed over.
template <typename Fn>
base::Status forEachMessage(ByteView datagram, Fn&& fn) {
  if (auto ok = validateDatagram(datagram); !ok)
    return ok;
  std::size_t pos = 0;
  while (datagram.size() - pos >= kMessageHeaderLen) {
    const NlMsghdr header = readHeader(datagram.subspan(pos));
    fn(NetlinkMessageView{
        header, datagram.subspan(pos + kMessageHeaderLen, header.Len - kMessageHeaderLen)});
    pos += alignTo4(header.Len);
  }
  return {};
}

// The messages of a datagram as copies (the errors of validateDatagram).
base::Result<std::vector<NetlinkMessage>> splitDatagram(ByteView datagram);

// Attributes written straight into a payload under construction, for requests built on
// every client request where a tree of RtAttr objects would cost an allocation each. The
// bytes are those RtAttr gives. putAttribute appends one attribute and its padding;
// putString the same with the text and a zero byte as its value; startNest appends the
// header of an attribute and returns where it starts, endNest writes its length once the
// value or the children are in (the other two are built on them).
void putAttribute(Bytes& out, std::uint16_t type, ByteView value);
void putString(Bytes& out, std::uint16_t type, std::string_view text);
std::size_t startNest(Bytes& out, std::uint16_t type);
void endNest(Bytes& out, std::size_t start);

// Value helpers for attributes.
Bytes zeroTerminated(std::string_view text);
Bytes bigEndian32(std::uint32_t value);
Bytes bigEndian64(std::uint64_t value);

}  // namespace webgate::netlink
