/*
 * Checks the netlink encoder and decoder by comparing exact bytes. Attributes are built as trees
 * of objects, serialized and compared as hex text; the in-place writers must then reproduce the
 * bytes of those objects, and whole requests are checked for total length, padding and deep
 * copies. The reading half goes the other way: datagrams are split into messages, payloads are
 * scanned into attributes, and attribute values are decoded. Malformed input comes from helpers
 * that write a length unrelated to the real size. Expected header bytes are those of a
 * little-endian host, because netlink headers use host byte order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "netlink/attribute.h"
#include "netlink/message.h"
#include "netlink_fake_syscalls.h"

namespace webgate::netlink {
namespace {

using webgate::testing::message;

// Two lowercase digits per byte, high half first, with a blank between bytes and none at the end:
// {0x0a, 0xff} gives "0a ff", and no bytes give an empty string.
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

// Copies exactly the characters of the view, embedded zeros included, and adds no terminator.
Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

struct AttrCase {
  const char* name;
  std::function<RtAttr()> build;
  // The length the attribute declares, without its own trailing padding: a one-byte value gives 4
  // + 1 = 5 although 8 bytes are written.
  int len;
  std::string bytes;  // hex
};

class RtAttrTest : public ::testing::TestWithParam<AttrCase> {};

TEST_P(RtAttrTest, LengthAndBytes) {
  const RtAttr attr = GetParam().build();
  EXPECT_EQ(attr.Len(), GetParam().len);
  const Bytes bytes = attr.Serialize();
  EXPECT_EQ(hex(bytes), GetParam().bytes);
  // Starting behind one stray byte shows that padding is counted from the attribute's start, not
  // from the buffer's. A 5-byte attribute must still take 8 bytes here; aligning the buffer size
  // instead would stop at 8 in total and leave the attribute with 7.
  Bytes appended = {0xaa};
  attr.SerializeTo(appended);
  EXPECT_EQ(hex(ByteView(appended).subspan(1)), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RtAttrTest,
    ::testing::Values(
        AttrCase{"one_byte_value_pads_to_8", [] { return RtAttr(1, {6}); }, 5,
                 "05 00 01 00 06 00 00 00"},
        AttrCase{"empty_value", [] { return RtAttr(0x8007); }, 4, "04 00 07 80"},
        AttrCase{"name_of_19_and_zero_needs_no_padding",
                 [] { return RtAttr(2, zeroTerminated("clvx.ipv4.whitelist")); }, 24,
                 "18 00 02 00 63 6c 76 78 2e 69 70 76 34 2e 77 68 69 74 65 6c 69 73 74 00"},
        AttrCase{"name_of_20_and_zero_pads_to_28",
                 [] { return RtAttr(2, zeroTerminated("clvx.ipv4.whitelist2")); }, 25,
                 "19 00 02 00 63 6c 76 78 2e 69 70 76 34 2e 77 68 69 74 65 6c 69 73 74 32 00 00 00 "
                 "00"},
        AttrCase{"children_follow_the_aligned_value",
                 [] {
                   // The value ends at 4 + 1 = 5, so the child starts at offset 8. The child
                   // declares 7 and occupies 8, and the parent's length of 16 counts that padding
                   // too.
                   RtAttr parent(0x8001, {9});
                   parent.AddRtAttr(0x4001, {1, 2, 3});
                   return parent;
                 },
                 16, "10 00 01 80 09 00 00 00 07 00 01 40 01 02 03 00"},
        AttrCase{"grandchildren_through_the_returned_child",
                 [] {
                   // AddRtAttr returns the new child itself, so the second call nests one level
                   // deeper instead of adding a sibling. The lengths from the inside out are 8, 12
                   // and 16.
                   RtAttr data(0x8007);
                   data.AddRtAttr(0x8001, {}).AddRtAttr(0x4001, {192, 0, 2, 1});
                   return data;
                 },
                 16, "10 00 07 80 0c 00 01 80 08 00 01 40 c0 00 02 01"},
        AttrCase{"child_serialized_into_data_gives_the_same_bytes",
                 [] {
                   // The inner attribute is flattened first and becomes the plain value of 0x8001,
                   // yet the bytes must equal those of the nested objects in the case above.
                   RtAttr data(0x8007);
                   data.AddChild(RtAttr(0x8001, RtAttr(0x4001, {192, 0, 2, 1}).Serialize()));
                   return data;
                 },
                 16, "10 00 07 80 0c 00 01 80 08 00 01 40 c0 00 02 01"}),
    [](const auto& info) { return std::string(info.param.name); });

// 65532 value bytes plus the 4-byte header make 65536, or 0x10000. Len() reports it in full and
// all the bytes are written, but the 16-bit length field wraps to 0.
TEST(RtAttrTest, LengthFieldKeepsOnlyTheLow16Bits) {
  const RtAttr attr(3, Bytes(65532, 0x11));
  EXPECT_EQ(attr.Len(), 65536);
  const Bytes bytes = attr.Serialize();
  ASSERT_EQ(bytes.size(), 65536u);
  EXPECT_EQ(hex(ByteView(bytes).first(4)), "00 00 03 00");
}

// Adding to the copy must not show in the original, so children cannot be shared between the two.
TEST(RtAttrTest, CopiesAreDeep) {
  RtAttr original(0x8007);
  original.AddRtAttr(1, {1});
  RtAttr copy = original;
  copy.AddRtAttr(2, {2});
  EXPECT_EQ(original.children().size(), 1u);
  EXPECT_EQ(copy.children().size(), 2u);
}

// The writers that build in place must give the bytes of the attribute objects, whatever
// the value's length does to the padding.
TEST(InPlaceAttributeTest, GivesTheBytesOfRtAttr) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> inPlace;
    std::function<RtAttr()> objects;
  };
  const Case cases[] = {
      {"one_byte", [](Bytes& out) { putAttribute(out, 1, Bytes{6}); },
       [] { return RtAttr(1, {6}); }},
      {"empty", [](Bytes& out) { putAttribute(out, 0x8007, {}); }, [] { return RtAttr(0x8007); }},
      {"four_bytes",
       [](Bytes& out) {
         putAttribute(out, 0x4001, Bytes{192, 0, 2, 1});
       },
       [] {
         return RtAttr(0x4001, {192, 0, 2, 1});
       }},
      {"string_of_19", [](Bytes& out) { putString(out, 2, "clvx.ipv4.whitelist"); },
       [] { return RtAttr(2, zeroTerminated("clvx.ipv4.whitelist")); }},
      {"string_of_20", [](Bytes& out) { putString(out, 2, "clvx.ipv4.whitelist2"); },
       [] { return RtAttr(2, zeroTerminated("clvx.ipv4.whitelist2")); }},
      {"empty_string", [](Bytes& out) { putString(out, 2, ""); },
       [] { return RtAttr(2, zeroTerminated("")); }},
      {"empty_nest",
       [](Bytes& out) {
         // startNest returns a position that must be handed to endNest once the content is in
         // place. With nothing in between, the nest has to come out as a bare 4-byte header.
         const std::size_t nest = startNest(out, 0x8007);
         endNest(out, nest);
       },
       [] { return RtAttr(0x8007); }},
      {"nest_in_nest",
       [](Bytes& out) {
         // Nests are closed innermost first. The 16-byte value takes 20 bytes, which makes the
         // inner nest 24; the 3-byte value takes 7 padded to 8, so the outer nest covers 4 + 24 +
         // 8 = 36 bytes.
         const std::size_t data = startNest(out, 0x8007);
         const std::size_t ip = startNest(out, 0x8001);
         putAttribute(out, 0x4002, Bytes(16, 0x20));
         endNest(out, ip);
         putAttribute(out, 9, Bytes{1, 2, 3});
         endNest(out, data);
       },
       [] {
         RtAttr data(0x8007);
         data.AddRtAttr(0x8001, {}).AddRtAttr(0x4002, Bytes(16, 0x20));
         data.AddRtAttr(9, {1, 2, 3});
         return data;
       }},
  };
  for (const Case& c : cases) {
    Bytes out = {0xaa, 0xbb, 0xcc, 0xdd};  // what came before stays as it was
    c.inPlace(out);
    EXPECT_EQ(hex(ByteView(out).first(4)), "aa bb cc dd") << c.name;
    EXPECT_EQ(hex(ByteView(out).subspan(4)), hex(c.objects().Serialize())) << c.name;
  }
}

// Serializes to 68 bytes: a 16-byte header, 4 for Nfgenmsg, then attributes of 8, 24 and 16. The
// tests below depend on this total.
NetlinkRequest sampleRequest() {
  NetlinkRequest req(0x060b, 0x0005);
  req.Header.Seq = 0x01020304;
  req.AddData(Nfgenmsg(16, 0, 0));
  req.AddData(RtAttr(1, {6}));                                    // 8 bytes
  req.AddData(RtAttr(2, zeroTerminated("clvx.ipv4.whitelist")));  // 24 bytes
  RtAttr data(0x8007);
  data.AddChild(RtAttr(0x8001, RtAttr(0x4001, {192, 0, 2, 1}).Serialize()));  // 16 bytes
  req.AddData(data);
  return req;
}

TEST(NetlinkRequestTest, HeaderCarriesTheTotalLength) {
  NetlinkRequest req = sampleRequest();
  EXPECT_EQ(req.serializedLen(), 68u);
  const Bytes bytes = req.Serialize();
  ASSERT_EQ(bytes.size(), 68u);
  EXPECT_EQ(req.Header.Len, 68u);
  // 68 is 0x44, followed by type, flags, sequence and port id, each with its low byte first; the
  // last four bytes are the Nfgenmsg.
  EXPECT_EQ(hex(ByteView(bytes).first(20)),
            "44 00 00 00 0b 06 05 00 04 03 02 01 00 00 00 00 10 00 00 00");
  EXPECT_EQ(readHeader(bytes), (NlMsghdr{68, 0x060b, 5, 0x01020304, 0}));
}

// The declared length is 16 + 4 + 3 = 23. Serialize stops there, while SerializeTo adds one zero
// byte so that the next message in a batch starts on a multiple of 4. The padding is not counted
// in the header, which still says 23 for the second message at offset 24.
TEST(NetlinkRequestTest, RawDataFollowsThePiecesAndSerializeToPadsForTheNext) {
  NetlinkRequest req(0x10, 1);
  req.AddData(Nfgenmsg(2, 0, 0));
  req.RawData = {0xde, 0xad, 0xbe};
  const Bytes alone = req.Serialize();
  EXPECT_EQ(req.Header.Len, 23u);
  EXPECT_EQ(alone.size(), 23u);
  EXPECT_EQ(hex(ByteView(alone).last(3)), "de ad be");

  Bytes batch;
  req.SerializeTo(batch);
  EXPECT_EQ(batch.size(), 24u);
  req.SerializeTo(batch);
  ASSERT_EQ(batch.size(), 48u);
  EXPECT_EQ(readHeader(ByteView(batch).subspan(24)).Len, 23u);
}

TEST(NetlinkRequestTest, CopiesAreDeep) {
  NetlinkRequest original = sampleRequest();
  NetlinkRequest copy = original;
  copy.AddData(RtAttr(9, {1}));
  EXPECT_EQ(original.Serialize().size(), 68u);
  // The extra one-byte attribute takes 8 padded bytes: 68 + 8 = 76.
  EXPECT_EQ(copy.Serialize().size(), 76u);
}

struct SplitCase {
  const char* name;
  Bytes datagram;
  std::string error;  // empty: success
  std::vector<std::uint32_t> seqs;
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, Splits) {
  const auto& c = GetParam();
  auto messages = splitDatagram(c.datagram);
  if (!c.error.empty()) {
    ASSERT_FALSE(messages);
    EXPECT_EQ(messages.error().text(), c.error);
    return;
  }
  ASSERT_TRUE(messages) << messages.error().text();
  std::vector<std::uint32_t> seqs;
  for (const auto& m : *messages)
    seqs.push_back(m.Header.Seq);
  EXPECT_EQ(seqs, c.seqs);
}

// Overwrites the first four bytes, the header's length field, in host order and leaves the size of
// the data alone. The input must hold at least 4 bytes; it is taken by value, so the caller's copy
// is untouched.
Bytes withLength(Bytes bytes, std::uint32_t len) {
  std::memcpy(bytes.data(), &len, 4);
  return bytes;
}

// Fewer than 16 bytes at the start of a datagram are an error, but 12 left over after valid
// messages are ignored. In the success case the first message declares 21 bytes and the second is
// found at 24. A bad header further on discards the good messages before it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitTest,
    ::testing::Values(
        SplitCase{"fifteen_bytes_is_short", Bytes(15, 0), "Got short response from netlink", {}},
        SplitCase{"header_length_below_16",
                  withLength(message(2, 0, 1, 0, Bytes(4)), 12),
                  "invalid argument",
                  {}},
        SplitCase{
            "aligned_length_past_the_end", withLength(Bytes(20, 0), 21), "invalid argument", {}},
        SplitCase{
            "a_bad_second_header_fails_the_whole_datagram",
            testing::concat({message(2, 0, 1, 0, Bytes(4)), withLength(message(2, 0, 2, 0), 8)}),
            "invalid argument",
            {}},
        SplitCase{"two_messages_and_ignored_trailing_bytes",
                  testing::concat({message(2, 0, 7, 0, Bytes(5)), message(3, 2, 8, 0, Bytes(4)),
                                   Bytes(12, 0xff)}),
                  "",
                  {7, 8}}),
    [](const auto& info) { return std::string(info.param.name); });

// Five payload bytes give a declared length of 21 in a 24-byte message; the three padding bytes
// must not show up in Data.
TEST(SplitTest, PayloadEndsAtTheDeclaredLengthNotThePadding) {
  auto messages = splitDatagram(message(2, 0, 1, 0, {1, 2, 3, 4, 5}));
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ(hex((*messages)[0].Data), "01 02 03 04 05");
}

// Callers can test for EINVAL itself and need not match the text. The declared length of 4 is
// below the 16-byte header.
TEST(SplitTest, InvalidHeaderIsTheSystemError) {
  auto messages = splitDatagram(withLength(Bytes(16, 0), 4));
  ASSERT_FALSE(messages);
  EXPECT_TRUE(messages.error().isErrno(EINVAL));
}

// The length is written as given, whatever the value's size, and no padding is added. Callers
// spell out padding bytes in the value, which also lets them leave padding off or declare a false
// length.
Bytes attr(std::uint16_t len, std::uint16_t type, Bytes value) {
  Bytes out;
  webgate::testing::appendHost16(out, len);
  webgate::testing::appendHost16(out, type);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

struct ScanCase {
  const char* name;
  Bytes payload;
  std::vector<std::string> yielded;  // formatAttribute of each
  std::string diagnostic;            // expected on the plain log; empty: none
};

class ParseAttributesTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ParseAttributesTest, Scans) {
  // Capture has to start before the scan and end after the loop, because a diagnostic may be
  // logged while the loop is still advancing.
  const auto& c = GetParam();
  ::testing::internal::CaptureStderr();
  std::vector<std::string> yielded;
  for (const Attribute& a : ParseAttributes(c.payload))
    yielded.push_back(formatAttribute(a));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(yielded, c.yielded);
  const auto lines = webgate::testing::plainLogMessages(log);
  if (c.diagnostic.empty()) {
    EXPECT_THAT(lines, ::testing::IsEmpty());
  } else {
    // Exactly one line is expected. A line without the date and time prefix would come back marked
    // "UNPREFIXED: " and fail to match.
    EXPECT_THAT(lines, ::testing::ElementsAre(c.diagnostic));
  }
}

// Attributes before a bad one are still yielded, then the scan stops with one diagnostic. In the
// last case 28 bytes minus the first attribute's 8 leave 20, less than the declared 40. Types keep
// their flag bits, so 0x4006 prints as 16390.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseAttributesTest,
    ::testing::Values(
        ScanCase{"empty", {}, {}, ""},
        ScanCase{"padding_is_skipped",
                 testing::concat({attr(5, 1, {6, 0, 0, 0}), attr(8, 0x4006, {0, 0, 1, 44})}),
                 {"{Type:1 Value:[6]}", "{Type:16390 Value:[0 0 1 44]}"},
                 ""},
        ScanCase{
            "last_attribute_may_lack_padding", attr(6, 3, {7, 8}), {"{Type:3 Value:[7 8]}"}, ""},
        ScanCase{"final_empty_attribute_is_not_yielded",
                 testing::concat({attr(8, 2, {1, 2, 3, 4}), attr(4, 9, {})}),
                 {"{Type:2 Value:[1 2 3 4]}"},
                 ""},
        ScanCase{"length_below_4_stops_the_scan",
                 testing::concat({attr(5, 1, {6, 0, 0, 0}), attr(2, 5, {0, 0, 0, 0})}),
                 {"{Type:1 Value:[6]}"},
                 "attribute 0x05 has invalid length of 2 bytes"},
        ScanCase{"length_past_the_end_stops_the_scan",
                 testing::concat({attr(8, 1, {1, 1, 1, 1}), attr(40, 0x4012, Bytes(16, 0))}),
                 {"{Type:1 Value:[1 1 1 1]}"},
                 "attribute 0x4012 of length 40 is truncated, only 20 bytes remaining"}),
    [](const auto& info) { return std::string(info.param.name); });

// Bit 0x4000 in the type marks a value in network byte order. The bytes 0 0 1 2 then read as 1 *
// 256 + 2 = 258; without the bit they are read in host order, 0x02010000 = 33619968 on a
// little-endian machine.
TEST(AttributeTest, IntegersFollowTheByteOrderFlag) {
  const Bytes value = {0, 0, 1, 2};
  EXPECT_EQ((Attribute{0x4006, value}.Uint32()), 258u);
  EXPECT_EQ((Attribute{0x0006, value}.Uint32()), 33619968u);
  const Bytes wide = {0, 0, 0, 0, 0, 0, 1, 2};
  EXPECT_EQ((Attribute{0x4018, wide}.Uint64()), 258u);
  EXPECT_EQ((Attribute{0x0018, wide}.Uint64()), 0x0201000000000000u);
}

// One byte less than the integer needs yields nullopt, not a partly filled number.
TEST(AttributeTest, ShortValuesGiveNothing) {
  const Bytes three = {1, 2, 3};
  EXPECT_EQ((Attribute{0x4006, three}.Uint32()), std::nullopt);
  EXPECT_EQ((Attribute{0x4018, Bytes(7, 1)}.Uint64()), std::nullopt);
  EXPECT_EQ((Attribute{1, {}}.Uint8()), std::nullopt);
}

TEST(AttributeTest, StringStopsAtTheFirstZero) {
  // The explicit length of 8 keeps the zero and the bytes behind it; a plain literal would be cut
  // off at "set".
  const Bytes terminated = text(std::string("set\0junk", 8));
  EXPECT_EQ((Attribute{2, terminated}.String()), "set");
  EXPECT_EQ((Attribute{2, text("bare")}.String()), "bare");
}

// The 16-bit field is taken in host order, so 0x34 0x12 reads as 0x1234. A longer payload is
// accepted and its fifth byte ignored, while three bytes are too few.
TEST(NfgenmsgTest, FourBytesAsTheRecord) {
  EXPECT_EQ(hex(Nfgenmsg(16, 0, 0).Serialize()), "10 00 00 00");
  const Bytes payload = {2, 0, 0x34, 0x12, 9};
  EXPECT_EQ(Nfgenmsg::fromBytes(payload), Nfgenmsg(2, 0, 0x1234));
  EXPECT_EQ(Nfgenmsg::fromBytes(ByteView(payload).first(3)), std::nullopt);
}

// The most significant byte comes first on any host, unlike the header fields above.
TEST(ValueHelpersTest, BigEndian) {
  EXPECT_EQ(hex(bigEndian32(0x01020304)), "01 02 03 04");
  EXPECT_EQ(hex(bigEndian64(0x0102030405060708)), "01 02 03 04 05 06 07 08");
}

}  // namespace
}  // namespace webgate::netlink
