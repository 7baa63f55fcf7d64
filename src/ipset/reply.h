// Decoding of the kernel's ipset replies to LIST and HEADER: the payloads of all messages
// collected for one request fold into one IPSetResult (later messages overwrite the scalar
// fields and add to Entries, so a multi-part dump gives one result with every member).
// Decoding never fails: attributes it does not know produce one diagnostic line each on
// the plain process log and are otherwise skipped, and a damaged attribute list ends early
// with what was decoded until then.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipset/request.h"
#include "netlink/attribute.h"
#include "netlink/message.h"

namespace webgate::ipset {

struct IPSetResult {
  std::optional<netlink::Nfgenmsg> Nfgenmsg;  // of the last payload decoded
  std::uint8_t Protocol = 0;
  std::uint8_t ProtocolMin = 0;
  std::uint8_t Revision = 0;
  std::uint8_t Family = 0;  // 2 IPv4, 10 IPv6; 0 for a list:set
  std::uint8_t Flags = 0;
  std::string SetName;
  std::string TypeName;
  std::string Comment;
  std::uint32_t HashSize = 0;
  std::uint32_t Elements = 0;
  std::uint32_t MaxElements = 0;
  std::uint32_t References = 0;
  std::uint32_t MemSize = 0;
  std::uint32_t Size = 0;
  std::uint32_t CadtFlags = 0;
  std::optional<std::uint32_t> Timeout;
  std::uint32_t LineNo = 0;
  std::vector<IPSetEntry> Entries;

  // Folds one payload (nfgenmsg, then command-level attributes) into this result. A
  // payload shorter than its 4-byte nfgenmsg is skipped.
  void deserialize(netlink::ByteView payload);
  // The attributes of a DATA nest: header values, and IPv4 addresses as entries (other
  // addresses inside the IP nest are passed over).
  void parseAttrData(netlink::ByteView data);
  // The attributes of an ADT nest: one member per DATA nest.
  void parseAttrADT(netlink::ByteView adt);
};

// The result of all payloads of one request, in order.
IPSetResult ipsetDeserialize(std::span<const netlink::Bytes> payloads);

// One member from the attributes of its DATA nest. Its address is read from the IP nest
// whether or not the address attribute carries the byte-order flag (the kernel's replies
// do not), IPv4 and IPv6 alike.
IPSetEntry parseIPSetEntry(netlink::ByteView data);

}  // namespace webgate::ipset
