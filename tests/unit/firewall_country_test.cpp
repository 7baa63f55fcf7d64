#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <semaphore>
#include <thread>

#include "firewall/country_sets.h"

namespace webgate::firewall {
namespace {

using base::IPSetProto;
using std::chrono::seconds;
using std::chrono::steady_clock;

// A family's answer from one reader: the verdicts, or a failure.
struct Answer {
  bool ok;
  SetVerdicts verdicts;
};
const Answer kFails{false, {}};

struct PullCase {
  const char* name;
  Answer ipt4, nft4, ipt6, nft6;
  bool blocking;
  std::vector<IPSetProto> expected;
  std::vector<std::string> calls;  // reader:family, in order
};

void PrintTo(const PullCase& c, std::ostream* out) {
  *out << c.name;
}

class PullTest : public testing::TestWithParam<PullCase> {};

TEST_P(PullTest, ChoosesReaderPerFamilyAndFiltersVerdicts) {
  const PullCase& c = GetParam();
  std::vector<std::string> calls;
  auto reader = [&](const char* name, const Answer& v4, const Answer& v6) -> FirewallReader {
    return [&, name](std::string_view table, bool ipv6) -> base::Result<SetVerdicts> {
      EXPECT_EQ(table, "filter");
      calls.push_back(std::string(name) + (ipv6 ? ":6" : ":4"));
      const Answer& a = ipv6 ? v6 : v4;
      if (!a.ok)
        return base::fail("no table");
      return a.verdicts;
    };
  };
  const FirewallReaders readers{reader("ipt", c.ipt4, c.ipt6), reader("nft", c.nft4, c.nft6)};
  EXPECT_EQ(pullCountriesIpSets("filter", c.blocking, readers), c.expected);
  EXPECT_EQ(calls, c.calls);
}

const SetVerdicts kMixed = {
    {"a.country-aa", "DROP"},   {"b.country-bb", "REJECT"},  {"c.country-cc", "drop"},
    {"d.country-dd", "Reject"}, {"e.country-ee", "UNKNOWN"}, {"f.country-ff", "RETURN"},
    {"g.country-gg", "user"},   {"h.country-hh", ""},        {"i.country-ii", "ACCEPT"}};

const PullCase kPullCases[] = {
    PullCase{"drop_and_reject_exactly",
             {true, kMixed},
             kFails,
             {true, {{"v6.country-aa", "REJECT"}}},
             kFails,
             true,
             {{"a.country-aa", 2}, {"b.country-bb", 2}, {"v6.country-aa", 10}},
             {"ipt:4", "ipt:6"}},
    PullCase{"without_blocking_the_other_sets",
             {true, kMixed},
             kFails,
             {true, {{"v6.country-aa", "REJECT"}, {"v6.country-bb", "LOG"}}},
             kFails,
             false,
             {{"c.country-cc", 2},
              {"d.country-dd", 2},
              {"e.country-ee", 2},
              {"f.country-ff", 2},
              {"g.country-gg", 2},
              {"h.country-hh", 2},
              {"i.country-ii", 2},
              {"v6.country-bb", 10}},
             {"ipt:4", "ipt:6"}},
    PullCase{"ipv6_from_nftables_ipv4_from_iptables",
             {true, {{"a.country-aa", "DROP"}}},
             {true, {{"nft4.country-aa", "DROP"}}},
             kFails,
             {true, {{"b.country-bb", "DROP"}}},
             true,
             {{"a.country-aa", 2}, {"b.country-bb", 10}},
             {"ipt:4", "ipt:6", "nft:6"}},
    PullCase{"ipv4_from_nftables",
             kFails,
             {true, {{"a.country-aa", "DROP"}}},
             {true, {}},
             {true, {{"nft6.country-aa", "DROP"}}},
             true,
             {{"a.country-aa", 2}},
             {"ipt:4", "nft:4", "ipt:6"}},
    PullCase{"both_readers_fail",
             kFails,
             kFails,
             kFails,
             kFails,
             true,
             {},
             {"ipt:4", "nft:4", "ipt:6", "nft:6"}}};

INSTANTIATE_TEST_SUITE_P(Cases, PullTest, testing::ValuesIn(kPullCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A clock the test moves, and a puller that counts its reads and numbers its lists.
struct FakeFirewall {
  steady_clock::time_point now{};
  int reads = 0;

  MonotonicClock clock() {
    return [this] { return now; };
  }
  CountryPuller puller() {
    return [this] {
      ++reads;
      return std::vector<IPSetProto>{{"read" + std::to_string(reads) + ".country-xx", 2}};
    };
  }
};

TEST(CountrySetsTest, ReadsWhenTheCacheIsOlderThanTheInterval) {
  struct Step {
    std::chrono::nanoseconds at;  // since the start
    int readsAfter;
  };
  struct Case {
    const char* name;
    seconds interval;
    std::vector<Step> steps;
  };
  using std::chrono::nanoseconds;
  const Case cases[] = {
      {"ninety_seconds",
       seconds(90),
       {{seconds(0), 1},
        {seconds(50), 1},
        {seconds(90), 1},
        {seconds(95), 2},
        {seconds(185), 2},
        {seconds(186), 3}}},
      {"zero_reads_on_every_later_instant",
       seconds(0),
       {{seconds(0), 1}, {nanoseconds(1), 2}, {nanoseconds(1), 2}, {nanoseconds(2), 3}}},
      {"negative_reads_every_time",
       seconds(-5),
       {{seconds(0), 1}, {seconds(0), 2}, {seconds(0), 3}}},
      {"interval_beyond_the_clock_range",
       seconds::max(),
       {{seconds(0), 1}, {std::chrono::hours(24 * 365 * 200), 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFirewall fw;
    CountrySets sets(c.interval, fw.puller(), fw.clock());
    const auto start = fw.now;
    for (const Step& step : c.steps) {
      fw.now = start + step.at;
      auto list = sets.Get();
      ASSERT_TRUE(list);
      EXPECT_EQ(fw.reads, step.readsAfter) << "at " << step.at.count() << "ns";
      EXPECT_EQ(*list,
                (std::vector<IPSetProto>{{"read" + std::to_string(fw.reads) + ".country-xx", 2}}));
    }
  }
}

TEST(CountrySetsTest, EveryAskerGetsTheSameUnchangedList) {
  FakeFirewall fw;
  CountrySets sets(seconds(90), fw.puller(), fw.clock());
  const auto first = sets.Get();
  EXPECT_EQ(sets.Get(), first);  // the same list object, not a copy
  fw.now += seconds(91);
  const auto second = sets.Get();
  EXPECT_NE(second, first);
  EXPECT_EQ(first->at(0).Name, "read1.country-xx");  // a new read leaves the old list alone
  EXPECT_EQ(second->at(0).Name, "read2.country-xx");
}

// GetIfFresh never reads: it hands out the list only while Get would hand it out at once.
TEST(CountrySetsTest, GetIfFreshOnlyWhenNoReadIsDue) {
  FakeFirewall fw;
  CountrySets sets(seconds(90), fw.puller(), fw.clock());
  EXPECT_EQ(sets.GetIfFresh(), nullptr) << "nothing read yet";
  const auto first = sets.Get();
  fw.now += seconds(90);
  EXPECT_EQ(sets.GetIfFresh(), first);
  fw.now += seconds(1);
  EXPECT_EQ(sets.GetIfFresh(), nullptr) << "too old";
  EXPECT_EQ(fw.reads, 1);
  sets.Stop();
  EXPECT_EQ(sets.GetIfFresh(), first) << "after Stop the last list, as Get";
  EXPECT_EQ(fw.reads, 1);
}

TEST(CountrySetsTest, EmptyListIsCachedLikeAnyOther) {
  int reads = 0;
  steady_clock::time_point now{};
  CountrySets sets(
      seconds(90),
      [&] {
        ++reads;
        return std::vector<IPSetProto>{};
      },
      [&] { return now; });
  EXPECT_TRUE(sets.Get()->empty());
  now += seconds(30);
  EXPECT_TRUE(sets.Get()->empty());
  EXPECT_EQ(reads, 1);
}

// A puller that holds its read until the test lets it go.
struct GatedPuller {
  std::atomic<int> reads{0};
  std::atomic<int> running{0};
  std::atomic<int> mostAtOnce{0};
  std::binary_semaphore started{0};
  std::binary_semaphore release{0};

  CountryPuller puller() {
    return [this] {
      const int now = ++running;
      mostAtOnce = std::max(mostAtOnce.load(), now);
      ++reads;
      started.release();
      release.acquire();
      --running;
      return std::vector<IPSetProto>{{"gated.country-xx", 10}};
    };
  }
};

TEST(CountrySetsTest, OneReadAtATimeAndTheOthersWaitForIt) {
  GatedPuller gate;
  steady_clock::time_point now{};
  CountrySets sets(seconds(90), gate.puller(), [&] { return now; });

  std::vector<CountrySets::List> got(6);
  std::vector<std::jthread> askers;
  askers.emplace_back([&] { got[0] = sets.Get(); });
  gate.started.acquire();  // the first asker is reading
  for (std::size_t i = 1; i < got.size(); ++i) {
    askers.emplace_back([&, i] { got[i] = sets.Get(); });
  }
  gate.release.release();
  askers.clear();  // joins

  EXPECT_EQ(gate.reads, 1);
  EXPECT_EQ(gate.mostAtOnce, 1);
  for (const auto& list : got)
    EXPECT_EQ(list, got[0]);
  EXPECT_EQ(*got[0], (std::vector<IPSetProto>{{"gated.country-xx", 10}}));
}

// While a read runs, Get would wait for it; so GetIfFresh gives nothing, even for a cache
// that its clock alone would call fresh.
TEST(CountrySetsTest, GetIfFreshGivesNothingWhileAReadRuns) {
  GatedPuller gate;
  std::atomic<int> clockSeconds{0};
  CountrySets sets(seconds(90), gate.puller(),
                   [&] { return steady_clock::time_point{} + seconds(clockSeconds.load()); });
  std::jthread first([&] { sets.Get(); });
  gate.started.acquire();
  gate.release.release();
  first.join();
  ASSERT_NE(sets.GetIfFresh(), nullptr);

  clockSeconds = 100;
  std::jthread second([&] { sets.Get(); });
  gate.started.acquire();  // the second read runs
  clockSeconds = 0;
  EXPECT_EQ(sets.GetIfFresh(), nullptr);
  gate.release.release();
  second.join();
  EXPECT_NE(sets.GetIfFresh(), nullptr);
  EXPECT_EQ(gate.reads, 2);
}

TEST(CountrySetsTest, StopWaitsForTheRunningReadAndEndsReading) {
  GatedPuller gate;
  steady_clock::time_point now{};
  CountrySets sets(seconds(0), gate.puller(), [&] { return now; });

  std::jthread asker([&] { sets.Get(); });
  gate.started.acquire();
  std::atomic<bool> stopped{false};
  std::jthread stopper([&] {
    sets.Stop();
    stopped = true;
  });
  // Stop cannot return while the read runs; give it a moment to try.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stopped);
  gate.release.release();
  stopper.join();
  asker.join();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(gate.running, 0);

  // After Stop the last list comes back at once, although it is stale.
  now += seconds(100);
  const auto list = sets.Get();
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<IPSetProto>{{"gated.country-xx", 10}}));
  EXPECT_EQ(gate.reads, 1);
}

TEST(CountrySetsTest, StopBeforeAnyReadGivesEmptyListsAndNoRead) {
  FakeFirewall fw;
  CountrySets sets(seconds(90), fw.puller(), fw.clock());
  sets.Stop();
  sets.Stop();  // harmless
  const auto list = sets.Get();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(fw.reads, 0);
}

TEST(CountrySetsTest, AFailingReadLetsTheNextAskerRead) {
  int reads = 0;
  CountrySets sets(seconds(90), [&]() -> std::vector<IPSetProto> {
    if (++reads == 1)
      throw std::bad_alloc();
    return {{"second.country-xx", 2}};
  });
  EXPECT_THROW(sets.Get(), std::bad_alloc);
  EXPECT_EQ(sets.Get()->at(0).Name, "second.country-xx");
  EXPECT_EQ(reads, 2);
}

}  // namespace
}  // namespace webgate::firewall
