// webgated verifying captcha answers against a service that hangs, resets the connection,
// answers bytes that are not HTTP, or answers a body that is not JSON, while other clients
// send ordinary requests: those are still answered promptly, and every captcha answer ends
// in CAPTCHA_PASS (the verification fails open) or, while every verification slot waits on
// the service, in the captcha page again; none hangs. Runs as root inside a
// private network namespace made for this test binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/daemon_runner.h"
#include "../support/faulty_verifier.h"
#include "../support/pow_solver.h"
#include "wire/message.h"

namespace webgate {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using Clock = std::chrono::steady_clock;
using Action = wire::Response_Action;

constexpr int kWorkers = 4;
constexpr auto kRequestTimeout = 2000ms;
// More captcha answers in flight than the daemon decides at once.
constexpr int kCaptchaClients = 2 * kWorkers;

struct FaultCase {
  const char* name;
  VerifierFault fault;
  std::string logged;  // the daemon's line for the failed verification

  friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
};

class CaptchaFaultTest : public testing::TestWithParam<FaultCase> {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root inside a private network namespace";
    makeSets();
  }

 public:
  static void makeSets() {
    sh("ipset -exist restore <<'EOF'\n"
       "create c.gray hash:net family inet\nadd c.gray 192.0.2.0/25\n"
       "create c.black hash:net family inet\nadd c.black 198.51.100.0/24\n"
       "EOF");
  }
};

