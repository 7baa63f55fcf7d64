#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "metrics/metrics.h"

namespace webgate::metrics {
namespace {

std::string_view actionName(int action) {
  static const char* kNames[] = {"PASS",
                                 "SPLASH",
                                 "DENY",
                                 "SPLASH_PASS",
                                 "NOTFOUND",
                                 "BADREQ",
                                 "CAPTCHA_BADATYPES",
                                 "CAPTCHA",
                                 "CAPTCHA_PASS",
                                 "COUNTRY_BLACK_DENY"};
  return kNames[action];
}

// Sample name with labels -> value, from the text exposition; comment lines are checked for
// their form.
std::map<std::string, std::string> parse(const std::string& text) {
  std::map<std::string, std::string> samples;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE "))
      continue;
    EXPECT_FALSE(line.empty() || line.starts_with('#')) << line;
    const auto space = line.rfind(' ');
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

TEST(MetricsTest, ExpositionCarriesEveryCountWithItsLabels) {
  Metrics m;
  m.request(2, 0);
  m.request(2, 0);
  m.request(0, 1);
  m.request(12, 0);  // no such action: ignored rather than out of bounds
  m.hit(ListHit::Black);
  m.ipsetTests.inc(12);
  m.ipsetError(IpsetError::Timeout);
  m.splash(SplashEvent::NotFound);
  m.captcha(CaptchaResult::Refused, std::chrono::milliseconds(30));
  m.captcha(CaptchaResult::Busy, std::chrono::seconds(9));  // no exchange: not timed
  m.decisionSeconds.observe(std::chrono::microseconds(80));
  m.decisionSeconds.observe(std::chrono::seconds(3));
  m.reload(Reload::Lists);

  const auto s =
      parse(exposition(m, {.openConnections = 7, .countrySets = 3}, &actionName, "1.2.3"));
  EXPECT_EQ(s.at("webgated_requests_total{action=\"DENY\",status=\"OK\"}"), "2");
  EXPECT_EQ(s.at("webgated_requests_total{action=\"PASS\",status=\"FAIL\"}"), "1");
  EXPECT_EQ(s.at("webgated_requests_total{action=\"PASS\",status=\"OK\"}"), "0");
  EXPECT_EQ(s.at("webgated_list_hits_total{list=\"black\"}"), "1");
  EXPECT_EQ(s.at("webgated_list_hits_total{list=\"whitelisted_domain\"}"), "0");
  EXPECT_EQ(s.at("webgated_ipset_tests_total"), "12");
  EXPECT_EQ(s.at("webgated_ipset_errors_total{kind=\"timeout\"}"), "1");
  EXPECT_EQ(s.at("webgated_splash_challenges_total{result=\"not_found\"}"), "1");
  EXPECT_EQ(s.at("webgated_captcha_verifications_total{result=\"refused\"}"), "1");
  EXPECT_EQ(s.at("webgated_captcha_verifications_total{result=\"busy\"}"), "1");
  EXPECT_EQ(s.at("webgated_captcha_verification_duration_seconds_count"), "1");
  EXPECT_EQ(s.at("webgated_decision_duration_seconds_bucket{le=\"0.0001\"}"), "1");
  EXPECT_EQ(s.at("webgated_decision_duration_seconds_bucket{le=\"2.5\"}"), "1");
  EXPECT_EQ(s.at("webgated_decision_duration_seconds_bucket{le=\"+Inf\"}"), "2");
  EXPECT_EQ(s.at("webgated_decision_duration_seconds_count"), "2");
  EXPECT_EQ(s.at("webgated_open_connections"), "7");
  EXPECT_EQ(s.at("webgated_country_sets"), "3");
  EXPECT_EQ(s.at("webgated_reloads_total{kind=\"lists\"}"), "1");
  EXPECT_EQ(s.at("webgated_build_info{version=\"1.2.3\"}"), "1");
}

TEST(MetricsTest, HistogramBucketsAreCumulativeAtTheirBounds) {
  Histogram h;
  for (const auto took : {std::chrono::nanoseconds(100'000), std::chrono::nanoseconds(100'001),
                          std::chrono::nanoseconds(1'000'000), std::chrono::nanoseconds(0)}) {
    h.observe(took);
  }
  const auto snap = h.snapshot();
  EXPECT_EQ(snap.cumulative[0], 2u);  // 0 and exactly 0.0001 s: "le" includes the bound
  EXPECT_EQ(snap.cumulative[1], 3u);
  EXPECT_EQ(snap.cumulative[3], 4u);  // 0.001 s
  EXPECT_EQ(snap.count, 4u);
  EXPECT_NEAR(snap.sumSeconds, 0.001200001, 1e-12);
}

}  // namespace
}  // namespace webgate::metrics
