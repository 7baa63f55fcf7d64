// The ipset client against the real kernel, in the private network namespace the test run
// makes: sets are made with the ipset tool, then asked through the batch pool. A wrong
// address encoding is answered "not a member" rather than an error, so only these tests
// catch it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/ip_address.h"
#include "ipset/batch.h"
#include "ipset/error.h"
#include "ipset/protocol.h"
#include "ipset/reply.h"
#include "ipset/request.h"
#include "ipset_kernel_util.h"

namespace webgate::ipset {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

netlink::NetlinkRequest test(std::string_view set, std::string_view address) {
  const auto parsed = base::IpAddress::parse(address);
  EXPECT_TRUE(parsed) << address;
  return newIpsetTestRequest(set, *parsed);
}

// An ADD has the TEST layout under another command number.
netlink::NetlinkRequest add(std::string_view set, std::string_view address) {
  auto req = test(set, address);
  req.Header.Type = (kSubsysIPSet << 8) | kCmdAdd;
  return req;
}

std::vector<std::string> outcomes(const IPSetSocketBatch& batch) {
  std::vector<std::string> out;
  for (const auto& e : batch.Errors)
    out.push_back(e ? e->text() : "member");
  return out;
}

class IPSetKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WEBGATE_REQUIRE_PRIVATE_NETNS();
    testing::destroyAllSets();
    testing::ipsetOrFail("create v4 hash:net family inet");
    testing::ipsetOrFail("add v4 192.0.2.0/24");
    testing::ipsetOrFail("create v6 hash:net family inet6");
    testing::ipsetOrFail("add v6 2001:db8::/32");
    auto made = IPSetSocketFactory::NewIPSetFactory(2);
    ASSERT_TRUE(made) << made.error().text();
    pool_ = *made;
  }
  void TearDown() override {
    if (pool_)
      pool_->Close();
    if (testing::inPrivateNetns())
      testing::destroyAllSets();
  }

  std::shared_ptr<IPSetSocketFactory> pool_;
};

TEST_F(IPSetKernelTest, AnswersOfOneBatchArePairedWithTheirRequests) {
  auto batch = pool_->AcquireLease();
  ASSERT_TRUE(batch);
  (*batch)->req.push_back(test("v4", "192.0.2.1"));
  (*batch)->req.push_back(test("v4", "198.51.100.1"));
  (*batch)->req.push_back(test("missing", "192.0.2.1"));
  (*batch)->req.push_back(test("v6", "2001:db8::5"));
  (*batch)->req.push_back(test("v4", "::ffff:192.0.2.7"));
  (*batch)->req.push_back(test("v6", "2001:db9::1"));
  ASSERT_TRUE((*batch)->Execute());
  EXPECT_THAT(outcomes(**batch), ElementsAre("member", "exist", "no such file or directory",
                                             "member", "member", "exist"));
  EXPECT_TRUE(isIPSetError(*(*batch)->Errors[1], kErrExist));
  EXPECT_TRUE((*batch)->Errors[2]->isErrno(ENOENT));
}

