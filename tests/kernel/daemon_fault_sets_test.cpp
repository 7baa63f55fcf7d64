// webgated while the kernel sets under it are renamed, swapped, destroyed and taken out of
// their list:set, with clients asking all the time: answers follow what exists now (a set
// that is gone matches nobody; a swapped set's new contents are used), and list:set members
// come and go with the refresh. Runs as root inside a private network namespace made for
// this test binary.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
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
using Action = wire::Response_Action;

// The refresh of list:set members runs this often here (10 seconds by default), and a change
// must show within one period and a margin.
constexpr auto kRefreshPeriod = 2s;
constexpr auto kRefreshWait = kRefreshPeriod + 3s;

class SetChurnTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root inside a private network namespace";
    sh("ipset -exist restore <<'EOF'\n"
       "create x.black hash:net family inet\nadd x.black 198.51.100.0/24\n"
       "create x.m1 hash:net family inet\nadd x.m1 203.0.113.1\n"
       "create x.m2 hash:net family inet\nadd x.m2 203.0.113.2\n"
       "create x.m3 hash:net family inet\nadd x.m3 203.0.113.3\n"
       "create x.drop list:set\nadd x.drop x.m1\nadd x.drop x.m2\n"
       "EOF");
    daemon_ = std::make_unique<DaemonProcess>(dir_.path());
    daemon_->writeConfig(
        "ipset_workers_num = 4\n"
        "ipset_refresh_interval_ms = " +
        std::to_string(std::chrono::milliseconds(kRefreshPeriod).count()) +
        "\n"
        "whitelist_ipset = x.none\nblacklist_ipset = list://x.drop, x.black\n"
        "graylist_ipset = x.none\nsplash_ipset = x.none\n"
        "remote_proxy_ipset = x.none\nignorelist_ipset = x.none\n");
    daemon_->start(/*debug=*/false);
  }

  void TearDown() override {
    daemon_.reset();
    (void)shOk("ipset flush x.drop 2>/dev/null; ipset destroy 2>/dev/null");
  }

  std::optional<Action> actionFor(const std::string& ip) {
    const auto answer = ask(daemon_->socket(), requestFor(ip));
    if (!answer)
      return std::nullopt;
    return answer->Action;
  }

  // How long until `ip` gets `action`, asking every 100 ms; nothing if not within `limit`.
  std::optional<double> secondsUntil(const std::string& ip, Action action,
                                     std::chrono::milliseconds limit) {
    const auto begin = Clock::now();
    while (Clock::now() - begin < limit) {
      if (actionFor(ip) == action)
        return std::chrono::duration<double>(Clock::now() - begin).count();
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  TempDir dir_{"webgated-sets"};
  std::unique_ptr<DaemonProcess> daemon_;
};

struct Step {
  const char* name;
  std::string command;  // ipset commands run before the checks
  std::vector<std::pair<std::string, Action>> expect;
};

TEST_F(SetChurnTest, AnswersFollowRenamedSwappedAndDestroyedSets) {
  // Clients ask all the time; none of them may see garbage or wait past its deadline.
  std::atomic<bool> loading{true};
  std::atomic<int> answered{0}, bad{0};
  std::vector<std::jthread> load;
  for (int c = 0; c < 2; ++c) {
    load.emplace_back([&, c](std::stop_token stop) {
      const char* ips[] = {"198.51.100.8", "203.0.113.2", "192.0.2.50", "203.0.113.20"};
      for (int i = c; loading && !stop.stop_requested(); ++i) {
        const auto e = exchange(daemon_->socket(), requestFor(ips[i % 4]), 3s);
        (e.outcome == Outcome::Answered ? answered : bad)++;
      }
    });
  }

  // The daemon asks the kernel by set name for every request, so these take effect at once.
  const Step steps[] = {
      {"start",
       "true",
       {{"198.51.100.8", Action::DENY},
        {"203.0.113.1", Action::DENY},
        {"203.0.113.2", Action::DENY},
        {"192.0.2.50", Action::PASS}}},
      {"renamed_away",
       "ipset rename x.black x.black.old",
       {{"198.51.100.8", Action::PASS}, {"203.0.113.2", Action::DENY}}},
      {"renamed_back", "ipset rename x.black.old x.black", {{"198.51.100.8", Action::DENY}}},
      {"swapped",
       "ipset create x.next hash:net family inet && ipset add x.next 192.0.2.50 && "
       "ipset swap x.black x.next",
       {{"192.0.2.50", Action::DENY}, {"198.51.100.8", Action::PASS}}},
      {"destroyed",
       "ipset destroy x.black",
       {{"192.0.2.50", Action::PASS},
        {"198.51.100.8", Action::PASS},
        {"203.0.113.1", Action::DENY}}},
      {"recreated",
       "ipset create x.black hash:net family inet && ipset add x.black 198.51.100.0/24",
       {{"198.51.100.8", Action::DENY}}},
      {"member_swapped",
       "ipset create x.m2new hash:net family inet && "
       "ipset add x.m2new 203.0.113.20 && ipset swap x.m2 x.m2new",
       {{"203.0.113.20", Action::DENY}, {"203.0.113.2", Action::PASS}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    sh(step.command);
    for (const auto& [ip, action] : step.expect)
      EXPECT_EQ(actionFor(ip), std::optional(action)) << ip;
  }

  // A member taken out of the list:set stays matched until the refresh drops it. Meanwhile
  // another member is added and removed again and again, so that some refreshes find it in
  // the LIST reply and gone by its HEADER query.
  std::atomic<bool> churning{true};
  std::atomic<int> churns{0};
  std::jthread churn([&](std::stop_token stop) {
    while (churning && !stop.stop_requested()) {
      if (shOk("ipset -exist restore <<'EOF'\ncreate x.churn hash:net family inet\n"
               "add x.churn 203.0.113.99\nadd x.drop x.churn\nEOF") &&
          shOk("ipset del x.drop x.churn && ipset destroy x.churn"))
        ++churns;
    }
  });
  // Starts right after a refresh has picked up a new member, so that the next refresh is
  // most of a period away from the first check.
  sh("ipset create x.tick hash:net family inet && ipset add x.tick 203.0.113.50 && "
     "ipset add x.drop x.tick");
  ASSERT_TRUE(secondsUntil("203.0.113.50", Action::DENY, kRefreshWait)) << "no refresh seen";
  sh("ipset del x.drop x.m1");
  EXPECT_EQ(actionFor("203.0.113.1"), std::optional(Action::DENY)) << "until the refresh";
  const auto memberDropped = secondsUntil("203.0.113.1", Action::PASS, kRefreshWait);
  churning = false;
  churn.join();
  EXPECT_TRUE(memberDropped) << "deleted member still matched after the refresh";

  // A member added to the list is picked up by the next refresh.
  sh("ipset add x.drop x.m3");
  const auto memberAdded = secondsUntil("203.0.113.3", Action::DENY, kRefreshWait);
  EXPECT_TRUE(memberAdded) << "new member not matched after the refresh";
  EXPECT_EQ(actionFor("203.0.113.99"), std::optional(Action::PASS)) << "churned member is gone";

  // The whole list:set gone: its former members match nobody after the refresh, the static
  // set still works.
  sh("ipset flush x.drop && ipset destroy x.drop");
  const auto listDropped = secondsUntil("203.0.113.20", Action::PASS, kRefreshWait);
  EXPECT_TRUE(listDropped) << "members of a destroyed list:set still matched";
  EXPECT_EQ(actionFor("203.0.113.3"), std::optional(Action::PASS));
  EXPECT_EQ(actionFor("198.51.100.8"), std::optional(Action::DENY));

  loading = false;
  load.clear();
  std::printf(
      "FIGURES set changes while serving: 7 rename/swap/destroy steps, %d member churns; "
      "member dropped after %.1f s, member added after %.1f s, list dropped after %.1f s; "
      "load: %d answered, %d not answered\n",
      churns.load(), memberDropped.value_or(-1), memberAdded.value_or(-1), listDropped.value_or(-1),
      answered.load(), bad.load());
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(answered.load(), 0);
  EXPECT_TRUE(daemon_->running());
}

}  // namespace
}  // namespace webgate
