#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../support/log_capture.h"
#include "challenge/captcha_failover.h"

namespace webgate::challenge {
namespace {

using namespace std::chrono_literals;
using Clock = CaptchaFailover::Clock;

// One event at a time offset from the start, and whether the fallback serves right after it.
struct Step {
  enum Kind { Failure, Verdict, Look } kind;
  Clock::duration at;
  bool fallback;
};

struct SequenceCase {
  const char* name;
  std::vector<Step> steps;
  int switchesAway;  // "is failing" lines
  int switchesBack;  // "tried again" lines
};

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

class CaptchaFailoverTest : public testing::TestWithParam<SequenceCase> {};

TEST_P(CaptchaFailoverTest, Sequence) {
  const SequenceCase& c = GetParam();
  testing_support::LogCapture log;
  CaptchaFailover failover("recaptcha", "pow", 60s);
  const Clock::time_point t0 = Clock::now();
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    const auto now = t0 + step.at;
    if (step.kind == Step::Failure)
      failover.recordFailure(now);
    else if (step.kind == Step::Verdict)
      failover.recordVerdict();
    EXPECT_EQ(failover.fallbackActive(now), step.fallback) << "step " << i;
  }
  const std::string lines = log.text();
  EXPECT_EQ(count(lines, "captcha service recaptcha is failing: serving pow for 60 s"),
            c.switchesAway)
      << lines;
  EXPECT_EQ(count(lines, "captcha service recaptcha is tried again after the cool-down"),
            c.switchesBack)
      << lines;
}

constexpr auto F = Step::Failure;
constexpr auto V = Step::Verdict;
constexpr auto L = Step::Look;

INSTANTIATE_TEST_SUITE_P(
    Table, CaptchaFailoverTest,
    testing::Values(
        SequenceCase{"two_failures_are_not_a_run", {{F, 0s, false}, {F, 1s, false}}, 0, 0},
        SequenceCase{"three_in_a_row_switch",
                     {{F, 0s, false}, {F, 1s, false}, {F, 2s, true}, {L, 61s, true}},
                     1,
                     0},
        SequenceCase{
            "a_verdict_breaks_the_run",
            {{F, 0s, false}, {F, 1s, false}, {V, 2s, false}, {F, 3s, false}, {F, 4s, false}},
            0,
            0},
        SequenceCase{"back_after_the_cool_down",
                     {{F, 0s, false},
                      {F, 0s, false},
                      {F, 0s, true},
                      {L, 59s, true},
                      {L, 60s, false},
                      {L, 61s, false}},
                     1,
                     1},
        SequenceCase{"failures_during_the_cool_down_change_nothing",
                     {{F, 0s, false},
                      {F, 0s, false},
                      {F, 0s, true},
                      {F, 30s, true},
                      {F, 59s, true},
                      {L, 60s, false}},
                     1,
                     1},
        SequenceCase{"one_failure_on_probation_switches_again",
                     {{F, 0s, false},
                      {F, 0s, false},
                      {F, 0s, true},
                      {L, 60s, false},
                      {F, 61s, true},
                      {L, 120s, true},
                      {L, 121s, false}},
                     2,
                     2},
        SequenceCase{"a_verdict_on_probation_ends_it",
                     {{F, 0s, false},
                      {F, 0s, false},
                      {F, 0s, true},
                      {L, 60s, false},
                      {V, 61s, false},
                      {F, 62s, false},
                      {F, 63s, false},
                      {F, 64s, true}},
                     2,
                     1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace webgate::challenge
