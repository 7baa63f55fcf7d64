/*
 * Walks netlink attribute lists and sorts their values into an IPSetResult. Each payload goes
 * through deserialize, which reads the command-level attributes and hands the DATA and ADT nests
 * to their own parsers; an ADT nest in turn yields its members through parseIPSetEntry. One
 * attribute number can mean different things at different levels, so each level has its own
 * switch.
 */
#include "ipset/reply.h"

#include <fmt/format.h>

#include "base/logger.h"
#include "ipset/protocol.h"

namespace webgate::ipset {

namespace {

using netlink::Attribute;
using netlink::ParseAttributes;

// A value that does not decode leaves the field as it was, so what an earlier payload set
// survives.
void setByte(std::uint8_t& field, const Attribute& attr) {
  if (const auto v = attr.Uint8())
    field = *v;
}

void setU32(std::uint32_t& field, const Attribute& attr) {
  if (const auto v = attr.Uint32())
    field = *v;
}

// The kernel writes the addresses of its replies without NLA_F_NET_BYTEORDER (type 1 or 2
// inside the IP nest) although they are big-endian, while requests carry the flag; the
// byte-order flag says nothing about which address it is, so it is masked off here.
bool isIPv4(const Attribute& attr) {
  // The constant is masked too, because it carries the flag itself: 0x4001 and a bare 1 both
  // compare as 1.
  return (attr.Type & netlink::kAttrTypeMask) == (kAttrIPv4 & netlink::kAttrTypeMask);
}
bool isIPv6(const Attribute& attr) {
  return (attr.Type & netlink::kAttrTypeMask) == (kAttrIPv6 & netlink::kAttrTypeMask);
}

void diagnose(std::string_view what, const Attribute& attr) {
  base::plainLog(fmt::format("{}: {} {}", what, netlink::formatAttribute(attr),
                             attr.Type & netlink::kAttrTypeMask));
}

}  // namespace

IPSetResult ipsetDeserialize(std::span<const netlink::Bytes> payloads) {
  IPSetResult result;
  for (const auto& payload : payloads)
    result.deserialize(payload);
  return result;
}

void IPSetResult::deserialize(netlink::ByteView payload) {
  auto header = netlink::Nfgenmsg::fromBytes(payload);
  // Leaving here keeps everything from earlier payloads, including their header. It also ensures
  // the 4 bytes that subspan(4) below requires; a payload of exactly 4 bytes just has an empty
  // attribute list.
  if (!header)
    return;
  Nfgenmsg = header;
  for (const Attribute& attr : ParseAttributes(payload.subspan(4))) {
    // Types are matched with their flag bits in place: DATA is 0x8007, and a plain 7 would end in
    // the diagnostic.
    switch (attr.Type) {
      case kAttrProtocol:
        setByte(Protocol, attr);
        break;
      case kAttrProtocolMin:
        setByte(ProtocolMin, attr);
        break;
      case kAttrRevision:
        setByte(Revision, attr);
        break;
      case kAttrFamily:
        setByte(Family, attr);
        break;
      case kAttrFlags:
        setByte(Flags, attr);
        break;
      case kAttrSetName:
        SetName = attr.String();
        break;
      case kAttrTypeName:
        TypeName = attr.String();
        break;
      case kAttrComment:
        Comment = attr.String();
        break;
      case kAttrData:
        parseAttrData(attr.Value);
        break;
      case kAttrADT:
        parseAttrADT(attr.Value);
        break;
      default:
        diagnose("unknown ipset attribute from kernel", attr);
    }
  }
}

void IPSetResult::parseAttrData(netlink::ByteView data) {
  for (const Attribute& attr : ParseAttributes(data)) {
    switch (attr.Type) {
      case kAttrHashSize:
        setU32(HashSize, attr);
        break;
      // Types 24 and 25 are the element and reference counts here, read as 32 bits. Inside a
      // member the same two types are byte and packet counters, read as 64 bits, so the two
      // switches cannot be merged.
      case kAttrElements:
        setU32(Elements, attr);
        break;
      case kAttrMaxElem:
        setU32(MaxElements, attr);
        break;
      case kAttrReferences:
        setU32(References, attr);
        break;
      // This is 26 with the byte-order flag, while a plain 26 is the comment further down; masking
      // the flags before the switch would make the two collide.
      case kAttrMemSize:
        setU32(MemSize, attr);
        break;
      case kAttrSize:
        setU32(Size, attr);
        break;
      case kAttrCadtFlags:
        setU32(CadtFlags, attr);
        break;
      case kAttrLineNo:
        setU32(LineNo, attr);
        break;
      case kAttrTimeout:
        // Stays unset until a value decodes, which keeps a set that reported no timeout apart from
        // one that reported 0.
        if (const auto v = attr.Uint32())
          Timeout = *v;
        break;
      case kAttrComment:
        Comment = attr.String();
        break;
      case kAttrIP:
        for (const Attribute& inner : ParseAttributes(attr.Value)) {
          if (inner.Type != kAttrIPv4)
            continue;
          IPSetEntry entry;
          entry.IP.assign(inner.Value.begin(), inner.Value.end());
          Entries.push_back(std::move(entry));
        }
        break;
      default:
        diagnose("unknown ipset data attribute from kernel", attr);
    }
  }
}

void IPSetResult::parseAttrADT(netlink::ByteView adt) {
  for (const Attribute& attr : ParseAttributes(adt)) {
    if (attr.Type == kAttrData) {
      // Each DATA nest adds one entry, even if nothing in it was recognised, so Entries follows
      // the order and number of the nests.
      Entries.push_back(parseIPSetEntry(attr.Value));
    } else {
      diagnose("unknown ADT attribute from kernel", attr);
    }
  }
}

IPSetEntry parseIPSetEntry(netlink::ByteView data) {
  IPSetEntry entry;
  for (const Attribute& attr : ParseAttributes(data)) {
    switch (attr.Type) {
      // A plain 1 holds the address bytes directly, while kAttrIP, 0x8001, wraps them in a further
      // nest. Both fill entry.IP, so the later one wins if a member has both.
      case kAttrEntryIP:
        entry.IP.assign(attr.Value.begin(), attr.Value.end());
        break;
      case kAttrEther:
        entry.MAC.assign(attr.Value.begin(), attr.Value.end());
        break;
      case kAttrName:
        entry.Name = attr.String();
        break;
      case kAttrComment:
        entry.Comment = attr.String();
        break;
      case kAttrTimeout:
        entry.Timeout = attr.Uint32();
        break;
      case kAttrBytes:
        entry.Bytes = attr.Uint64();
        break;
      case kAttrPackets:
        entry.Packets = attr.Uint64();
        break;
      case kAttrIP:
        for (const Attribute& inner : ParseAttributes(attr.Value)) {
          // The family is not recorded in the entry; the length of entry.IP is what remains to
          // tell IPv4 from IPv6.
          if (isIPv4(inner) || isIPv6(inner)) {
            entry.IP.assign(inner.Value.begin(), inner.Value.end());
          } else {
            base::plainLog(fmt::format("unknown nested ADT attribute from kernel: {}",
                                       netlink::formatAttribute(inner)));
          }
        }
        break;
      default:
        base::plainLog(
            fmt::format("unknown ADT attribute from kernel: {}", netlink::formatAttribute(attr)));
    }
  }
  return entry;
}

}  // namespace webgate::ipset