TEST_P(CaptchaFaultTest, OtherClientsAreAnsweredPromptly) {
  const FaultCase& c = GetParam();
  FaultyVerifier verifier(c.fault);
  TempDir dir("webgated-captcha");
  DaemonProcess daemon(dir.path());
  daemon.writeConfig("ipset_workers_num = " + std::to_string(kWorkers) +
                     "\nrequest_timeout_ms = " + std::to_string(kRequestTimeout.count()) +
                     "\ncaptcha_server = " + verifier.url() +
                     "\nwhitelist_ipset = c.none\nblacklist_ipset = c.black\n"
                     "graylist_ipset = c.gray\nsplash_ipset = c.none\n"
                     "remote_proxy_ipset = c.none\nignorelist_ipset = c.none\n");
  daemon.start(/*debug=*/false);

  std::atomic<bool> verifying{true};
  std::mutex mutex;
  std::map<std::string, int> captchaOutcomes;  // outcome or action name -> count
  std::vector<std::jthread> captchaClients;
  for (int i = 0; i < kCaptchaClients; ++i) {
    captchaClients.emplace_back([&, i](std::stop_token stop) {
      auto request = requestFor("192.0.2." + std::to_string(10 + i));
      request.Url = "/captchacheck";
      request.Captcha = "03AFcWeA-answer";
      request.Header.push_back({"Accept", "text/html"});
      while (verifying && !stop.stop_requested()) {
        // The daemon gives up on the service after 10 seconds; the answer comes after that.
        const auto e = exchange(daemon.socket(), request, 20s);
        const std::lock_guard lock(mutex);
        ++captchaOutcomes[e.outcome == Outcome::Answered
                              ? wire::Response_Action_Name(e.response->Action)
                              : outcomeName(e.outcome)];
      }
    });
  }
  std::this_thread::sleep_for(300ms);  // the verifications are under way

  // Idle clients opened now must still be dropped at request_timeout_ms.
  const auto idleOpened = Clock::now();
  std::vector<pollfd> idle;
  for (int i = 0; i < 20; ++i) {
    const int fd = connectTo(daemon.socket());
    ASSERT_GE(fd, 0);
    idle.push_back({fd, POLLIN, 0});
  }
  std::vector<std::optional<Clock::duration>> idleClosed(idle.size());
  std::jthread idleWatch([&](std::stop_token stop) {
    std::size_t open = idle.size();
    while (open > 0 && !stop.stop_requested()) {
      if (::poll(idle.data(), idle.size(), 20) <= 0)
        continue;
      for (std::size_t i = 0; i < idle.size(); ++i) {
        if (idle[i].fd < 0 || idle[i].revents == 0)
          continue;
        char byte;
        if (::read(idle[i].fd, &byte, 1) <= 0) {
          idleClosed[i] = Clock::now() - idleOpened;
          ::close(idle[i].fd);
          idle[i].fd = -1;  // poll skips it from now on
          --open;
        }
      }
    }
  });

  std::vector<Clock::duration> latencies;
  int wrong = 0;
  const auto end = Clock::now() + 3s;
  for (int i = 0; Clock::now() < end; ++i) {
    const bool black = i % 2 == 0;
    const auto e =
        exchange(daemon.socket(), requestFor(black ? "198.51.100.8" : "192.0.2.200"), 15s);
    latencies.push_back(e.latency);
    if (e.outcome != Outcome::Answered ||
        e.response->Action != (black ? Action::DENY : Action::PASS))
      ++wrong;
  }
  verifying = false;
  captchaClients.clear();
  idleWatch = {};  // stops and joins the watcher
  int idleLate = 0;
  double idleLastMs = 0;
  for (std::size_t i = 0; i < idle.size(); ++i) {
    if (idle[i].fd >= 0)
      ::close(idle[i].fd);
    const double ms =
        idleClosed[i] ? std::chrono::duration<double, std::milli>(*idleClosed[i]).count() : 1e9;
    idleLastMs = std::max(idleLastMs, ms);
    if (ms > static_cast<double>((kRequestTimeout + 1s).count()))
      ++idleLate;
  }

  std::string captchaText;
  for (const auto& [name, count] : captchaOutcomes)
    captchaText += " " + name + " " + std::to_string(count);
  std::printf(
      "FIGURES verifier %s: %d verification requests; captcha answers:%s; other clients: %zu "
      "requests, %d wrong or missing, latency p50 %.2f ms p99 %.2f ms max %.2f ms; idle "
      "clients closed late or never %d of %zu (last %.0f ms, deadline %lld ms)\n",
      c.name, verifier.requests(), captchaText.c_str(), latencies.size(), wrong,
      percentileMs(latencies, 50), percentileMs(latencies, 99), percentileMs(latencies, 100),
      idleLate, idle.size(), idleLastMs, static_cast<long long>(kRequestTimeout.count()));

  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(idleLate, 0) << "idle clients outlived request_timeout_ms";
  EXPECT_GE(latencies.size(), 10u) << "the other clients were held up";
  EXPECT_LT(percentileMs(latencies, 99), 500.0) << "the other clients were held up";
  EXPECT_GT(verifier.requests(), 0);
  // Failing open: a verified answer passes; one that found every slot busy gets the page
  // again; none hangs or is dropped.
  for (const auto& [name, count] : captchaOutcomes)
    EXPECT_THAT(name, testing::AnyOf("CAPTCHA_PASS", "CAPTCHA")) << count << " times";
  EXPECT_GT(captchaOutcomes["CAPTCHA_PASS"], 0);
  EXPECT_NE(readFile(daemon.log()).find(c.logged), std::string::npos) << readFile(daemon.log());
  EXPECT_TRUE(daemon.running());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CaptchaFaultTest,
    testing::Values(FaultCase{"hang", VerifierFault::Hang, "msg=\"captcha check failed: "},
                    FaultCase{"reset", VerifierFault::Reset, "msg=\"captcha check failed: "},
                    FaultCase{"not_http", VerifierFault::NotHttp, "msg=\"captcha check failed: "},
                    FaultCase{"not_json", VerifierFault::NotJson,
                              "msg=\"captcha check failed due to malformed json: "}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// With captcha_failover = pow, a service that hangs: after a run of time-outs the next
// clients get the proof of work, whose answers pass without the service and whose answers
// for the service are not sent to it; once the service answers again, it is back after the
// cool-down. Each switch is logged once.
TEST(CaptchaFailoverTest, HangingServiceGivesWayToTheProofOfWork) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root inside a private network namespace";
  CaptchaFaultTest::makeSets();
  FaultyVerifier verifier(VerifierFault::Hang);
  TempDir dir("webgated-failover");
  DaemonProcess daemon(dir.path());
  daemon.writeConfig(
      "ipset_workers_num = 4\nrequest_timeout_ms = 5000\ncaptcha_server = " + verifier.url() +
      "\ncaptcha_verify_timeout_ms = 300\ncaptcha_failover = pow\n"
      "captcha_failover_cooldown = 2\npow_difficulty = 8\n"
      "whitelist_ipset = c.none\nblacklist_ipset = c.black\n"
      "graylist_ipset = c.gray\nsplash_ipset = c.none\n"
      "remote_proxy_ipset = c.none\nignorelist_ipset = c.none\n");
  daemon.start(/*debug=*/false);

  auto visit = [&](const std::string& ip) {
    auto request = requestFor(ip);
    request.Header = {{"Accept", "text/html"}};
    return ask(daemon.socket(), request);
  };
  auto answerWith = [&](const std::string& ip, const std::string& captcha) {
    auto request = requestFor(ip);
    request.Header = {{"Accept", "text/html"}};
    request.Url = "/captchacheck";
    request.Captcha = captcha;
    return ask(daemon.socket(), request);
  };
  auto challengeOf = [](const wire::Response& page) {
    const std::string& html = page.Captchapage;
    const auto at = html.find("data-challenge=\"");
    return at == std::string::npos ? std::string()
                                   : html.substr(at + 16, html.find('"', at + 16) - at - 16);
  };

  auto page = visit("192.0.2.20");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Action, Action::CAPTCHA);
  EXPECT_NE(page->Captchapage.find("google.com/recaptcha"), std::string::npos);

  for (int i = 0; i < 3; ++i) {
    const auto answer = answerWith("192.0.2." + std::to_string(21 + i), "03AFcWeA-token");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Action, Action::CAPTCHA_PASS) << "the verification fails open";
  }
  const auto switched = Clock::now();
  EXPECT_EQ(verifier.requests(), 3);

  page = visit("192.0.2.24");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Action, Action::CAPTCHA);
  const std::string challenge = challengeOf(*page);
  ASSERT_FALSE(challenge.empty()) << "no proof of work after the time-outs";
  EXPECT_EQ(page->Captchapage.find("google.com/recaptcha"), std::string::npos);

  auto held = answerWith("192.0.2.25", "03AFcWeA-token");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Action, Action::CAPTCHA) << "an answer for the service gets the page";
  EXPECT_FALSE(challengeOf(*held).empty());
  EXPECT_EQ(verifier.requests(), 3) << "the service was asked during its cool-down";

  const auto solved = solvePow(challenge, challengeBits(challenge));
  ASSERT_TRUE(solved);
  auto passed = answerWith("192.0.2.24", *solved);
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->Action, Action::CAPTCHA_PASS);
  page = visit("192.0.2.24");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Action, Action::PASS) << "the proof of work's pass is remembered";

  verifier.setFault(VerifierFault::None);
  std::optional<Clock::duration> back;
  while (!back && Clock::now() < switched + 10s) {
    page = visit("192.0.2.26");
    ASSERT_TRUE(page);
    if (challengeOf(*page).empty())
      back = Clock::now() - switched;
    else
      std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(back) << "the service never came back";
  EXPECT_GE(*back, 1500ms) << "back before the cool-down";
  EXPECT_NE(page->Captchapage.find("google.com/recaptcha"), std::string::npos);

  passed = answerWith("192.0.2.27", "03AFcWeA-token");
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->Action, Action::CAPTCHA_PASS);
  EXPECT_EQ(verifier.requests(), 4);
  page = visit("192.0.2.27");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Action, Action::PASS) << "the service's pass is remembered again";

  const std::string log = readFile(daemon.log());
  auto count = [&log](const std::string& what) {
    int n = 0;
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count("captcha service recaptcha is failing: serving pow for 2 s"), 1) << log;
  EXPECT_EQ(count("captcha service recaptcha is tried again after the cool-down"), 1) << log;
}

}  // namespace
}  // namespace webgate
