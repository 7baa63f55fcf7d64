// webgated under a storm of SIGHUP (full restart) and SIGWINCH (list files reloaded) while
// clients keep asking: every connection ends in an answer or a clean close, never in
// garbage or a hang; the daemon survives every round and its memory does not grow from
// round to round. Runs as root inside a private network namespace made for this test binary.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/daemon_runner.h"
#include "wire/message.h"

namespace webgate {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using Clock = std::chrono::steady_clock;

constexpr auto kRequestTimeout = 1000ms;

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

class SignalStormTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root inside a private network namespace";
    sh("ipset -exist restore <<'EOF'\n"
       "create s.black hash:net family inet\nadd s.black 198.51.100.0/24\n"
       "create s.member hash:net family inet\nadd s.member 203.0.113.0/24\n"
       "create s.drop list:set\nadd s.drop s.member\n"
       "EOF");
  }
};

// What the load generator saw, by outcome.
struct Tally {
  std::mutex mutex;
  std::map<Outcome, int> outcomes;
  int wrongAction = 0;
  int notFound = 0;
  std::vector<std::string> samples;  // a few bad exchanges, for the failure message

  void add(const Exchange& e, wire::Response_Action expected) {
    const std::lock_guard lock(mutex);
    ++outcomes[e.outcome];
    // A request still waiting for an ipset socket when a cycle stops is answered NOTFOUND.
    if (e.outcome == Outcome::Answered && e.response->Action == wire::Response_Action::NOTFOUND) {
      ++notFound;
    } else if (e.outcome == Outcome::Answered && e.response->Action != expected) {
      ++wrongAction;
      if (samples.size() < 5)
        samples.push_back(e.response->Ip + " got " +
                          wire::Response_Action_Name(e.response->Action));
    }
    if ((e.outcome == Outcome::Garbage || e.outcome == Outcome::Hung) && samples.size() < 5)
      samples.push_back(outcomeName(e.outcome));
  }
};

