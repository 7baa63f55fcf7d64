#include <gtest/gtest.h>

#include <string>

#include "base/ip_address.h"
#include "ipset/protocol.h"
#include "ipset/request.h"

namespace webgate::ipset {
namespace {

using netlink::Bytes;
using netlink::ByteView;

std::string hex(ByteView bytes) {
  std::string out;
  static const char* digits = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0)
      out += ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// "clvx.ipv4.whitelist" and its zero byte.
const std::string kName19 = "63 6c 76 78 2e 69 70 76 34 2e 77 68 69 74 65 6c 69 73 74 00";

IPSetEntry entryOf(std::string_view text) {
  const auto address = base::IpAddress::parse(text);
  EXPECT_TRUE(address) << text;
  IPSetEntry entry;
  if (address->isV4()) {
    const auto v4 = address->bytes4();
    entry.IP.assign(v4.begin(), v4.end());
  } else {
    entry.IP.assign(address->bytes16().begin(), address->bytes16().end());
  }
  return entry;
}

IPSetEntry entry16(std::string_view text) {
  IPSetEntry entry;
  const auto bytes = base::IpAddress::parse(text)->bytes16();
  entry.IP.assign(bytes.begin(), bytes.end());
  return entry;
}

TEST(TestRequestTest, IPv4LayoutIs68Bytes) {
  auto req = newIpsetTestRequest("clvx.ipv4.whitelist", entryOf("192.0.2.1"));
  req.Header.Seq = 7;
  const Bytes bytes = req.Serialize();
  EXPECT_EQ(hex(bytes),
            "44 00 00 00 0b 06 05 00 07 00 00 00 00 00 00 00 "  // header
            "10 00 00 00 "                                      // nfgenmsg
            "05 00 01 00 06 00 00 00 "                          // protocol 6
            "18 00 02 00 " +
                kName19 +
                " "                                                  // set name
                "10 00 07 80 0c 00 01 80 08 00 01 40 c0 00 02 01");  // DATA { IP { IPV4 } }
}

TEST(TestRequestTest, IPv6LayoutIs80Bytes) {
  const Bytes bytes =
      newIpsetTestRequest("clvx.ipv4.whitelist", entryOf("2001:db8::1")).Serialize();
  ASSERT_EQ(bytes.size(), 80u);
  EXPECT_EQ(hex(ByteView(bytes).subspan(52)),
            "1c 00 07 80 18 00 01 80 14 00 02 40 "
            "20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01");
}

TEST(TestRequestTest, MappedAddressIsSentAsIPv4) {
  const Bytes v4 = newIpsetTestRequest("s", entryOf("192.0.2.1")).Serialize();
  EXPECT_EQ(newIpsetTestRequest("s", entry16("::ffff:192.0.2.1")).Serialize(), v4);
  EXPECT_EQ(newIpsetTestRequest("s", *base::IpAddress::parse("::ffff:192.0.2.1")).Serialize(), v4);
  EXPECT_EQ(newIpsetTestRequest("s", *base::IpAddress::parse("192.0.2.1")).Serialize(), v4);
  // An address that only resembles the mapped prefix stays IPv6.
  EXPECT_EQ(newIpsetTestRequest("s", entry16("::fffe:c000:201")).Serialize().size(),
            v4.size() + 12);
}

TEST(TestRequestTest, NoUsableAddressLeavesDataEmpty) {
  IPSetEntry odd;
  odd.IP = {1, 2, 3};
  for (const IPSetEntry& entry : {IPSetEntry{}, odd}) {
    const Bytes bytes = newIpsetTestRequest("clvx.ipv4.whitelist", entry).Serialize();
    ASSERT_EQ(bytes.size(), 56u);
    EXPECT_EQ(hex(ByteView(bytes).last(4)), "04 00 07 80");
  }
}

TEST(NameRequestTest, ListAndHeaderHeaders) {
  auto list = newIpsetRequestName(kCmdList, "clvx.ipv4.whitelist");
  list.Header.Seq = 1;
  EXPECT_EQ(hex(list.Serialize()),
            "34 00 00 00 07 06 05 03 01 00 00 00 00 00 00 00 10 00 00 00 05 00 01 00 06 00 00 00 "
            "18 00 02 00 " +
                kName19);
  const Bytes header = newIpsetRequestName(kCmdHeader, "clvx.ipv4.whitelist").Serialize();
  EXPECT_EQ(hex(ByteView(header).first(8)), "34 00 00 00 0c 06 01 00");
}

TEST(NameRequestTest, TwentyCharacterNameIsPaddedTo28) {
  const Bytes bytes = newIpsetRequestName(kCmdHeader, "abcdefghijklmnopqrst").Serialize();
  ASSERT_EQ(bytes.size(), 16u + 4 + 8 + 28);
  EXPECT_EQ(hex(ByteView(bytes).subspan(28, 4)), "19 00 02 00");
  EXPECT_EQ(hex(ByteView(bytes).last(8)), "71 72 73 74 00 00 00 00");
}

TEST(NameRequestTest, BareRequestCarriesOnlyTheProtocol) {
  EXPECT_EQ(hex(newIpsetRequest(kCmdProtocol).Serialize()),
            "1c 00 00 00 01 06 01 00 00 00 00 00 00 00 00 00 10 00 00 00 05 00 01 00 06 00 00 00");
}

TEST(CommandFlagsTest, EveryCommand) {
  const std::pair<int, std::uint16_t> table[] = {
      {kCmdProtocol, 0x0001}, {kCmdCreate, 0x0405}, {kCmdDestroy, 0x0005}, {kCmdFlush, 0x0005},
      {kCmdRename, 0x0005},   {kCmdSwap, 0x0005},   {kCmdList, 0x0305},    {kCmdSave, 0x0305},
      {kCmdAdd, 0x0005},      {kCmdDel, 0x0005},    {kCmdTest, 0x0005},    {kCmdHeader, 0x0001},
      {kCmdType, 0x0001},     {14, 0x0001},         {0, 0x0001},           {200, 0x0001}};
  for (const auto& [command, flags] : table) {
    EXPECT_EQ(ipsetCommandFlags(command), flags) << command;
    const auto req = newIpsetRequest(command);
    EXPECT_EQ(req.Header.Flags, flags) << command;
    EXPECT_EQ(req.Header.Type, (6 << 8) | command) << command;
  }
}

TEST(ExpectedReplyTest, ByCommand) {
  EXPECT_EQ(expectedReply(newIpsetTestRequest("s", IPSetEntry{})), ReplyKind::AckOnly);
  EXPECT_EQ(expectedReply(newIpsetRequestName(kCmdAdd, "s")), ReplyKind::AckOnly);
  EXPECT_EQ(expectedReply(newIpsetRequestName(kCmdList, "s")), ReplyKind::Dump);
  EXPECT_EQ(expectedReply(newIpsetRequestName(kCmdHeader, "s")), ReplyKind::Data);
  // Outside ipset only the dump flags tell.
  EXPECT_EQ(expectedReply(netlink::NetlinkRequest(0x0a01, NLM_F_REQUEST | NLM_F_DUMP)),
            ReplyKind::Dump);
  EXPECT_EQ(expectedReply(netlink::NetlinkRequest(0x0a0b, NLM_F_REQUEST | NLM_F_ACK)),
            ReplyKind::Data);
}

}  // namespace
}  // namespace webgate::ipset