TEST_F(IPSetKernelTest, ListAndHeaderOfAListSet) {
  testing::ipsetOrFail("create L list:set timeout 600");
  testing::ipsetOrFail("add L v4 timeout 300");
  testing::ipsetOrFail("add L v6");
  auto batch = pool_->AcquireLease();
  ASSERT_TRUE(batch);
  IPSetSocketBatch& b = **batch;

  b.req.push_back(newIpsetRequestName(kCmdList, "L"));
  ASSERT_TRUE(b.Execute());
  ASSERT_FALSE(b.Errors[0]);
  const IPSetResult list = ipsetDeserialize(b.Msgs[0]);
  EXPECT_EQ(list.TypeName, "list:set");
  ASSERT_EQ(list.Entries.size(), 2u);
  EXPECT_EQ(list.Entries[0].Name, "v4");
  EXPECT_EQ(list.Entries[1].Name, "v6");
  ASSERT_TRUE(list.Entries[0].Timeout);
  EXPECT_LE(*list.Entries[0].Timeout, 300u);
  EXPECT_GT(*list.Entries[0].Timeout, 200u);

  const std::pair<const char*, int> headers[] = {{"v4", 2}, {"v6", 10}, {"L", 0}};
  for (const auto& [name, family] : headers) {
    b.Reset();
    b.req.push_back(newIpsetRequestName(kCmdHeader, name));
    ASSERT_TRUE(b.Execute());
    ASSERT_FALSE(b.Errors[0]) << name;
    ASSERT_EQ(b.Msgs[0].size(), 1u) << name;
    const IPSetResult header = ipsetDeserialize(b.Msgs[0]);
    EXPECT_EQ(header.SetName, name);
    EXPECT_EQ(header.Family, family) << name;
  }

  for (int command : {kCmdList, kCmdHeader}) {
    b.Reset();
    b.req.push_back(newIpsetRequestName(command, "missing"));
    ASSERT_TRUE(b.Execute());
    ASSERT_TRUE(b.Errors[0]) << command;
    EXPECT_TRUE(b.Errors[0]->isErrno(ENOENT)) << command;
  }
}

TEST_F(IPSetKernelTest, SequenceNumbersAreSharedAcrossBatches) {
  auto a = pool_->AcquireLease();
  auto b = pool_->AcquireLease();
  ASSERT_TRUE(a && b);
  for (const char* address : {"192.0.2.1", "192.0.3.1", "192.0.2.3"})
    (*a)->req.push_back(test("v4", address));
  ASSERT_TRUE((*a)->Execute());
  for (const char* address : {"2001:db8::1", "2001:db7::1"})
    (*b)->req.push_back(test("v6", address));
  ASSERT_TRUE((*b)->Execute());
  std::vector<std::uint32_t> seqs;
  for (const auto* batch : {a->get(), b->get()}) {
    for (const auto& r : batch->req)
      seqs.push_back(r.Header.Seq);
  }
  EXPECT_THAT(seqs, ElementsAre(1, 2, 3, 4, 5));
  EXPECT_THAT(outcomes(**a), ElementsAre("member", "exist", "member"));
  EXPECT_THAT(outcomes(**b), ElementsAre("member", "exist"));
}

TEST_F(IPSetKernelTest, PassedDeadlineSendsNothing) {
  auto batch = pool_->AcquireLease();
  ASSERT_TRUE(batch);
  (*batch)->SetDeadline(IPSetSocketBatch::Clock::now() - 1ms);
  (*batch)->req.push_back(add("v4", "198.51.100.7"));
  const auto status = (*batch)->Execute();
  ASSERT_FALSE(status);
  EXPECT_TRUE(isTimeout(status.error()));
  EXPECT_NE(testing::ipsetTool("test v4 198.51.100.7"), 0) << "the ADD reached the kernel";

  // The same request without a deadline does reach it.
  (*batch)->ClearDeadline();
  ASSERT_TRUE((*batch)->Execute());
  EXPECT_FALSE((*batch)->Errors[0]);
  EXPECT_EQ(testing::ipsetTool("test v4 198.51.100.7"), 0);
}

// A TEST of a member without NLM_F_ACK gets no answer at all, so the wait can only end
// with the socket time-out set from the deadline.
TEST_F(IPSetKernelTest, DeadlineExpiresWhileWaiting) {
  auto batch = pool_->AcquireLease();
  ASSERT_TRUE(batch);
  auto silent = test("v4", "192.0.2.1");
  silent.Header.Flags = NLM_F_REQUEST;
  (*batch)->req.push_back(test("v4", "198.51.100.1"));
  (*batch)->req.push_back(std::move(silent));
  const auto start = std::chrono::steady_clock::now();
  (*batch)->SetDeadline(start + 200ms);
  const auto status = (*batch)->Execute();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().isErrno(EAGAIN) || isTimeout(status.error())) << status.error().text();
  EXPECT_GE(waited, 190ms);
  EXPECT_LT(waited, 10s);                    // bounded by the deadline, not hanging
  EXPECT_EQ(outcomes(**batch)[0], "exist");  // what had arrived is kept
  EXPECT_THAT((*batch)->Answered, ElementsAre(true, false));
}

