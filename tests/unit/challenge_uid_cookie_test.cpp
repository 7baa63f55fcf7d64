#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../support/log_capture.h"
#include "base/logger.h"
#include "challenge/uid_cookie.h"
#include "config/config.h"

namespace webgate::challenge {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// 2023-11-14 22:13:20 UTC, a little into the second.
const system_clock::time_point kNow =
    system_clock::time_point(seconds(1700000000)) + std::chrono::milliseconds(250);

config::Config testConfig() {
  config::Config config;
  config.SplashCookieName = "gfsplashuid";
  config.SplashCookieValidTTL = 3600;
  config.SplashCookieAgeTTL = 2592000;
  config.SplashCookieTrustedKey = "TrustedKey0123456789";
  config.SplashCookieUntrustedKey = "UntrustedKey98765432";
  return config;
}

class UidCookieTest : public testing::Test {
 protected:
  // The debug lines of the checks.
  std::vector<std::string> debugLines() const { return log_.messages(base::Level::Debug); }

  const testing_support::LogCapture log_{base::Level::Debug};
};

TEST(UidHashTest, DigestOverConcatenation) {
  // sha1("192.0.2.1" "UA/1.0" "key" "1700000000")
  EXPECT_EQ(genUIDHash("192.0.2.1", "UA/1.0", "key", "1700000000"),
            "7528a832a84aa182796cb25ba7eed76a654bd0e9");
  // No separators: moving a byte between the fields gives the same digest.
  EXPECT_EQ(genUIDHash("192.0.2.1U", "A/1.0", "key", "1700000000"),
            genUIDHash("192.0.2.1", "UA/1.0", "key", "1700000000"));
}

struct RenderCase {
  const char* name;
  std::string domain;
  std::int64_t ageTTL;
  std::string cookieName;
  std::string expected;  // HASH is replaced by the expected digest
};

class UidCookieRenderTest : public testing::TestWithParam<RenderCase> {};

TEST_P(UidCookieRenderTest, Renders) {
  const RenderCase& c = GetParam();
  config::Config config = testConfig();
  config.SplashCookieAgeTTL = c.ageTTL;
  config.SplashCookieName = c.cookieName;
  std::string expected = c.expected;
  if (const auto at = expected.find("HASH"); at != std::string::npos) {
    expected.replace(
        at, 4, genUIDHash("192.0.2.1", "UA/1.0", config.SplashCookieTrustedKey, "1700003600"));
  }
  EXPECT_EQ(genUIDCookie(config, "192.0.2.1", "UA/1.0", c.domain, true, kNow), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UidCookieRenderTest,
    testing::Values(
        RenderCase{"host", "www.example.com", 2592000, "gfsplashuid",
                   "gfsplashuid=HASH.1700003600.1; Path=/; Domain=www.example.com; "
                   "Max-Age=2592000; HttpOnly; SameSite=Lax"},
        RenderCase{"leading_dot_dropped", ".example.com", 60, "gfsplashuid",
                   "gfsplashuid=HASH.1700003600.1; Path=/; Domain=example.com; Max-Age=60; "
                   "HttpOnly; SameSite=Lax"},
        RenderCase{"ipv4_domain", "192.0.2.7", 60, "gfsplashuid",
                   "gfsplashuid=HASH.1700003600.1; Path=/; Domain=192.0.2.7; Max-Age=60; "
                   "HttpOnly; SameSite=Lax"},
        RenderCase{"host_with_port_is_host_only", "example.com:8080", 60, "gfsplashuid",
                   "gfsplashuid=HASH.1700003600.1; Path=/; Max-Age=60; HttpOnly; SameSite=Lax"},
        RenderCase{"ipv6_literal_is_host_only", "[2001:db8::1]", 60, "gfsplashuid",
                   "gfsplashuid=HASH.1700003600.1; Path=/; Max-Age=60; HttpOnly; SameSite=Lax"},
        RenderCase{"empty_domain", "", 60, "gfsplashuid",
                   "gfsplashuid=HASH.1700003600.1; Path=/; Max-Age=60; HttpOnly; SameSite=Lax"},
        RenderCase{"age_zero_leaves_max_age_out", "example.com", 0, "gfsplashuid",
                   "gfsplashuid=HASH.1700003600.1; Path=/; Domain=example.com; HttpOnly; "
                   "SameSite=Lax"},
        RenderCase{"negative_age_is_max_age_0", "example.com", -5, "gfsplashuid",
                   "gfsplashuid=HASH.1700003600.1; Path=/; Domain=example.com; Max-Age=0; "
                   "HttpOnly; SameSite=Lax"},
        RenderCase{"token_punctuation_in_name", "", 0, "a!#$%&'*+-.^_`|~9",
                   "a!#$%&'*+-.^_`|~9=HASH.1700003600.1; Path=/; HttpOnly; SameSite=Lax"},
        RenderCase{"empty_name", "example.com", 60, "", ""},
        RenderCase{"blank_in_name", "example.com", 60, "gf uid", ""},
        RenderCase{"separator_in_name", "example.com", 60, "gf;uid", ""},
        RenderCase{"non_ascii_name", "example.com", 60, "gf\xc3\xa9", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UidCookieDomainTest, HostNameRules) {
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  std::string name255;  // 255 bytes: labels of 63 joined by dots, then the rest
  while (name255.size() + 64 <= 255)
    name255 += label63 + ".";
  name255 += std::string(255 - name255.size(), 'b');
  struct Case {
    std::string domain;
    bool valid;
  };
  for (const Case& c : {Case{"example.com", true},
                        Case{"a", true},
                        Case{"xn--p1ai", true},
                        Case{"a--b.example", true},
                        Case{"example.com.", true},
                        Case{".example.com", true},
                        Case{"3com.net", true},
                        Case{label63 + ".com", true},
                        Case{label64 + ".com", false},
                        Case{"com." + label64, false},
                        Case{name255, true},
                        Case{name255 + "b", false},
                        Case{"123.456", false},
                        Case{"-example.com", false},
                        Case{"example-.com", false},
                        Case{"a.-b.com", false},
                        Case{"a..b", false},
                        Case{"..a", false},
                        Case{"a_b.com", false},
                        Case{"ex ample.com", false},
                        Case{"caf\xc3\xa9.com", false},
                        Case{"10.0.0.1", true},
                        Case{"10.0.0.256", false},
                        Case{"::ffff:10.0.0.1", false},
                        Case{"2001:db8::1", false},
                        Case{"", false}}) {
    EXPECT_EQ(isValidCookieDomain(c.domain), c.valid) << c.domain;
  }
}

struct CheckCase {
  const char* name;
  std::string uid;      // TRUSTED / UNTRUSTED stand for digests over the check's ip and ua
  std::string logLine;  // the last debug line; empty for a valid cookie
  bool valid;
};

std::string fillDigests(std::string uid, const config::Config& config) {
  auto replace = [&uid](std::string_view marker, const std::string& with) {
    if (const auto at = uid.find(marker); at != std::string::npos) {
      uid.replace(at, marker.size(), with);
    }
  };
  // The digest always covers the expiry text as it stands in the cookie.
  const auto firstDot = uid.find('.', uid.find_first_not_of('.'));
  const auto secondDot = uid.find('.', firstDot + 1);
  const std::string expiry = uid.substr(firstDot + 1, secondDot - firstDot - 1);
  // UNTRUSTED first: its name holds the other markers' name.
  replace("UNTRUSTED", genUIDHash("192.0.2.1", "UA/1.0", config.SplashCookieUntrustedKey, expiry));
  std::string upper = genUIDHash("192.0.2.1", "UA/1.0", config.SplashCookieTrustedKey, expiry);
  for (char& ch : upper)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  replace("TRUSTEDUPPER", upper);
  replace("TRUSTED", genUIDHash("192.0.2.1", "UA/1.0", config.SplashCookieTrustedKey, expiry));
  return uid;
}

class UidCookieCheckTest : public UidCookieTest, public testing::WithParamInterface<CheckCase> {};

TEST_P(UidCookieCheckTest, Checks) {
  const CheckCase& c = GetParam();
  const config::Config config = testConfig();
  const std::string uid = fillDigests(c.uid, config);
  EXPECT_EQ(checkUIDCookie(config, uid, "192.0.2.1", "UA/1.0", kNow), c.valid) << uid;
  const std::vector<std::string> lines = debugLines();
  ASSERT_FALSE(lines.empty());
  if (c.logLine.empty()) {
    EXPECT_TRUE(lines.back().starts_with("checking uidCookie: ip=192.0.2.1 ua=UA/1.0 trusted="))
        << lines.back();
  } else {
    EXPECT_EQ(lines.back(), c.logLine);
  }
}

const std::string kHash40(40, 'a');

INSTANTIATE_TEST_SUITE_P(
    Cases, UidCookieCheckTest,
    testing::Values(
        CheckCase{"valid_trusted", "TRUSTED.1700003600.1", "", true},
        CheckCase{"valid_untrusted", "UNTRUSTED.1700003600.0", "", true},
        CheckCase{"upper_case_hex_accepted", "TRUSTEDUPPER.1700003600.1", "", true},
        CheckCase{"expiry_in_this_second_valid", "TRUSTED.1700000000.1", "", true},
        CheckCase{"empty_pieces_dropped", "..TRUSTED.1700003600.1..", "", true},
        CheckCase{"leading_plus_hashed_as_written", "TRUSTED.+1700003600.1", "", true},
        CheckCase{"leading_zero_hashed_as_written", "TRUSTED.01700003600.1", "", true},
        CheckCase{"empty", "", "bad UID format", false},
        CheckCase{"two_pieces", kHash40 + ".1700003600", "bad UID format", false},
        CheckCase{"four_pieces", kHash40 + ".1700003600.1.1", "bad UID format", false},
        CheckCase{"short_hash", std::string(39, 'a') + ".1700003600.1", "bad UID parts len", false},
        CheckCase{"long_key_type", kHash40 + ".1700003600.10", "bad UID parts len", false},
        CheckCase{"unknown_key_type", kHash40 + ".1700003600.2", "bad UID key type", false},
        CheckCase{"expired_second_ago", "TRUSTED.1699999999.1", "expired UID", false},
        CheckCase{"expiry_not_a_number", kHash40 + ".17000036OO.1", "expired UID", false},
        CheckCase{"expiry_out_of_range", kHash40 + ".99999999999999999999.1", "expired UID", false},
        CheckCase{"spec_example_three_pieces_expired", ".." + kHash40 + ".123.1..", "expired UID",
                  false},
        CheckCase{"untrusted_digest_as_trusted", "UNTRUSTED.1700003600.1", "", false},
        CheckCase{"trusted_digest_as_untrusted", "TRUSTED.1700003600.0", "", false},
        CheckCase{"wrong_digest", kHash40 + ".1700003600.1", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UidCookieTest, PlusSignChangesTheDigest) {
  const config::Config config = testConfig();
  const std::string digest =
      genUIDHash("192.0.2.1", "UA/1.0", config.SplashCookieTrustedKey, "1700003600");
  EXPECT_TRUE(checkUIDCookie(config, digest + ".1700003600.1", "192.0.2.1", "UA/1.0", kNow));
  EXPECT_FALSE(checkUIDCookie(config, digest + ".+1700003600.1", "192.0.2.1", "UA/1.0", kNow));
}

// The value of a Set-Cookie header: what stands between "=" and the first ";".
std::string cookieValue(const std::string& header) {
  const auto eq = header.find('=');
  return header.substr(eq + 1, header.find(';') - eq - 1);
}

TEST_F(UidCookieTest, IssuedCookieBindsAddressAgentAndTime) {
  const config::Config config = testConfig();
  const std::string header =
      genUIDCookie(config, "2001:db8::7", "Mozilla/5.0", "example.com", true, kNow);
  const std::string uid = cookieValue(header);
  EXPECT_TRUE(uid.ends_with(".1700003600.1")) << uid;
  EXPECT_TRUE(checkUIDCookie(config, uid, "2001:db8::7", "Mozilla/5.0", kNow));
  EXPECT_TRUE(checkUIDCookie(config, uid, "2001:db8::7", "Mozilla/5.0", kNow + seconds(3600)));
  EXPECT_FALSE(checkUIDCookie(config, uid, "2001:db8::7", "Mozilla/5.0", kNow + seconds(3601)));
  EXPECT_FALSE(checkUIDCookie(config, uid, "2001:db8::8", "Mozilla/5.0", kNow));
  EXPECT_FALSE(checkUIDCookie(config, uid, "2001:db8::7", "Mozilla/5.1", kNow));

  config::Config rotated = config;
  rotated.SplashCookieTrustedKey = "AnotherKey0123456789";
  EXPECT_FALSE(checkUIDCookie(rotated, uid, "2001:db8::7", "Mozilla/5.0", kNow));

  const auto lines = debugLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(
      lines.front().starts_with("generatig uidCookie: ip=2001:db8::7 ua=Mozilla/5.0 "
                                "trusted=1 exp=1700003600 hash="))
      << lines.front();
}

TEST_F(UidCookieTest, UntrustedIssueUsesSecondKey) {
  const config::Config config = testConfig();
  const std::string uid = cookieValue(genUIDCookie(config, "192.0.2.1", "UA", "", false, kNow));
  EXPECT_TRUE(uid.ends_with(".0")) << uid;
  EXPECT_TRUE(checkUIDCookie(config, uid, "192.0.2.1", "UA", kNow));
}

TEST_F(UidCookieTest, ZeroValidityLastsUntilTheSecondEnds) {
  config::Config config = testConfig();
  config.SplashCookieValidTTL = 0;
  const std::string uid = cookieValue(genUIDCookie(config, "192.0.2.1", "UA", "", true, kNow));
  const auto secondStart = std::chrono::floor<seconds>(kNow);
  EXPECT_TRUE(checkUIDCookie(config, uid, "192.0.2.1", "UA", kNow));
  EXPECT_TRUE(checkUIDCookie(config, uid, "192.0.2.1", "UA",
                             secondStart + seconds(1) - std::chrono::nanoseconds(1)));
  EXPECT_FALSE(checkUIDCookie(config, uid, "192.0.2.1", "UA", secondStart + seconds(1)));
}

}  // namespace
}  // namespace webgate::challenge
