#include "netlink/message.h"

#include <cerrno>
#include <cstring>

namespace webgate::netlink {

namespace {

template <typename T>
void putHost(Bytes& out, std::size_t offset, T value) {
  std::memcpy(out.data() + offset, &value, sizeof value);
}

template <typename T>
T getHost(ByteView bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// Pads what was written since `start` to a multiple of 4; `out` may begin unaligned.
void padTo4(Bytes& out, std::size_t start) {
  out.resize(start + alignTo4(out.size() - start), 0);
}

}  // namespace

void writeHeader(Bytes& out, std::size_t at, const NlMsghdr& header) {
  putHost(out, at, header.Len);
  putHost(out, at + 4, header.Type);
  putHost(out, at + 6, header.Flags);
  writeSeq(out, at, header.Seq);
  putHost(out, at + 12, header.Pid);
}

void writeSeq(Bytes& out, std::size_t at, std::uint32_t seq) {
  putHost(out, at + 8, seq);
}

NlMsghdr readHeader(ByteView bytes) {
  return NlMsghdr{getHost<std::uint32_t>(bytes, 0), getHost<std::uint16_t>(bytes, 4),
                  getHost<std::uint16_t>(bytes, 6), getHost<std::uint32_t>(bytes, 8),
                  getHost<std::uint32_t>(bytes, 12)};
}

void NetlinkRequestData::SerializeTo(Bytes& out) const {
  const Bytes own = Serialize();
  out.insert(out.end(), own.begin(), own.end());
}

std::optional<Nfgenmsg> Nfgenmsg::fromBytes(ByteView payload) {
  if (payload.size() < 4)
    return std::nullopt;
  return Nfgenmsg(payload[0], payload[1], getHost<std::uint16_t>(payload, 2));
}

Bytes Nfgenmsg::Serialize() const {
  Bytes out;
  SerializeTo(out);
  return out;
}

void Nfgenmsg::SerializeTo(Bytes& out) const {
  const std::size_t at = out.size();
  out.resize(at + 4);
  out[at] = NfgenFamily;
  out[at + 1] = Version;
  putHost(out, at + 2, ResId);
}

std::unique_ptr<NetlinkRequestData> Nfgenmsg::Clone() const {
  return std::make_unique<Nfgenmsg>(*this);
}

RtAttr::RtAttr(const RtAttr& other) : Type(other.Type), Data(other.Data) {
  children_.reserve(other.children_.size());
  for (const auto& child : other.children_)
    children_.push_back(child->Clone());
}

RtAttr& RtAttr::operator=(const RtAttr& other) {
  if (this != &other)
    *this = RtAttr(other);
  return *this;
}

RtAttr& RtAttr::AddRtAttr(std::uint16_t type, Bytes data) {
  auto child = std::make_unique<RtAttr>(type, std::move(data));
  RtAttr& ref = *child;
  children_.push_back(std::move(child));
  return ref;
}

void RtAttr::AddChild(std::unique_ptr<NetlinkRequestData> child) {
  children_.push_back(std::move(child));
}

int RtAttr::Len() const {
  if (children_.empty())
    return static_cast<int>(kAttributeHeaderLen + Data.size());
  std::size_t total = 0;
  for (const auto& child : children_)
    total += alignTo4(static_cast<std::size_t>(child->Len()));
  return static_cast<int>(alignTo4(total + kAttributeHeaderLen + Data.size()));
}

Bytes RtAttr::Serialize() const {
  Bytes out;
  out.reserve(alignTo4(static_cast<std::size_t>(Len())));
  SerializeTo(out);
  return out;
}

void RtAttr::SerializeTo(Bytes& out) const {
  const std::size_t start = out.size();
  const auto length = static_cast<std::size_t>(Len());
  out.resize(start + kAttributeHeaderLen);
  putHost(out, start, static_cast<std::uint16_t>(length & 0xffff));
  putHost(out, start + 2, Type);
  out.insert(out.end(), Data.begin(), Data.end());
  padTo4(out, start);
  for (const auto& child : children_) {
    child->SerializeTo(out);
    padTo4(out, start);
  }
  // Len() and the bytes written agree for well-formed children; a child whose Len()
  // understates its bytes would make them differ, and the declared length wins.
  out.resize(start + alignTo4(length), 0);
}

std::unique_ptr<NetlinkRequestData> RtAttr::Clone() const {
  return std::make_unique<RtAttr>(*this);
}

NetlinkRequest::NetlinkRequest(std::uint16_t type, std::uint16_t flags) {
  Header.Type = type;
  Header.Flags = flags;
}

NetlinkRequest::NetlinkRequest(const NetlinkRequest& other)
    : Header(other.Header), RawData(other.RawData) {
  Data.reserve(other.Data.size());
  for (const auto& piece : other.Data)
    Data.push_back(piece->Clone());
}

NetlinkRequest& NetlinkRequest::operator=(const NetlinkRequest& other) {
  if (this != &other)
    *this = NetlinkRequest(other);
  return *this;
}

std::size_t NetlinkRequest::serializedLen() const {
  std::size_t len = kMessageHeaderLen + RawData.size();
  for (const auto& piece : Data) {
    // A piece's serialized size is its aligned length for every piece built here.
    len += alignTo4(static_cast<std::size_t>(piece->Len()));
  }
  return len;
}

Bytes NetlinkRequest::Serialize() {
  Bytes out;
  out.reserve(serializedLen() + 3);
  SerializeTo(out);
  out.resize(Header.Len);
  return out;
}

void NetlinkRequest::SerializeTo(Bytes& out) {
  const std::size_t start = out.size();
  out.resize(start + kMessageHeaderLen);
  for (const auto& piece : Data)
    piece->SerializeTo(out);
  out.insert(out.end(), RawData.begin(), RawData.end());
  Header.Len = static_cast<std::uint32_t>(out.size() - start);
  writeHeader(out, start, Header);
  padTo4(out, start);
}

base::Status validateDatagram(ByteView datagram) {
  if (datagram.size() < kMessageHeaderLen)
    return base::fail("Got short response from netlink");
  std::size_t pos = 0;
  while (datagram.size() - pos >= kMessageHeaderLen) {
    const std::uint32_t len = getHost<std::uint32_t>(datagram, pos);
    if (len < kMessageHeaderLen || alignTo4(len) > datagram.size() - pos) {
      return base::failErrno(EINVAL);
    }
    pos += alignTo4(len);
  }
  return {};
}

base::Result<std::vector<NetlinkMessage>> splitDatagram(ByteView datagram) {
  std::vector<NetlinkMessage> messages;
  auto ok = forEachMessage(datagram, [&](const NetlinkMessageView& m) {
    messages.push_back(NetlinkMessage{m.Header, Bytes(m.Data.begin(), m.Data.end())});
  });
  if (!ok)
    return std::unexpected(ok.error());
  return messages;
}

void putAttribute(Bytes& out, std::uint16_t type, ByteView value) {
  const std::size_t start = startNest(out, type);
  out.insert(out.end(), value.begin(), value.end());
  endNest(out, start);  // the length leaves the padding out
  padTo4(out, start);
}

void putString(Bytes& out, std::uint16_t type, std::string_view text) {
  const std::size_t start = startNest(out, type);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
  endNest(out, start);
  padTo4(out, start);
}

std::size_t startNest(Bytes& out, std::uint16_t type) {
  const std::size_t start = out.size();
  out.resize(start + kAttributeHeaderLen);
  putHost(out, start + 2, type);
  return start;
}

void endNest(Bytes& out, std::size_t start) {
  putHost(out, start, static_cast<std::uint16_t>(out.size() - start));
}

Bytes zeroTerminated(std::string_view text) {
  Bytes out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

Bytes bigEndian32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

Bytes bigEndian64(std::uint64_t value) {
  Bytes out(8);
  for (int i = 0; i < 8; ++i)
    out[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  return out;
}

}  // namespace webgate::netlink
