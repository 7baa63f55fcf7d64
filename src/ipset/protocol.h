// Numbers of the kernel's ipset netlink protocol (nfnetlink subsystem 6) that the daemon
// speaks: commands, attribute types (flag bits included where the kernel sets them) and
// the protocol version it announces.
#pragma once

#include <cstdint>

#include "netlink/message.h"

namespace webgate::ipset {

inline constexpr std::uint16_t kSubsysIPSet = 6;  // NFNL_SUBSYS_IPSET: high byte of the type
inline constexpr std::uint8_t kNfnetlinkV0 = 0;   // NFNETLINK_V0
inline constexpr std::uint8_t kNfgenFamily = 16;  // AF_NETLINK, as every request carries it
inline constexpr std::uint8_t kProtocol = 6;      // IPSET_PROTOCOL announced in every request

// Commands (IPSET_CMD_*).
inline constexpr int kCmdProtocol = 1;
inline constexpr int kCmdCreate = 2;
inline constexpr int kCmdDestroy = 3;
inline constexpr int kCmdFlush = 4;
inline constexpr int kCmdRename = 5;
inline constexpr int kCmdSwap = 6;
inline constexpr int kCmdList = 7;
inline constexpr int kCmdSave = 8;
inline constexpr int kCmdAdd = 9;
inline constexpr int kCmdDel = 10;
inline constexpr int kCmdTest = 11;
inline constexpr int kCmdHeader = 12;
inline constexpr int kCmdType = 13;

// Command-level attributes.
inline constexpr std::uint16_t kAttrProtocol = 1;
inline constexpr std::uint16_t kAttrSetName = 2;
inline constexpr std::uint16_t kAttrTypeName = 3;
inline constexpr std::uint16_t kAttrRevision = 4;
inline constexpr std::uint16_t kAttrFamily = 5;
inline constexpr std::uint16_t kAttrFlags = 6;
inline constexpr std::uint16_t kAttrData = 7 | netlink::kAttrNested;  // 0x8007
inline constexpr std::uint16_t kAttrADT = 8 | netlink::kAttrNested;   // 0x8008
inline constexpr std::uint16_t kAttrProtocolMin = 10;

// Data-level attributes (inside DATA).
inline constexpr std::uint16_t kAttrIP = 1 | netlink::kAttrNested;  // 0x8001
inline constexpr std::uint16_t kAttrTimeout = 6 | netlink::kAttrNetByteOrder;
inline constexpr std::uint16_t kAttrCadtFlags = 8 | netlink::kAttrNetByteOrder;
inline constexpr std::uint16_t kAttrLineNo = 9 | netlink::kAttrNetByteOrder;
inline constexpr std::uint16_t kAttrHashSize = 18 | netlink::kAttrNetByteOrder;
inline constexpr std::uint16_t kAttrMaxElem = 19 | netlink::kAttrNetByteOrder;
inline constexpr std::uint16_t kAttrSize = 23 | netlink::kAttrNetByteOrder;
inline constexpr std::uint16_t kAttrElements = 24 | netlink::kAttrNetByteOrder;    // header
inline constexpr std::uint16_t kAttrBytes = 24 | netlink::kAttrNetByteOrder;       // member
inline constexpr std::uint16_t kAttrReferences = 25 | netlink::kAttrNetByteOrder;  // header
inline constexpr std::uint16_t kAttrPackets = 25 | netlink::kAttrNetByteOrder;     // member
inline constexpr std::uint16_t kAttrMemSize = 26 | netlink::kAttrNetByteOrder;

// Member-level attributes.
inline constexpr std::uint16_t kAttrEntryIP = 1;  // a bare address inside a member nest
inline constexpr std::uint16_t kAttrEther = 17;
inline constexpr std::uint16_t kAttrName = 18;
inline constexpr std::uint16_t kAttrComment = 26;

// Address attributes (inside IP).
inline constexpr std::uint16_t kAttrIPv4 = 1 | netlink::kAttrNetByteOrder;  // 0x4001
inline constexpr std::uint16_t kAttrIPv6 = 2 | netlink::kAttrNetByteOrder;  // 0x4002

}  // namespace webgate::ipset
