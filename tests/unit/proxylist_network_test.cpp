/*
 * Checks how parseNetwork turns an address or a network in slash notation into a family, a prefix
 * length and sixteen bytes with the host bits cleared. One table pairs accepted texts with their
 * results and another lists texts to be refused; each row runs as a test named after its first
 * field. Stored bytes are converted back to text before the comparison, so a row shows the masked
 * network in readable form.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/ip_address.h"
#include "proxylist/network.h"

namespace webgate::proxylist {
namespace {

struct ParseCase {
  const char* name;
  std::string text;
  // The rows write the Linux numbers: 2 for IPv4 and 10 for IPv6.
  int family;
  std::string network;  // canonical address of the stored network
  unsigned prefixLen;
};

// GoogleTest finds this overload through the argument's namespace and uses it to print the
// parameter.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.text;
}

class ParseNetworkTest : public testing::TestWithParam<ParseCase> {};

// An IPv4 network keeps its address in the first four bytes; IPv6 uses all sixteen. The family
// decides, not the content of the bytes.
std::string addressText(const Network& net) {
  std::array<std::uint8_t, 16> bytes = net.bytes;
  if (net.family == base::kFamilyIPv4) {
    return base::IpAddress::fromV4({bytes[0], bytes[1], bytes[2], bytes[3]}).toString();
  }
  return base::IpAddress::fromBytes16(bytes).toString();
}

TEST_P(ParseNetworkTest, Parses) {
  const ParseCase& c = GetParam();
  const auto net = parseNetwork(c.text);
  ASSERT_TRUE(net.has_value()) << net.error().text();
  EXPECT_EQ(net->family, c.family);
  EXPECT_EQ(addressText(*net), c.network);
  EXPECT_EQ(net->prefixLen, c.prefixLen);
  if (c.family == base::kFamilyIPv4) {
    // The twelve bytes IPv4 does not use must be zero, not left over from parsing.
    for (std::size_t i = 4; i < 16; ++i)
      EXPECT_EQ(net->bytes[i], 0) << "byte " << i;
  }
}

// Masking works on bits, not whole bytes: with /9 the second byte 255 keeps its top bit and
// becomes 128, with /31 a last byte of 255 becomes 254, and /65 keeps one bit of the ninth byte.
// An address without a length gets the full 32 or 128. Mapped addresses count all 128 bits, so
// /120 there covers 96 bits of prefix and 24 of the IPv4 part.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseNetworkTest,
    testing::Values(ParseCase{"v4_address_is_slash32", "192.0.2.1", 2, "192.0.2.1", 32},
                    ParseCase{"v4_slash0", "0.0.0.0/0", 2, "0.0.0.0", 0},
                    ParseCase{"v4_slash0_drops_every_bit", "255.255.255.255/0", 2, "0.0.0.0", 0},
                    ParseCase{"v4_slash32", "192.0.2.1/32", 2, "192.0.2.1", 32},
                    ParseCase{"v4_host_bits_ignored", "10.1.2.3/8", 2, "10.0.0.0", 8},
                    ParseCase{"v4_inside_a_byte", "10.255.2.3/9", 2, "10.128.0.0", 9},
                    ParseCase{"v4_slash31", "192.0.2.255/31", 2, "192.0.2.254", 31},
                    ParseCase{"v4_leading_zero_in_length", "10.0.0.0/08", 2, "10.0.0.0", 8},
                    ParseCase{"v6_address_is_slash128", "2001:db8::1", 10, "2001:db8::1", 128},
                    ParseCase{"v6_slash0", "::/0", 10, "::", 0},
                    ParseCase{"v6_slash128", "2001:db8::1/128", 10, "2001:db8::1", 128},
                    ParseCase{"v6_host_bits_ignored", "2001:db8:ffff::1/32", 10, "2001:db8::", 32},
                    ParseCase{"v6_second_word", "2001:db8::ffff:ffff:ffff:ffff/65", 10,
                              "2001:db8:0:0:8000::", 65},
                    ParseCase{"v6_slash127", "2001:db8::ffff/127", 10, "2001:db8::fffe", 127},
                    // The bytes are the mapped ones; what matters is that the family stays IPv6.
                    ParseCase{"v4_mapped_is_v6", "::ffff:192.0.2.1", 10, "192.0.2.1", 128},
                    ParseCase{"v4_mapped_network_is_v6", "::ffff:192.0.2.0/120", 10, "192.0.2.0",
                              120}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadCase {
  const char* name;
  std::string text;
};

// Prints the name because some of these texts hold a NUL or a carriage return.
void PrintTo(const BadCase& c, std::ostream* os) {
  *os << c.name;
}

class ParseNetworkBadTest : public testing::TestWithParam<BadCase> {};

TEST_P(ParseNetworkBadTest, Fails) {
  const auto net = parseNetwork(GetParam().text);
  // The streamed part is evaluated only when the expectation fails, which is when net holds a
  // value to read.
  EXPECT_FALSE(net.has_value()) << "parsed as prefix " << net->prefixLen;
}

// 4294967304 is 2^32 + 8, which would pass as /8 if the length wrapped at 32 bits. The last text
// is given its length of 14 so that the NUL and what follows reach the parser; stopping at the NUL
// would accept it as an address.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseNetworkBadTest,
    testing::Values(BadCase{"empty", ""}, BadCase{"host_name", "example.com"},
                    BadCase{"leading_blank", " 192.0.2.1"}, BadCase{"trailing_blank", "192.0.2.1 "},
                    BadCase{"trailing_comment", "10.0.0.0/8 office"},
                    BadCase{"trailing_cr", "10.0.0.0/8\r"},
                    BadCase{"v4_length_too_big", "192.0.2.0/33"},
                    BadCase{"v6_length_too_big", "2001:db8::/129"},
                    BadCase{"length_overflow", "192.0.2.0/4294967304"},
                    BadCase{"empty_length", "192.0.2.0/"}, BadCase{"plus_sign", "192.0.2.0/+8"},
                    BadCase{"minus_sign", "192.0.2.0/-1"}, BadCase{"two_slashes", "192.0.2.0//8"},
                    BadCase{"second_length", "192.0.2.0/8/8"},
                    BadCase{"hex_length", "192.0.2.0/0x8"}, BadCase{"only_slash", "/8"},
                    BadCase{"three_parts", "192.0.2"}, BadCase{"octet_too_big", "192.0.2.256"},
                    BadCase{"zone", "fe80::1%eth0"}, BadCase{"brackets", "[2001:db8::1]"},
                    BadCase{"long_text", std::string(100, '1')},
                    BadCase{"nul_inside", std::string("192.0.2.1\0junk", 14)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseNetworkTest, ErrorNamesTheText) {
  const auto net = parseNetwork("example.com");
  ASSERT_FALSE(net.has_value());
  // Looks just for the quoted input, so the rest of the wording may change.
  EXPECT_NE(net.error().text().find("\"example.com\""), std::string::npos) << net.error().text();
}

}  // namespace
}  // namespace webgate::proxylist
