#include "ipset/request.h"

#include <algorithm>
#include <array>

#include "ipset/protocol.h"

namespace webgate::ipset {

namespace {

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The address attribute of a test, or nothing when there is no usable address.
std::optional<netlink::RtAttr> addressAttribute(const std::vector<std::uint8_t>& ip) {
  if (ip.size() == 4)
    return netlink::RtAttr(kAttrIPv4, ip);
  if (ip.size() != 16)
    return std::nullopt;
  if (std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), ip.begin())) {
    return netlink::RtAttr(kAttrIPv4, netlink::Bytes(ip.begin() + 12, ip.end()));
  }
  return netlink::RtAttr(kAttrIPv6, ip);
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
  netlink::NetlinkRequest request = newIpsetRequestName(kCmdTest, setName);
  auto data = std::make_unique<netlink::RtAttr>(kAttrData);
  if (const auto address = addressAttribute(entry.IP)) {
    // The IP nest carries the serialized address as its value, as the kernel expects a
    // nested attribute holding exactly one address attribute.
    data->AddChild(std::make_unique<netlink::RtAttr>(kAttrIP, address->Serialize()));
  }
  request.AddData(std::move(data));
  return request;
}

netlink::NetlinkRequest newIpsetTestRequest(std::string_view setName,
                                            const base::IpAddress& address) {
  IPSetEntry entry;
  const auto& bytes = address.bytes16();
  entry.IP.assign(bytes.begin(), bytes.end());
  return newIpsetTestRequest(setName, entry);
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