TEST_F(IPSetKernelTest, ReleaseAfterClose) {
  IPSetSocketBatch* held = *pool_->Acquire();
  pool_->Close();
  held->Release();
  EXPECT_TRUE(held->closed());
  auto after = pool_->Acquire();
  ASSERT_FALSE(after);
  EXPECT_TRUE(isClosed(after.error()));
}

// 300 acknowledgements would overflow the socket's default receive buffer (the kernel
// drops them and reports ENOBUFS); the batch sends in windows so that none is lost.
TEST_F(IPSetKernelTest, LongListInOneExecution) {
  auto batch = pool_->AcquireLease();
  ASSERT_TRUE(batch);
  for (int i = 0; i < 300; ++i) {
    (*batch)->req.push_back(
        test("v4", i % 2 == 0 ? "192.0.2." + std::to_string(i % 250) : "203.0.113.9"));
  }
  const auto status = (*batch)->Execute();
  ASSERT_TRUE(status) << status.error().text();
  for (int i = 0; i < 300; ++i)
    EXPECT_EQ((*batch)->Errors[i].has_value(), i % 2 == 1) << i;
}

// The kernel runs one dump at a time per socket and answers a second one EBUSY while the
// first is unfinished, as a list too long for one message is after the send.
TEST_F(IPSetKernelTest, TwoListsInOneExecution) {
  std::string script = "create L1 list:set size 200\ncreate L2 list:set\nadd L2 v6\n";
  for (int i = 0; i < 150; ++i) {
    const std::string name = "member-set-with-a-long-name-" + std::to_string(i);
    script += "create " + name + " hash:ip\nadd L1 " + name + "\n";
  }
  ASSERT_EQ(testing::ipsetRestore(script), 0);
  auto batch = pool_->AcquireLease();
  ASSERT_TRUE(batch);
  (*batch)->req.push_back(newIpsetRequestName(kCmdList, "L1"));
  (*batch)->req.push_back(newIpsetRequestName(kCmdList, "L2"));
  ASSERT_TRUE((*batch)->Execute());
  EXPECT_THAT(outcomes(**batch), ElementsAre("member", "member"));
  EXPECT_GT((*batch)->Msgs[0].size(), 1u);  // the first dump took several messages
  EXPECT_EQ(ipsetDeserialize((*batch)->Msgs[0]).Entries.size(), 150u);
  EXPECT_EQ(ipsetDeserialize((*batch)->Msgs[1]).Entries.at(0).Name, "v6");
}

// Holders on several threads share a pool smaller than their number: each gets its own
// answers, no sequence number is handed out twice, and every batch comes back.
TEST_F(IPSetKernelTest, ConcurrentHoldersShareThePool) {
  auto made = IPSetSocketFactory::NewIPSetFactory(3);
  ASSERT_TRUE(made);
  auto pool = *made;
  std::mutex seenMutex;
  std::set<std::uint32_t> seen;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      const bool member = t % 2 == 0;
      for (int i = 0; i < 100; ++i) {
        auto lease = pool->AcquireLease();
        if (!lease) {
          ++wrong;
          return;
        }
        (*lease)->SetDeadline(std::chrono::steady_clock::now() + 5s);
        (*lease)->req.push_back(test("v4", member ? "192.0.2.9" : "203.0.113.9"));
        (*lease)->req.push_back(test("v6", member ? "2001:db8::9" : "2001:db9::9"));
        if (!(*lease)->Execute() || (*lease)->Errors[0].has_value() == member ||
            (*lease)->Errors[1].has_value() == member) {
          ++wrong;
        }
        std::lock_guard lock(seenMutex);
        for (const auto& r : (*lease)->req) {
          if (!seen.insert(r.Header.Seq).second)
            ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(seen.size(), 6u * 100 * 2);
  EXPECT_EQ(pool->idleCount(), 3u);
  pool->Close();
}

}  // namespace
}  // namespace webgate::ipset
