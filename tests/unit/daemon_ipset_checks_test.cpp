// The TESTs of a request's lists in one execution, answered by a scripted kernel: every
// list must be decided, and counted, as it was when it had an execution of its own, also
// when a set is missing, of the other family, or when the execution fails whole or
// part-way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "daemon/ipset_checks.h"
#include "ipset/batch.h"
#include "ipset/protocol.h"
#include "metrics/metrics.h"
#include "netlink/attribute.h"
#include "netlink_fake_syscalls.h"

namespace webgate::daemon {
namespace {

using namespace std::chrono_literals;
using metrics::IpsetError;
using webgate::testing::ack;
using webgate::testing::FakeSyscalls;

constexpr std::uint32_t kPort = 4242;
constexpr std::int32_t kNotMember = -4103;  // IPSET_ERR_EXIST

std::string setNameOf(const netlink::NetlinkMessage& m) {
  for (const auto& a : netlink::ParseAttributes(netlink::ByteView(m.Data).subspan(4))) {
    if (a.Type == ipset::kAttrSetName)
      return a.String();
  }
  return "";
}

// Answers a TEST by set name: "in.*" is a member, "out.*" is not, "eperm.*" is refused,
// any other name is a set that does not exist. With `answerFirst`, the first datagram gets
// only that many answers and the rest never come.
struct FakeKernel {
  FakeSyscalls sys;
  std::optional<std::size_t> answerFirst;