TEST_F(SignalStormTest, EveryConnectionEndsCleanlyAndTheDaemonSurvives) {
  TempDir dir("webgated-signals");
  std::filesystem::create_directories(dir.path() / "proxies");
  std::ofstream(dir.path() / "domains.conf") << "storm.example\n";
  std::ofstream(dir.path() / "custom.conf") << "198.18.0.0/15 lab\n";
  std::ofstream(dir.path() / "proxies" / "description.json")
      << R"({"items":[{"name":"cdn.txt","groups":["proxy"]}]})";
  std::ofstream(dir.path() / "proxies" / "cdn.txt") << "203.0.113.0/24\n";
  DaemonProcess daemon(dir.path());
  daemon.writeConfig("request_timeout_ms = " + std::to_string(kRequestTimeout.count()) +
                     "\nipset_workers_num = 4\n"
                     "whitelist_ipset = s.none\nblacklist_ipset = list://s.drop, s.black\n"
                     "graylist_ipset = s.none\nsplash_ipset = s.none\n"
                     "remote_proxy_ipset = s.none\nignorelist_ipset = s.none\n"
                     "[headers]\nX-Forwarded-For = custom\n");
  daemon.start(/*debug=*/false);

  // The decisions the clients check, each needing a different part of the rebuilt daemon.
  struct Ask {
    std::string ip;
    std::string url;
    wire::Response_Action action;
  };
  const std::vector<Ask> asks = {
      {"198.51.100.8", "/", wire::Response_Action::DENY},                   // static set
      {"203.0.113.5", "/", wire::Response_Action::DENY},                    // list:set member
      {"192.0.2.1", "http://storm.example/", wire::Response_Action::PASS},  // domains file
      {"192.0.2.1", "/", wire::Response_Action::PASS},
  };
  auto checkServing = [&] {
    for (const auto& a : asks) {
      auto request = requestFor(a.ip);
      request.Url = a.url;
      const auto answer = ask(daemon.socket(), request);
      ASSERT_TRUE(answer) << a.ip;
      EXPECT_EQ(answer->Action, a.action) << a.ip << " " << a.url;
    }
  };
  checkServing();

  Tally tally;
  std::atomic<bool> loading{true};
  std::vector<std::jthread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c](std::stop_token stop) {
      // The stop token ends the loop when a fatal assertion leaves the test early.
      for (std::size_t i = static_cast<std::size_t>(c); loading && !stop.stop_requested(); ++i) {
        const Ask& a = asks[i % asks.size()];
        auto request = requestFor(a.ip);
        request.Url = a.url;
        const auto e = exchange(daemon.socket(), request, kRequestTimeout + 3s);
        tally.add(e, a.action);
        if (e.outcome == Outcome::Refused)
          std::this_thread::sleep_for(5ms);  // between two cycles: no socket to connect to
      }
    });
  }

  const int rounds = 3;
  const auto storm = 3s;
  int hupSent = 0;
  int winchSent = 0;
  std::vector<long> rss;
  for (int round = 0; round < rounds && !HasFatalFailure(); ++round) {
    const auto end = Clock::now() + storm;
    for (int i = 0; Clock::now() < end; ++i) {
      if (i % 2 == 0) {
        daemon.signal(SIGHUP);
        ++hupSent;
      } else {
        daemon.signal(SIGWINCH);
        ++winchSent;
      }
      std::this_thread::sleep_for(200ms);
      ASSERT_TRUE(daemon.running()) << "daemon ended in round " << round << "; log tail:\n"
                                    << readFile(daemon.log()).substr(0, 4000);
    }
    // The last SIGHUP restarts it after a 2-second pause; one pending signal may make one more
    // cycle. Wait until a full cycle is up and answering.
    std::this_thread::sleep_for(2500ms);
    daemon.waitForSocket(10s);
    std::this_thread::sleep_for(2500ms);
    daemon.waitForSocket(10s);
    checkServing();
    rss.push_back(daemon.rssKb());
  }
  loading = false;
  clients.clear();

  const std::string log = readFile(daemon.log());
  std::printf(
      "FIGURES rounds %d of %lld s; signals sent SIGHUP %d SIGWINCH %d; logged SIGHUP %zu "
      "SIGWINCH %zu; daemon starts %zu\n"
      "FIGURES exchanges: answered %d, clean close %d, refused between cycles %d, garbage %d, "
      "hung %d, NOTFOUND while stopping %d, wrong answers %d\n",
      rounds, static_cast<long long>(storm.count()), hupSent, winchSent,
      countOf(log, "SIGHUP Received, reload config"),
      countOf(log, "SIGWINCH Received, reload config"),
      countOf(log, "sentry error reporting disabled."), tally.outcomes[Outcome::Answered],
      tally.outcomes[Outcome::CleanClose], tally.outcomes[Outcome::Refused],
      tally.outcomes[Outcome::Garbage], tally.outcomes[Outcome::Hung], tally.notFound,
      tally.wrongAction);
  std::printf("FIGURES RSS after each round:");
  for (const long kb : rss)
    std::printf(" %ld kB", kb);
  std::printf("\n");

  EXPECT_EQ(tally.outcomes[Outcome::Garbage], 0);
  EXPECT_EQ(tally.outcomes[Outcome::Hung], 0);
  EXPECT_EQ(tally.wrongAction, 0);
  for (const auto& sample : tally.samples)
    ADD_FAILURE() << "bad exchange: " << sample;
  EXPECT_GT(tally.outcomes[Outcome::Answered], 0) << "the storm left no time to serve";
  EXPECT_GE(countOf(log, "SIGHUP Received, reload config"), static_cast<std::size_t>(rounds));
  EXPECT_GE(countOf(log, "SIGWINCH Received, reload config"), 1u);
  EXPECT_EQ(countOf(log, "level=fatal"), 0u) << log.substr(0, 4000);
  // Sanitizer builds hold freed memory on purpose (ASan's quarantine, TSan's shadow); the
  // bound is for real builds. The daemon under test is built with the same flags.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool kSanitized = true;
#else
  constexpr bool kSanitized = false;
#endif
  if (!kSanitized && faultScale() == 1.0 && rss.size() == static_cast<std::size_t>(rounds)) {
    EXPECT_LE(rss.back(), rss.front() + 8 * 1024) << "memory grows from round to round";
  }

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(10s), std::optional<int>(0)) << "no clean exit after the storm";
}

}  // namespace
}  // namespace webgate
