#include "ipset/request.h"

#include <algorithm>
#include <array>

#include "ipset/protocol.h"

namespace webgate::ipset {

namespace {

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The payload of a TEST after the message header, appended to `out`. `address` is 4 or 16
// bytes, or empty for an empty DATA nest.
void appendTestPayload(netlink::Bytes& out, std::string_view setName, netlink::ByteView address) {
  out.insert(out.end(), {kNfgenFamily, kNfnetlinkV0, 0, 0});
  const std::uint8_t protocol = kProtocol;
  netlink::putAttribute(out, kAttrProtocol, netlink::ByteView(&protocol, 1));
  netlink::putString(out, kAttrSetName, setName);
  const std::size_t data = netlink::startNest(out, kAttrData);
  if (!address.empty()) {
    const std::size_t ip = netlink::startNest(out, kAttrIP);
    netlink::putAttribute(out, address.size() == 4 ? kAttrIPv4 : kAttrIPv6, address);
    netlink::endNest(out, ip);
  }
  netlink::endNest(out, data);
}

std::size_t testPayloadLen(std::string_view setName, netlink::ByteView address) {
  return 4 + 8 + netlink::alignTo4(4 + setName.size() + 1) + 12 + address.size();
}

constexpr std::uint16_t kTestType = (kSubsysIPSet << 8) | kCmdTest;

// A TEST laid out in place: one allocation, where the attribute objects would take one
// each.
netlink::NetlinkRequest testRequest(std::string_view setName, netlink::ByteView address) {
  netlink::NetlinkRequest request(kTestType, ipsetCommandFlags(kCmdTest));
  request.RawData.reserve(testPayloadLen(setName, address));
  appendTestPayload(request.RawData, setName, address);
  return request;
}

// The address a TEST carries: IPv4 for 4 bytes and for an IPv4-mapped 16, IPv6 for any
// other 16, nothing for any other length.
netlink::ByteView testAddress(netlink::ByteView ip) {
  if (ip.size() == 16 && std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), ip.begin()))
    return ip.subspan(12);
  if (ip.size() == 4 || ip.size() == 16)
    return ip;
  return {};
}

int commandOf(const netlink::NetlinkRequest& request) {
  return request.Header.Type & 0xff;
}

}  // namespace

std::uint16_t ipsetCommandFlags(int command) {
  switch (command) {
    case kCmdCreate:
      return NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE;
    case kCmdDestroy:
    case kCmdFlush:
    case kCmdRename:
    case kCmdSwap:
    case kCmdAdd:
    case kCmdDel:
    case kCmdTest:
      return NLM_F_REQUEST | NLM_F_ACK;
    case kCmdList:
    case kCmdSave:
      return NLM_F_REQUEST | NLM_F_ACK | NLM_F_ROOT | NLM_F_MATCH;
    default:
      return NLM_F_REQUEST;
  }
}

netlink::NetlinkRequest newIpsetRequest(int command) {
  netlink::NetlinkRequest request(
      static_cast<std::uint16_t>((kSubsysIPSet << 8) | (command & 0xff)),
      ipsetCommandFlags(command));
  request.AddData(std::make_unique<netlink::Nfgenmsg>(kNfgenFamily, kNfnetlinkV0, 0));
  request.AddData(std::make_unique<netlink::RtAttr>(kAttrProtocol, netlink::Bytes{kProtocol}));
  return request;
}

netlink::NetlinkRequest newIpsetRequestName(int command, std::string_view setName) {
  netlink::NetlinkRequest request = newIpsetRequest(command);
  request.AddData(
      std::make_unique<netlink::RtAttr>(kAttrSetName, netlink::zeroTerminated(setName)));
  return request;
}

netlink::NetlinkRequest newIpsetTestRequest(std::string_view setName, const IPSetEntry& entry) {
  return testRequest(setName, testAddress(entry.IP));
}

netlink::NetlinkRequest newIpsetTestRequest(std::string_view setName,
                                            const base::IpAddress& address) {
  return testRequest(setName, testAddress(address.bytes16()));
}

netlink::ByteView testAddressBytes(const base::IpAddress& address) {
  return testAddress(address.bytes16());
}

std::size_t appendTestMessage(netlink::Bytes& out, std::string_view setName,
                              const base::IpAddress& address) {
  const netlink::ByteView ip = testAddress(address.bytes16());
  const std::size_t start = out.size();
  // No reserve of the exact size here: `out` holds many messages, and growing it by what
  // each one needs would copy it once per message.
  out.resize(start + netlink::kMessageHeaderLen);
  appendTestPayload(out, setName, ip);
  netlink::writeHeader(out, start,
                       {static_cast<std::uint32_t>(out.size() - start), kTestType,
                        ipsetCommandFlags(kCmdTest), 0, 0});
  return start;
}

ReplyKind expectedReply(const netlink::NetlinkRequest& request) {
  if ((request.Header.Type >> 8) != kSubsysIPSet) {
    return (request.Header.Flags & NLM_F_DUMP) == NLM_F_DUMP ? ReplyKind::Dump : ReplyKind::Data;
  }
  switch (commandOf(request)) {
    case kCmdList:
    case kCmdSave:
      // The kernel starts a dump for these whatever the flags say.
      return ReplyKind::Dump;
    case kCmdCreate:
    case kCmdDestroy:
    case kCmdFlush:
    case kCmdRename:
    case kCmdSwap:
    case kCmdAdd:
    case kCmdDel:
    case kCmdTest:
      return ReplyKind::AckOnly;
    default:
      return ReplyKind::Data;
  }
}

}  // namespace webgate::ipset