  FakeKernel() {
    sys.portId = kPort;
    sys.onSend = [this](const std::vector<netlink::NetlinkMessage>& requests) {
      const std::size_t n = answerFirst.value_or(requests.size());
      answerFirst.reset();
      for (std::size_t i = 0; i < n && i < requests.size(); ++i)
        sys.push(ack(requests[i].Header.Seq, kPort, verdict(setNameOf(requests[i]))));
    };
  }
  static std::int32_t verdict(const std::string& set) {
    if (set.starts_with("in."))
      return 0;
    if (set.starts_with("out."))
      return kNotMember;
    if (set.starts_with("eperm."))
      return -EPERM;
    return -ENOENT;
  }
};

// The counters a decision moves.
struct Counts {
  std::uint64_t tests = 0;
  std::uint64_t timeout = 0;
  std::uint64_t socket = 0;
  std::uint64_t missing = 0;
  std::uint64_t kernel = 0;
  bool operator==(const Counts&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Counts& c) {
  return out << "tests=" << c.tests << " timeout=" << c.timeout << " socket=" << c.socket
             << " missing=" << c.missing << " kernel=" << c.kernel;
}

Counts now() {
  const auto& m = metrics::registry();
  const auto error = [&](IpsetError kind) {
    return m.ipsetErrors[static_cast<std::size_t>(kind)].value();
  };
  return Counts{.tests = m.ipsetTests.value(),
                .timeout = error(IpsetError::Timeout),
                .socket = error(IpsetError::Socket),
                .missing = error(IpsetError::MissingSet),
                .kernel = error(IpsetError::Kernel)};
}

Counts since(const Counts& before) {
  const Counts after = now();
  return Counts{.tests = after.tests - before.tests,
                .timeout = after.timeout - before.timeout,
                .socket = after.socket - before.socket,
                .missing = after.missing - before.missing,
                .kernel = after.kernel - before.kernel};
}

using Sets = std::vector<IPSetProto>;
constexpr int kV4 = 2;
constexpr int kV6 = 10;

struct Case {
  const char* name;
  std::string address;
  std::vector<Sets> lists;  // asked in this order; the first member decides
  int matched;              // index of the deciding list, -1 for none
  std::size_t sends;        // sends tried
  Counts counts;
  std::size_t queuedFirst = 0;  // lists queued before the first question (0: all)
  std::vector<int> sendErrors = {};
  std::optional<std::size_t> answerFirst = std::nullopt;
  bool deadlinePassed = false;
};

// white, country, black, gray, splash, as the decision asks them.
const Case kCases[] = {
    {"black_member_one_datagram",
     "192.0.2.1",
     {{{"out.w", kV4}}, {{"out.c", kV4}}, {{"out.b", kV4}, {"in.b", kV4}}, {{"in.g", kV4}}},
     2,
     1,
     {.tests = 4}},
    {"missing_white_set_does_not_stop_black",
     "192.0.2.1",
     {{{"gone.w", kV4}}, {}, {{"in.b", kV4}}},
     2,
     1,
     {.tests = 2, .missing = 1}},
    {"missing_gray_set_does_not_stop_splash",
     "192.0.2.1",
     {{{"out.w", kV4}}, {}, {{"out.b", kV4}}, {{"gone.g", kV4}}, {{"in.s", kV4}}},
     4,
     1,
     {.tests = 4, .missing = 1}},
    {"errors_of_lists_never_asked_are_not_counted",
     "192.0.2.1",
     {{{"in.w", kV4}}, {{"gone.c", kV4}}, {{"eperm.b", kV4}}, {{"gone.g", kV4}}},
     0,
     1,
     {.tests = 1}},
    {"errors_up_to_the_first_member_only",
     "192.0.2.1",
     {{{"gone.w1", kV4}, {"eperm.w", kV4}, {"in.w", kV4}, {"gone.w2", kV4}}},
     0,
     1,
     {.tests = 4, .missing = 1, .kernel = 1}},
    {"sets_of_the_other_family_are_not_asked",
     "2001:db8::1",
     {{{"in.w", kV4}}, {{"in.c", kV4}, {"out.c6", kV6}}, {{"in.b6", kV6}}},
     2,
     1,
     {.tests = 2}},
    {"mapped_v4_asks_the_v4_sets",
     "::ffff:192.0.2.1",
     {{{"in.w6", kV6}}, {{"in.c", kV4}}},
     1,
     1,
     {.tests = 1}},
    {"only_other_family_sends_nothing",
     "192.0.2.1",
     {{{"in.w6", kV6}}, {}, {{"in.b6", kV6}}},
     -1,
     0,
     {.tests = 0}},
    {"passed_deadline_misses_every_list_each_counted",
     "192.0.2.1",
     {{{"in.w", kV4}}, {{"in.c", kV4}}, {{"in.b6", kV6}}, {{"in.g", kV4}, {"in.g2", kV4}}},
     -1,
     0,
     {.tests = 4, .timeout = 3},
     0,
     {},
     std::nullopt,
     true},
    {"failed_send_misses_white_and_the_rest_go_again",
     "192.0.2.1",
     {{{"in.w", kV4}}, {{"out.c", kV4}}, {{"in.b", kV4}}},
     2,
     2,
     {.tests = 3, .socket = 1},
     0,
     {EPERM}},
    {"part_way_failure_keeps_what_arrived",
     "192.0.2.1",
     {{{"out.w", kV4}}, {{"out.c", kV4}, {"in.c2", kV4}}, {{"in.b", kV4}}},
     2,
     2,
     {.tests = 4, .socket = 1},
     0,
     {},
     2},
    {"white_member_decides_though_a_later_answer_never_came",
     "192.0.2.1",
     {{{"in.w", kV4}}, {{"in.c", kV4}}},
     0,
     1,
     {.tests = 1},
     0,
     {},
     1},
    {"lists_queued_after_the_first_question_go_in_a_second_datagram",
     "192.0.2.1",
     {{{"out.w", kV4}}, {{"out.c", kV4}}, {{"in.b", kV4}}},
     2,
     2,
     {.tests = 3},
     1},
    {"empty_white_first_then_all_the_rest_at_once",
     "192.0.2.1",
     {{}, {{"out.c", kV4}}, {{"in.b", kV4}}},
     2,
     1,
     {.tests = 2},
     1},
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

class IPSetChecksTest : public ::testing::TestWithParam<Case> {};

INSTANTIATE_TEST_SUITE_P(Cases, IPSetChecksTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(IPSetChecksTest, EachListDecidedAndCountedAsOnItsOwn) {
  const Case& c = GetParam();
  FakeKernel kernel;
  kernel.answerFirst = c.answerFirst;
  kernel.sys.sendErrors.assign(c.sendErrors.begin(), c.sendErrors.end());
  auto made = ipset::IPSetSocketBatch::NewIPSetSocketBatch(kernel.sys);
  ASSERT_TRUE(made) << made.error().text();
  auto& batch = **made;
  // The receive that waits for answers that never come gives up at once.
  batch.SetDeadline(ipset::IPSetSocketBatch::Clock::now() + (c.deadlinePassed ? -1ms : 1s));
  const auto addr = base::IpAddress::parse(c.address);
  ASSERT_TRUE(addr);

  const Counts before = now();
  IPSetChecks checks(batch, *addr);
  const std::size_t queuedFirst = c.queuedFirst == 0 ? c.lists.size() : c.queuedFirst;
  for (std::size_t i = 0; i < queuedFirst; ++i)
    checks.add(std::make_shared<const Sets>(c.lists[i]));
  int matched = -1;
  for (std::size_t i = 0; i < c.lists.size() && matched < 0; ++i) {
    if (i == queuedFirst) {
      for (std::size_t j = i; j < c.lists.size(); ++j)
        checks.add(std::make_shared<const Sets>(c.lists[j]));
    }
    if (checks.ProcessIPSetCheck(i))
      matched = static_cast<int>(i);
  }
  EXPECT_EQ(matched, c.matched);
  EXPECT_EQ(kernel.sys.sendCount(), c.sends);
  EXPECT_EQ(since(before), c.counts);
  batch.Release();
}

// A null list (no country list read) is asked as an empty one and sends nothing of its own.
TEST(IPSetChecksNullTest, NullListIsEmpty) {
  FakeKernel kernel;
  auto made = ipset::IPSetSocketBatch::NewIPSetSocketBatch(kernel.sys);
  ASSERT_TRUE(made);
  const auto addr = base::IpAddress::parse("192.0.2.1");
  IPSetChecks checks(**made, *addr);
  EXPECT_EQ(checks.add(nullptr), 0u);
  EXPECT_EQ(checks.add(std::make_shared<const Sets>(Sets{{"in.b", kV4}})), 1u);
  EXPECT_FALSE(checks.ProcessIPSetCheck(0));
  EXPECT_TRUE(checks.ProcessIPSetCheck(1));
  EXPECT_EQ(kernel.sys.sent.size(), 1u);
  (*made)->Release();
}

}  // namespace
}  // namespace webgate::daemon
