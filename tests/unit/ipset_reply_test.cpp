#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ipset/reply.h"
#include "netlink_fake_syscalls.h"

namespace webgate::ipset {
namespace {

using netlink::Bytes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Payloads of the data messages of a stored kernel reply (whole messages back to back).
std::vector<Bytes> fixturePayloads(const std::string& name) {
  std::ifstream in(std::string(WEBGATE_FIXTURES_DIR) + "/ipset/" + name, std::ios::binary);
  const Bytes stream{std::istreambuf_iterator<char>(in), {}};
  EXPECT_FALSE(stream.empty()) << name;
  std::vector<Bytes> out;
  auto ok = netlink::forEachMessage(stream, [&](const netlink::NetlinkMessageView& m) {
    if (m.Header.Type != NLMSG_DONE && m.Header.Type != NLMSG_ERROR)
      out.emplace_back(m.Data.begin(), m.Data.end());
  });
  EXPECT_TRUE(ok) << name;
  return out;
}

struct Decoded {
  IPSetResult result;
  std::vector<std::string> diagnostics;
};

Decoded decode(const std::vector<Bytes>& payloads) {
  ::testing::internal::CaptureStderr();
  IPSetResult result = ipsetDeserialize(payloads);
  return Decoded{std::move(result),
                 webgate::testing::plainLogMessages(::testing::internal::GetCapturedStderr())};
}

std::vector<std::string> names(const IPSetResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.Entries)
    out.push_back(e.Name);
  return out;
}

TEST(KernelReplyTest, ListOfAListSet) {
  const auto [r, diagnostics] = decode(fixturePayloads("list_list_set.bin"));
  EXPECT_THAT(diagnostics, IsEmpty());
  EXPECT_EQ(r.SetName, "clvx.white.sync");
  EXPECT_EQ(r.TypeName, "list:set");
  EXPECT_EQ(r.Family, 0);
  EXPECT_EQ(r.Protocol, 6);
  EXPECT_EQ(r.Revision, 3);
  EXPECT_EQ(r.Size, 8u);
  EXPECT_EQ(r.Elements, 2u);
  EXPECT_EQ(r.MemSize, 192u);
  EXPECT_EQ(r.Timeout, 600u);
  ASSERT_EQ(r.Nfgenmsg, netlink::Nfgenmsg(2, 0, 0));
  EXPECT_THAT(names(r), ElementsAre("clvx.ipv4.whitelist.static", "clvx.ipv6.whitelist.static"));
  EXPECT_EQ(r.Entries[0].Timeout, 299u);  // what was left of 300 s when the kernel answered
  EXPECT_EQ(r.Entries[1].Timeout, 600u);  // the set's default
  EXPECT_TRUE(r.Entries[0].IP.empty());
}

TEST(KernelReplyTest, HeadersOfHashNetSetsOfBothFamilies) {
  const std::pair<const char*, int> cases[] = {{"header_hash_net_inet.bin", 2},
                                               {"header_hash_net_inet6.bin", 10}};
  for (const auto& [file, family] : cases) {
    const auto [r, diagnostics] = decode(fixturePayloads(file));
    EXPECT_THAT(diagnostics, IsEmpty()) << file;
    EXPECT_EQ(r.TypeName, "hash:net") << file;
    EXPECT_EQ(r.Family, family) << file;
    EXPECT_EQ(r.Revision, 7) << file;
    EXPECT_EQ(r.SetName, family == 2 ? "clvx.ipv4.whitelist.static" : "clvx.ipv6.whitelist.static");
    EXPECT_THAT(r.Entries, IsEmpty()) << file;
  }
}

// A dump of every set: three messages, one per set. Scalars come from the last, members
// from all; what this decoder does not read is reported line by line.
TEST(KernelReplyTest, MultiMessageDumpFoldsIntoOneResult) {
  const auto payloads = fixturePayloads("list_all_sets.bin");
  ASSERT_EQ(payloads.size(), 3u);
  const auto [r, diagnostics] = decode(payloads);
  EXPECT_EQ(r.TypeName, "list:set");
  EXPECT_EQ(r.SetName, "clvx.white.sync");
  EXPECT_EQ(r.Family, 0);
  ASSERT_EQ(r.Entries.size(), 4u);
  // The kernel sends member addresses without the byte-order flag; they are read anyway.
  EXPECT_EQ(r.Entries[0].IP, (Bytes{192, 0, 2, 0}));
  EXPECT_EQ(r.Entries[1].IP, (Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_THAT(names(r),
              ElementsAre("", "", "clvx.ipv4.whitelist.static", "clvx.ipv6.whitelist.static"));
  EXPECT_THAT(
      diagnostics,
      ElementsAre(
          "unknown ipset data attribute from kernel: {Type:21 Value:[12]} 21",
          "unknown ipset data attribute from kernel: {Type:16401 Value:[213 152 215 15]} 17",
          "unknown ADT attribute from kernel: {Type:3 Value:[24]}",
          "unknown ipset data attribute from kernel: {Type:21 Value:[12]} 21",
          "unknown ipset data attribute from kernel: {Type:16401 Value:[214 3 51 175]} 17",
          "unknown ADT attribute from kernel: {Type:3 Value:[32]}"));
}

// Hand-made payloads, built without the request encoder.
Bytes attr(std::uint16_t type, const Bytes& value) {
  Bytes out;
  webgate::testing::appendHost16(out, static_cast<std::uint16_t>(4 + value.size()));
  webgate::testing::appendHost16(out, type);
  out.insert(out.end(), value.begin(), value.end());
  out.resize(netlink::alignTo4(out.size()), 0);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  return webgate::testing::concat(parts);
}

Bytes text(std::string_view s) {
  Bytes out(s.begin(), s.end());
  out.push_back(0);
  return out;
}

Bytes payload(std::initializer_list<Bytes> attrs, std::uint8_t family = 2) {
  Bytes out = {family, 0, 0, 0};
  for (const auto& a : attrs)
    out.insert(out.end(), a.begin(), a.end());
  return out;
}

TEST(DeserializeTest, ListSetMemberWithNameAndTimeout) {
  const Bytes member = attr(
      0x8007, cat({attr(18, text("clvx.ipv4.whitelist.static")), attr(0x4006, {0, 0, 1, 44})}));
  const auto [r, diagnostics] = decode({payload({attr(0x8008, member)})});
  EXPECT_THAT(diagnostics, IsEmpty());
  ASSERT_EQ(r.Entries.size(), 1u);
  EXPECT_EQ(r.Entries[0].Name, "clvx.ipv4.whitelist.static");
  EXPECT_EQ(r.Entries[0].Timeout, 300u);
}

TEST(DeserializeTest, EveryMemberField) {
  const Bytes member = attr(
      0x8007, cat({attr(1, {10, 0, 0, 1}), attr(17, {0, 1, 2, 3, 4, 5}), attr(26, text("note")),
                   attr(0x4018, {0, 0, 0, 0, 0, 0, 1, 0}), attr(0x4019, {0, 0, 0, 1, 0, 0, 0, 0}),
                   attr(0x8001, attr(0x4001, {192, 0, 2, 9}))}));
  const auto [r, diagnostics] = decode({payload({attr(0x8008, member)})});
  EXPECT_THAT(diagnostics, IsEmpty());
  ASSERT_EQ(r.Entries.size(), 1u);
  const IPSetEntry& e = r.Entries[0];
  EXPECT_EQ(e.IP, (Bytes{192, 0, 2, 9}));  // the nested address comes later and wins
  EXPECT_EQ(e.MAC, (Bytes{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(e.Comment, "note");
  EXPECT_EQ(e.Bytes, 256u);
  EXPECT_EQ(e.Packets, 1ull << 32);
  EXPECT_EQ(e.Timeout, std::nullopt);
}

TEST(DeserializeTest, HeaderValuesAndAddressesInsideData) {
  const Bytes data =
      cat({attr(0x4012, {0, 0, 4, 0}), attr(0x4013, {0, 1, 0, 0}), attr(0x4008, {0, 0, 0, 3}),
           attr(0x4009, {0, 0, 0, 9}), attr(26, text("in data")),
           attr(0x8001, cat({attr(0x4001, {198, 51, 100, 1}), attr(0x4002, Bytes(16, 1)),
                             attr(0x4001, {198, 51, 100, 2})}))});
  const auto [r, diagnostics] =
      decode({payload({attr(1, {6}), attr(10, {6}), attr(6, {1}), attr(0x8007, data)})});
  EXPECT_THAT(diagnostics, IsEmpty());
  EXPECT_EQ(r.Protocol, 6);
  EXPECT_EQ(r.ProtocolMin, 6);
  EXPECT_EQ(r.Flags, 1);
  EXPECT_EQ(r.HashSize, 1024u);
  EXPECT_EQ(r.MaxElements, 65536u);
  EXPECT_EQ(r.CadtFlags, 3u);
  EXPECT_EQ(r.LineNo, 9u);
  EXPECT_EQ(r.Comment, "in data");
  ASSERT_EQ(r.Entries.size(), 2u);  // the IPv6 address inside DATA is passed over silently
  EXPECT_EQ(r.Entries[1].IP, (Bytes{198, 51, 100, 2}));
}

struct UnknownCase {
  const char* name;
  Bytes payload;
  std::string line;
};

class UnknownAttributeTest : public ::testing::TestWithParam<UnknownCase> {};

TEST_P(UnknownAttributeTest, ReportsAndSkips) {
  const auto [r, diagnostics] = decode({GetParam().payload});
  EXPECT_THAT(diagnostics, ElementsAre(GetParam().line));
  EXPECT_EQ(r.SetName, "after");  // decoding went on past the unknown attribute
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnknownAttributeTest,
    ::testing::Values(
        UnknownCase{"data_without_the_nested_flag",
                    payload({attr(7, {0, 0, 0, 0}), attr(2, text("after"))}),
                    "unknown ipset attribute from kernel: {Type:7 Value:[0 0 0 0]} 7"},
        UnknownCase{"unknown_data_attribute_masked",
                    payload({attr(0x8007, attr(0x401e, {0, 0, 0, 0})), attr(2, text("after"))}),
                    "unknown ipset data attribute from kernel: {Type:16414 Value:[0 0 0 0]} 30"},
        UnknownCase{"adt_holding_no_data_nest",
                    payload({attr(0x8008, attr(0x8009, {1, 2, 3, 4})), attr(2, text("after"))}),
                    "unknown ADT attribute from kernel: {Type:32777 Value:[1 2 3 4]} 9"},
        UnknownCase{
            "unknown_member_attribute",
            payload({attr(0x8008, attr(0x8007, attr(19, text("x")))), attr(2, text("after"))}),
            "unknown ADT attribute from kernel: {Type:19 Value:[120 0]}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeserializeTest, DamagedListKeepsWhatCameBefore) {
  Bytes broken = payload({attr(2, text("kept")), attr(3, text("list:set"))});
  broken.insert(broken.end(), {40, 0, 5, 0, 7, 0, 0, 0});  // claims 40 bytes, 8 remain
  const auto [r, diagnostics] = decode({broken});
  EXPECT_EQ(r.SetName, "kept");
  EXPECT_EQ(r.TypeName, "list:set");
  EXPECT_THAT(diagnostics,
              ElementsAre("attribute 0x05 of length 40 is truncated, only 8 bytes remaining"));
}

TEST(DeserializeTest, LaterPayloadsOverwriteScalarsAndAddMembers) {
  const Bytes member = attr(0x8008, attr(0x8007, attr(18, text("m"))));
  const auto [r, diagnostics] =
      decode({payload({attr(3, text("hash:ip")), attr(5, {2}), member}, 2), Bytes{1, 2},
              payload({attr(3, text("list:set")), member}, 10)});
  EXPECT_THAT(diagnostics, IsEmpty());
  EXPECT_EQ(r.TypeName, "list:set");
  EXPECT_EQ(r.Family, 2);  // not in the last payload, so the earlier value stays
  EXPECT_EQ(r.Nfgenmsg, netlink::Nfgenmsg(10, 0, 0));
  EXPECT_EQ(r.Entries.size(), 2u);
}

TEST(DeserializeTest, NothingToDecode) {
  const auto [r, diagnostics] = decode({});
  EXPECT_EQ(r.Nfgenmsg, std::nullopt);
  EXPECT_THAT(r.Entries, IsEmpty());
  EXPECT_THAT(diagnostics, IsEmpty());
}

}  // namespace
}  // namespace webgate::ipset
