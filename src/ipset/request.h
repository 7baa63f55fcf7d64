// The ipset requests the daemon sends: a membership test (TEST), the listing of one set
// (LIST) and the header of one set (HEADER). Building is pure and cannot fail; the
// sequence number is left 0 for the batch that sends the request to fill in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_address.h"
#include "netlink/message.h"

namespace webgate::ipset {

// One set member, also the input of a membership test (only IP is read there).
struct IPSetEntry {
  std::string Comment;
  std::string Name;  // the member set of a list:set
  std::vector<std::uint8_t> MAC;
  std::vector<std::uint8_t> IP;  // 4 or 16 bytes, network order
  std::optional<std::uint32_t> Timeout;
  std::optional<std::uint64_t> Packets;
  std::optional<std::uint64_t> Bytes;
  bool Replace = false;

  bool operator==(const IPSetEntry&) const = default;
};

// NLM_F_* flags a command is sent with: TEST, ADD, DEL and the other set changes ask for an
// ack; LIST and SAVE are dumps; HEADER, TYPE, PROTOCOL and unknown commands just REQUEST.
std::uint16_t ipsetCommandFlags(int command);

// Header type (6 << 8) | command, the command's flags, then the nfgenmsg {AF_NETLINK, v0,
// 0} and IPSET_ATTR_PROTOCOL = 6.
netlink::NetlinkRequest newIpsetRequest(int command);
// newIpsetRequest, then IPSET_ATTR_SETNAME holding the name and a zero byte.
netlink::NetlinkRequest newIpsetRequestName(int command, std::string_view setName);
// A TEST of entry.IP in the set. A 4-byte address, or a 16-byte IPv4-mapped one, goes as
// IPADDR_IPV4 (4 bytes); any other 16-byte address as IPADDR_IPV6; with no address (or one
// of another length) the DATA nest stays empty.
netlink::NetlinkRequest newIpsetTestRequest(std::string_view setName, const IPSetEntry& entry);
netlink::NetlinkRequest newIpsetTestRequest(std::string_view setName,
                                            const base::IpAddress& address);
// The address bytes a TEST of `address` carries: the four of an IPv4 (or IPv4-mapped)
// address, else all sixteen. A view into `address`.
netlink::ByteView testAddressBytes(const base::IpAddress& address);
// The same TEST appended to `out` as a whole message (header with its length, sequence
// number 0), for a sender that lays out its datagram itself. Returns where it starts; the
// message is a multiple of 4 bytes long, so another may follow it at once.
std::size_t appendTestMessage(netlink::Bytes& out, std::string_view setName,
                              const base::IpAddress& address);

// What the kernel sends back for a request, which decides how the batch reads the replies.
enum class ReplyKind {
  AckOnly,  // acknowledgements only (TEST, ADD, DEL and the other set changes)
  Data,     // ordinary messages, possibly followed by an acknowledgement (HEADER, TYPE ...)
  Dump,     // a multi-part dump ended by NLMSG_DONE (LIST, SAVE); one at a time per socket
};
ReplyKind expectedReply(const netlink::NetlinkRequest& request);

}  // namespace webgate::ipset
