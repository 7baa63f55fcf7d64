#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "../support/log_capture.h"
#include "base/logger.h"
#include "ipset/batch.h"
#include "ipset/error.h"
#include "ipset/protocol.h"
#include "ipset/request.h"
#include "netlink/attribute.h"
#include "netlink_fake_syscalls.h"

namespace webgate::ipset {
namespace {

using namespace std::chrono_literals;
using netlink::Bytes;
using ::testing::ElementsAre;
using webgate::testing::ack;
using webgate::testing::concat;
using webgate::testing::done;
using webgate::testing::FakeSyscalls;
using webgate::testing::message;

constexpr std::uint32_t kPort = 4242;

std::string setNameOf(const netlink::NetlinkMessage& m) {
  for (const auto& a : netlink::ParseAttributes(netlink::ByteView(m.Data).subspan(4))) {
    if (a.Type == kAttrSetName)
      return a.String();
  }
  return "";
}

// The kernel's side: TESTs are answered from `verdicts` (a missing set is ENOENT), each
// acknowledgement in a datagram of its own, queued while the send runs.
struct FakeKernel {
  FakeSyscalls sys;
  std::map<std::string, std::int32_t> verdicts = {{"member", 0}, {"other", -4103}};

  FakeKernel() {
    sys.portId = kPort;
    sys.onSend = [this](const std::vector<netlink::NetlinkMessage>& requests) {
      for (const auto& r : requests) {
        const auto it = verdicts.find(setNameOf(r));
        sys.push(ack(r.Header.Seq, kPort, it == verdicts.end() ? -ENOENT : it->second));
      }
    };
  }
};

std::unique_ptr<IPSetSocketBatch> loneBatch(FakeSyscalls& sys) {
  auto batch = IPSetSocketBatch::NewIPSetSocketBatch(sys);
  EXPECT_TRUE(batch) << batch.error().text();
  return std::move(*batch);
}

std::shared_ptr<IPSetSocketFactory> pool(FakeSyscalls& sys, int count) {
  auto made = IPSetSocketFactory::NewIPSetFactory(count, sys);
  EXPECT_TRUE(made) << made.error().text();
  return *made;
}

void addTests(IPSetSocketBatch& batch, std::initializer_list<const char*> sets) {
  for (const char* set : sets)
    batch.req.push_back(newIpsetTestRequest(set, *base::IpAddress::parse("192.0.2.1")));
}

std::vector<std::uint32_t> seqs(const IPSetSocketBatch& batch) {
  std::vector<std::uint32_t> out;
  for (const auto& r : batch.req)
    out.push_back(r.Header.Seq);
  return out;
}

// "member" for no error, else the error's text.
std::vector<std::string> outcomes(const IPSetSocketBatch& batch) {
  std::vector<std::string> out;
  for (const auto& e : batch.Errors)
    out.push_back(e ? e->text() : "member");
  return out;
}

std::size_t messagesIn(const Bytes& datagram) {
  auto split = netlink::splitDatagram(datagram);
  return split ? split->size() : 0;
}

TEST(BatchTest, EveryAnswerPairedWithItsRequest) {
  FakeKernel kernel;
  auto factory = pool(kernel.sys, 1);
  IPSetSocketBatch* batch = *factory->Acquire();
  addTests(*batch, {"member", "other", "missing"});
  ASSERT_TRUE(batch->Execute());
  EXPECT_THAT(outcomes(*batch), ElementsAre("member", "exist", "no such file or directory"));
  EXPECT_TRUE(isIPSetError(*batch->Errors[1], kErrExist));
  EXPECT_TRUE(batch->Errors[2]->isErrno(ENOENT));
  EXPECT_THAT(seqs(*batch), ElementsAre(1, 2, 3));
  EXPECT_EQ(batch->seq(), 4u);
  EXPECT_THAT(batch->Msgs,
              ElementsAre(::testing::IsEmpty(), ::testing::IsEmpty(), ::testing::IsEmpty()));
  EXPECT_THAT(batch->Answered, ElementsAre(true, true, true));
  // All three requests in one datagram and all three acknowledgements in one receive.
  EXPECT_THAT(kernel.sys.calls, ElementsAre("send", "recv"));
  ASSERT_EQ(kernel.sys.sent.size(), 1u);
  EXPECT_EQ(messagesIn(kernel.sys.sent[0]), 3u);
  batch->Release();
}

// The daemon's path lays TESTs out straight into the datagram: it must send exactly the
// bytes of the same requests built as NetlinkRequests, and read their answers the same way.
TEST(BatchTest, AddedTestsAreTheBytesOfTheirRequests) {
  const struct {
    const char* address;
    std::initializer_list<const char*> sets;
  } cases[] = {
      {"192.0.2.1", {"member", "other", "missing"}},
      {"::ffff:198.51.100.7", {"other", "member"}},
      {"2001:db8::1", {"a-set-name-of-thirty-one-chars", "member", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto address = *base::IpAddress::parse(c.address);
    FakeKernel built, added;
    auto viaRequests = loneBatch(built.sys);
    auto viaAddTest = loneBatch(added.sys);
    for (const char* set : c.sets) {
      viaRequests->req.push_back(newIpsetTestRequest(set, address));
      viaAddTest->AddTest(set, address);
    }
    ASSERT_TRUE(viaRequests->Execute());
    ASSERT_TRUE(viaAddTest->Execute());
    EXPECT_EQ(added.sys.sent, built.sys.sent);
    EXPECT_THAT(added.sys.calls, ElementsAre("send", "recv"));
    EXPECT_EQ(outcomes(*viaAddTest), outcomes(*viaRequests));
    EXPECT_EQ(viaAddTest->Answered, viaRequests->Answered);
    // A second execution takes new sequence numbers, as one of req does.
    ASSERT_TRUE(viaRequests->Execute());
    ASSERT_TRUE(viaAddTest->Execute());
    EXPECT_EQ(added.sys.sent, built.sys.sent);
  }
}

// A list's TESTs are laid out once and then copied with each request's address written in:
// whatever the lists and addresses, in whatever order, the datagram must be that of the
// same TESTs added one by one.
TEST(BatchTest, ListTestsAreThoseOfTheirSetsOneByOne) {
  using List = std::shared_ptr<const std::vector<base::IPSetProto>>;
  const auto list = [](std::vector<base::IPSetProto> sets) {
    return std::make_shared<const std::vector<base::IPSetProto>>(std::move(sets));
  };
  const List mixed = list({{"member", 2}, {"six", 10}, {"other", 2}, {"six-member", 10}});
  const std::vector<List> lists = {mixed, list({{"white", 2}}), list({}), nullptr};
  // More lists than the batch keeps laid out, to push the first ones out.
  std::vector<List> many;
  for (int i = 0; i < 20; ++i)
    many.push_back(list({{"set-" + std::to_string(i), 2}, {"v6-" + std::to_string(i), 10}}));

  FakeKernel byList, oneByOne;
  auto viaLists = loneBatch(byList.sys);
  auto viaAddTest = loneBatch(oneByOne.sys);
  const auto check = [&](const std::vector<List>& asked, const char* address) {
    SCOPED_TRACE(address);
    const auto ip = *base::IpAddress::parse(address);
    viaLists->Reset();
    viaAddTest->Reset();
    for (const List& sets : asked) {
      viaLists->AddTests(sets, ip);
      if (!sets)
        continue;
      for (const base::IPSetProto& set : *sets) {
        if (set.Family == ip.family())
          viaAddTest->AddTest(set.Name, ip);
      }
    }
    ASSERT_TRUE(viaLists->Execute());
    ASSERT_TRUE(viaAddTest->Execute());
    ASSERT_EQ(byList.sys.sent.size(), oneByOne.sys.sent.size());
    EXPECT_EQ(byList.sys.sent.back(), oneByOne.sys.sent.back());
    EXPECT_EQ(outcomes(*viaLists), outcomes(*viaAddTest));
  };
  // Laid out for the first address of each family, then copied for the others.
  for (const char* address : {"192.0.2.1", "198.51.100.200", "::ffff:203.0.113.9", "2001:db8::1",
                              "2001:db8::ff", "192.0.2.1"})
    check(lists, address);
  check(many, "192.0.2.77");
  check(lists, "198.51.100.1");  // made again
  check(lists, "198.51.100.2");  // and copied again
  // Lists that a refresh replaced, held by nobody else, make room for new ones.
  for (int i = 0; i < 20; ++i)
    check({list({{"gone-" + std::to_string(i), 2}}), mixed}, "192.0.2.5");
  check(lists, "198.51.100.3");
}

TEST(BatchTest, RequestsAndAddedTestsDoNotMix) {
  FakeKernel kernel;
  auto batch = loneBatch(kernel.sys);
  const auto address = *base::IpAddress::parse("192.0.2.1");
  addTests(*batch, {"member"});
  batch->AddTest("other", address);
  auto mixed = batch->Execute();
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().text(), "requests and added TESTs in one execution");
  EXPECT_THAT(kernel.sys.calls, ::testing::IsEmpty());

  // After an execution of req, TESTs added next go out alone: nothing of req is sent again.
  batch->Reset();
  addTests(*batch, {"member", "member"});
  ASSERT_TRUE(batch->Execute());
  batch->req.clear();
  batch->AddTest("other", address);
  ASSERT_TRUE(batch->Execute());
  ASSERT_EQ(kernel.sys.sent.size(), 2u);
  EXPECT_EQ(messagesIn(kernel.sys.sent[1]), 1u);
  EXPECT_THAT(outcomes(*batch), ElementsAre("exist"));
}

TEST(BatchTest, SequenceNumbersAreSharedByThePool) {
  FakeKernel kernel;
  auto factory = pool(kernel.sys, 2);
  IPSetSocketBatch* a = *factory->Acquire();
  IPSetSocketBatch* b = *factory->Acquire();
  addTests(*a, {"member", "member", "member"});
  ASSERT_TRUE(a->Execute());
  addTests(*b, {"other", "other"});
  ASSERT_TRUE(b->Execute());
  EXPECT_THAT(seqs(*a), ElementsAre(1, 2, 3));
  EXPECT_THAT(seqs(*b), ElementsAre(4, 5));
  ASSERT_TRUE(a->Execute());  // a new execution of the same requests takes new numbers
  EXPECT_THAT(seqs(*a), ElementsAre(6, 7, 8));
  EXPECT_EQ(factory->nextSeq(), 9u);
  a->Release();
  b->Release();
}

TEST(BatchTest, LoneBatchCountsFromZeroAndClosesOnRelease) {
  FakeKernel kernel;
  auto batch = loneBatch(kernel.sys);
  addTests(*batch, {"member", "other"});
  ASSERT_TRUE(batch->Execute());
  EXPECT_THAT(seqs(*batch), ElementsAre(0, 1));
  batch->Release();
  EXPECT_TRUE(batch->closed());
}

TEST(BatchTest, AnswersInAnyOrderAndAnyGrouping) {
  FakeKernel kernel;
  kernel.sys.onSend = [&](const auto& requests) {
    ASSERT_EQ(requests.size(), 3u);
    const std::uint32_t first = requests[0].Header.Seq;
    kernel.sys.push(concat({ack(first + 2, kPort, 0), ack(first, kPort, 0)}));
    kernel.sys.push(ack(first + 1, kPort, -4103));
  };
  auto batch = loneBatch(kernel.sys);
  addTests(*batch, {"a", "b", "c"});
  ASSERT_TRUE(batch->Execute());
  EXPECT_THAT(outcomes(*batch), ElementsAre("member", "exist", "member"));
}

TEST(BatchTest, DumpAndHeaderReplies) {
  FakeKernel kernel;
  kernel.sys.onSend = [&](const auto& requests) {
    for (const auto& r : requests) {
      const std::uint32_t seq = r.Header.Seq;
      if ((r.Header.Type & 0xff) == kCmdList) {
        kernel.sys.push(concat({message(0x0607, NLM_F_MULTI, seq, kPort, {1}),
                                message(0x0607, NLM_F_MULTI, seq, kPort, {2})}));
        kernel.sys.push(concat({message(0x0607, NLM_F_MULTI, seq, kPort, {3}), done(seq, kPort)}));
      } else {
        kernel.sys.push(message(0x060c, 0, seq, kPort, {9, 9}));
      }
    }
  };
  auto batch = loneBatch(kernel.sys);
  batch->req.push_back(newIpsetRequestName(kCmdList, "l"));
  batch->req.push_back(newIpsetRequestName(kCmdHeader, "h"));
  ASSERT_TRUE(batch->Execute());
  EXPECT_THAT(batch->Msgs[0], ElementsAre(Bytes{1}, Bytes{2}, Bytes{3}));
  EXPECT_THAT(batch->Msgs[1], ElementsAre((Bytes{9, 9})));
  EXPECT_THAT(outcomes(*batch), ElementsAre("member", "member"));
}

TEST(BatchTest, FailedDumpIsAnErrorAcknowledgement) {
  FakeKernel kernel;
  auto batch = loneBatch(kernel.sys);
  batch->req.push_back(newIpsetRequestName(kCmdList, "gone"));
  ASSERT_TRUE(batch->Execute());
  EXPECT_THAT(outcomes(*batch), ElementsAre("no such file or directory"));
  EXPECT_THAT(batch->Msgs[0], ::testing::IsEmpty());
}

// Replies of an earlier execution, or addressed to another socket, are read and ignored
// while the execution keeps waiting for its own.
TEST(BatchTest, ForeignRepliesAreIgnored) {
  FakeKernel kernel;
  auto batch = loneBatch(kernel.sys);
  addTests(*batch, {"member"});
  ASSERT_TRUE(batch->Execute());  // takes sequence number 0
  kernel.sys.calls.clear();
  kernel.sys.onSend = [&](const auto& requests) {
    const std::uint32_t seq = requests[0].Header.Seq;
    kernel.sys.push(ack(0, kPort, 0));        // the earlier execution's
    kernel.sys.push(ack(seq, kPort + 1, 0));  // another socket's
    kernel.sys.push(ack(seq + 7, kPort, 0));  // a sequence number not taken
  };
  kernel.sys.onWait = [&] { kernel.sys.push(ack(batch->req[0].Header.Seq, kPort, -4103)); };
  batch->Reset();
  addTests(*batch, {"x"});
  ASSERT_TRUE(batch->Execute());
  EXPECT_THAT(outcomes(*batch), ElementsAre("exist"));
  EXPECT_THAT(kernel.sys.calls, ::testing::Contains("recv-wait"));
}

TEST(BatchTest, DatagramFromAnotherSenderIsLoggedAndDropped) {
  FakeKernel kernel;
  kernel.sys.onSend = [&](const auto& requests) {
    kernel.sys.push(ack(requests[0].Header.Seq, kPort, -4103), /*fromPid=*/77);
    kernel.sys.push(ack(requests[0].Header.Seq, kPort, 0));
  };
  auto batch = loneBatch(kernel.sys);
  addTests(*batch, {"x"});
  std::string written;
  base::Status status;
  {
    const testing_support::LogCapture log;
    status = batch->Execute();
    written = log.text();
  }
  ASSERT_TRUE(status);
  EXPECT_THAT(outcomes(*batch), ElementsAre("member"));
  EXPECT_THAT(written, ::testing::HasSubstr(
                           "level=error msg=\"Receive: Wrong sender portid 77, expected 0\""));
}

TEST(BatchTest, PassedDeadlineSendsNothing) {
  FakeKernel kernel;
  auto batch = loneBatch(kernel.sys);
  batch->SetDeadline(IPSetSocketBatch::Clock::now() - 1ms);
  addTests(*batch, {"member", "other"});
  const auto status = batch->Execute();
  ASSERT_FALSE(status);
  EXPECT_TRUE(isTimeout(status.error()));
  EXPECT_EQ(status.error().text(), "timeout");
  EXPECT_EQ(kernel.sys.sendCount(), 0u);
  EXPECT_EQ(batch->Errors.size(), 2u);
  EXPECT_FALSE(batch->Errors[0]);
  EXPECT_THAT(batch->Answered, ElementsAre(false, false)) << "an empty entry is no answer";
}

std::vector<long> timeoutsOf(const FakeSyscalls& sys, int name) {
  std::vector<long> out;
  for (const auto& t : sys.timeouts) {
    if (t.name == name)
      out.push_back(t.value.tv_sec * 1000000 + t.value.tv_usec);
  }
  return out;
}

TEST(BatchTest, SocketTimeOutsAreTheTimeLeft) {
  FakeKernel kernel;
  auto batch = loneBatch(kernel.sys);
  // The kernel answers only once the batch waits, so the wait runs under a time-out.
  auto answer = kernel.sys.onSend;
  std::vector<netlink::NetlinkMessage> pending;
  kernel.sys.onSend = [&](const auto& requests) {
    pending.insert(pending.end(), requests.begin(), requests.end());
  };
  kernel.sys.onWait = [&] {
    answer(pending);
    pending.clear();
  };
  batch->SetDeadline(IPSetSocketBatch::Clock::now() + 300ms);
  addTests(*batch, {"member"});
  ASSERT_TRUE(batch->Execute());
  const auto receive = timeoutsOf(kernel.sys, SO_RCVTIMEO);
  ASSERT_EQ(receive.size(), 1u);
  EXPECT_GT(receive[0], 250000);
  EXPECT_LE(receive[0], 300000);
  // A send to the kernel cannot wait.
  EXPECT_THAT(timeoutsOf(kernel.sys, SO_SNDTIMEO), ::testing::IsEmpty());

  batch->Release();
  EXPECT_EQ(batch->deadline(), std::nullopt);
  EXPECT_EQ(timeoutsOf(kernel.sys, SO_RCVTIMEO).back(), 0);
}

TEST(BatchTest, ExpiredSocketTimeOutIsASocketError) {
  FakeKernel kernel;
  kernel.sys.onSend = nullptr;  // no answer ever
  auto batch = loneBatch(kernel.sys);
  batch->SetDeadline(IPSetSocketBatch::Clock::now() + 200ms);
  addTests(*batch, {"member"});
  const auto status = batch->Execute();
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().isErrno(EAGAIN));
  EXPECT_FALSE(isTimeout(status.error()));
}

TEST(BatchTest, InterruptedReceiveIsResumed) {
  FakeKernel kernel;
  kernel.sys.receiveErrors = {EINTR, EINTR};
  auto batch = loneBatch(kernel.sys);
  addTests(*batch, {"member", "other"});
  ASSERT_TRUE(batch->Execute());
  EXPECT_THAT(outcomes(*batch), ElementsAre("member", "exist"));
}

// After the kernel dropped replies the execution fails; what it left in the socket is read
// away before the next one sends, and could not be taken for its replies anyway.
TEST(BatchTest, DroppedRepliesFailAndLateOnesAreDrainedBeforeTheNextSend) {
  FakeKernel kernel;
  kernel.sys.receiveErrors = {ENOBUFS};
  auto batch = loneBatch(kernel.sys);
  addTests(*batch, {"member", "member"});
  const auto failed = batch->Execute();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().isErrno(ENOBUFS));
  EXPECT_EQ(kernel.sys.queue.size(), 2u);

  kernel.sys.calls.clear();
  batch->Reset();
  addTests(*batch, {"other"});
  ASSERT_TRUE(batch->Execute());
  EXPECT_THAT(outcomes(*batch), ElementsAre("exist"));
  ASSERT_GE(kernel.sys.calls.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(kernel.sys.calls.begin(), kernel.sys.calls.begin() + 3),
              ElementsAre("recv", "recv", "send"));
  EXPECT_TRUE(kernel.sys.queue.empty());
}

TEST(BatchTest, TruncatedReplies) {
  FakeKernel kernel;
  auto batch = loneBatch(kernel.sys);
  // A late dump part of an earlier execution outgrows an acknowledgement slot: ignored.
  kernel.sys.onSend = [&](const auto& requests) {
    kernel.sys.push(
        message(0x0607, NLM_F_MULTI, requests[0].Header.Seq - 100, kPort, Bytes(3000, 1)));
    kernel.sys.push(ack(requests[0].Header.Seq, kPort, 0));
  };
  addTests(*batch, {"x"});
  ASSERT_TRUE(batch->Execute());
  EXPECT_THAT(outcomes(*batch), ElementsAre("member"));

  // One of ours cut short would lose its outcome: the execution fails, and only the
  // request whose acknowledgement came before it counts as answered.
  kernel.sys.onSend = [&](const auto& requests) {
    kernel.sys.push(ack(requests[0].Header.Seq, kPort, -4103));
    kernel.sys.push(message(0x060b, 0, requests[1].Header.Seq, kPort, Bytes(3000, 1)));
  };
  batch->Reset();
  addTests(*batch, {"x", "y", "z"});
  const auto status = batch->Execute();
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().isErrno(EMSGSIZE));
  EXPECT_THAT(batch->Answered, ElementsAre(true, false, false));
  EXPECT_THAT(outcomes(*batch), ElementsAre("exist", "member", "member"));
}

// The kernel queues one acknowledgement per request inside send(); the socket's receive
// buffer holds about 256, so a long list goes out in windows.
TEST(BatchTest, LongListsGoOutInWindows) {
  for (const bool added : {false, true}) {
    SCOPED_TRACE(added ? "added TESTs" : "req");
    FakeKernel kernel;
    auto batch = loneBatch(kernel.sys);
    for (int i = 0; i < 300; ++i) {
      const char* set = i % 3 == 0 ? "other" : "member";
      if (added) {
        batch->AddTest(set, *base::IpAddress::parse("192.0.2.1"));
      } else {
        addTests(*batch, {set});
      }
    }
    ASSERT_TRUE(batch->Execute());
    EXPECT_LE(kernel.sys.maxQueued, IPSetSocketBatch::kMaxOutstanding);
    for (int i = 0; i < 300; ++i)
      EXPECT_EQ(batch->Errors[i].has_value(), i % 3 == 0) << i;
    ASSERT_EQ(kernel.sys.sent.size(), 3u);
    EXPECT_EQ(messagesIn(kernel.sys.sent[0]), 128u);
    EXPECT_EQ(messagesIn(kernel.sys.sent[2]), 44u);
  }
}

// The kernel answers a second dump on a socket with EBUSY while the first runs.
// The kernel refuses a datagram larger than the socket's send buffer: windows also end
// before their requests pass 64 KiB.
TEST(BatchTest, WindowsStayWithin64KiB) {
  const std::string longName(1000, 'n');
  for (const bool added : {false, true}) {
    SCOPED_TRACE(added ? "added TESTs" : "req");
    FakeKernel kernel;
    kernel.verdicts[longName] = 0;
    auto batch = loneBatch(kernel.sys);
    const auto address = *base::IpAddress::parse("192.0.2.1");
    for (int i = 0; i < 100; ++i) {
      if (added) {
        batch->AddTest(longName, address);
      } else {
        batch->req.push_back(newIpsetTestRequest(longName, address));
      }
    }
    ASSERT_TRUE(batch->Execute());
    ASSERT_GE(kernel.sys.sent.size(), 2u);
    std::size_t messages = 0;
    for (std::size_t i = 0; i < kernel.sys.sent.size(); ++i) {
      const Bytes& datagram = kernel.sys.sent[i];
      EXPECT_LE(datagram.size(), 65536u);
      if (i + 1 < kernel.sys.sent.size()) {
        EXPECT_GT(datagram.size(), 60000u);  // filled up to the limit, not cut early
      }
      messages += messagesIn(datagram);
    }
    EXPECT_EQ(messages, 100u);
    EXPECT_THAT(batch->Answered, ::testing::Each(true));
    EXPECT_THAT(outcomes(*batch), ::testing::Each("member"));
  }
}

TEST(BatchTest, DumpsRunOneAfterTheOther) {
  FakeKernel kernel;
  kernel.sys.onSend = [&](const auto& requests) {
    for (const auto& r : requests)
      kernel.sys.push(done(r.Header.Seq, kPort));
  };
  auto batch = loneBatch(kernel.sys);
  batch->req.push_back(newIpsetRequestName(kCmdList, "a"));
  batch->req.push_back(newIpsetRequestName(kCmdList, "b"));
  addTests(*batch, {"member"});
  ASSERT_TRUE(batch->Execute());
  ASSERT_EQ(kernel.sys.sent.size(), 2u);
  EXPECT_EQ(messagesIn(kernel.sys.sent[0]), 1u);
  EXPECT_EQ(messagesIn(kernel.sys.sent[1]), 2u);
}

// A request that asked for an acknowledgement is complete only with it, even when a reply
// came first, and its outcome is the acknowledgement's; a second final reply for one request
// completes nothing more. Counting either as a completion would end the wait early and leave a
// later TEST looking like a member.
TEST(BatchTest, EachRequestCompletesOnce) {
  FakeKernel kernel;
  auto batch = loneBatch(kernel.sys);
  auto header = newIpsetRequestName(kCmdHeader, "h");
  header.Header.Flags |= NLM_F_ACK;
  batch->req.push_back(header);
  addTests(*batch, {"a", "b"});
  kernel.sys.onSend = [&](const auto& requests) {
    const std::uint32_t first = requests[0].Header.Seq;
    kernel.sys.push(message(0x060c, 0, first, kPort, {5}));
    kernel.sys.push(ack(first, kPort, -EPERM));
    kernel.sys.push(ack(first + 1, kPort, -4103));
    kernel.sys.push(ack(first + 1, kPort, -4103));
  };
  kernel.sys.onWait = [&] { kernel.sys.push(ack(batch->req[2].Header.Seq, kPort, -4103)); };
  ASSERT_TRUE(batch->Execute());
  EXPECT_THAT(outcomes(*batch), ElementsAre("operation not permitted", "exist", "exist"));
  EXPECT_THAT(batch->Msgs[0], ElementsAre(Bytes{5}));
}

TEST(BatchTest, EmptyExecuteTouchesNothing) {
  FakeKernel kernel;
  auto batch = loneBatch(kernel.sys);
  batch->Msgs = {{Bytes{1}}};
  batch->Errors = {base::Error("kept")};
  batch->Answered = {true};
  ASSERT_TRUE(batch->Execute());
  EXPECT_EQ(batch->Msgs.size(), 1u);
  ASSERT_EQ(batch->Errors.size(), 1u);
  EXPECT_EQ(batch->Errors[0]->text(), "kept");
  EXPECT_TRUE(kernel.sys.calls.empty());
  EXPECT_EQ(batch->seq(), 0u);

  EXPECT_EQ(batch->Answered.size(), 1u);

  batch->Reset();
  EXPECT_TRUE(batch->req.empty() && batch->Msgs.empty() && batch->Errors.empty() &&
              batch->Answered.empty());
}

TEST(PoolTest, AcquireWaitsForARelease) {
  FakeKernel kernel;
  auto factory = pool(kernel.sys, 1);
  IPSetSocketBatch* held = *factory->Acquire();
  auto waiter = std::async(std::launch::async, [&] { return factory->Acquire(); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  held->Release();
  auto got = waiter.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, held);
  (*got)->Release();
}

TEST(PoolTest, CloseWakesWaitersAndClosesIdleSockets) {
  FakeKernel kernel;
  auto factory = pool(kernel.sys, 3);
  IPSetSocketBatch* a = *factory->Acquire();
  IPSetSocketBatch* b = *factory->Acquire();
  IPSetSocketBatch* c = *factory->Acquire();
  auto waiter = std::async(std::launch::async, [&] { return factory->Acquire(); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  c->Release();  // back to the pool, then closed with it
  factory->Close();
  auto woken = waiter.get();
  // The waiter either took c before the close or was woken by it.
  if (woken) {
    (*woken)->Release();
  } else {
    EXPECT_TRUE(isClosed(woken.error()));
  }
  EXPECT_TRUE(c->closed());
  EXPECT_FALSE(a->closed());

  // Held batches lose their sockets when released; releasing never fails.
  a->Release();
  b->Release();
  EXPECT_TRUE(a->closed());
  EXPECT_TRUE(b->closed());
  EXPECT_EQ(kernel.sys.closedFds.size(), 3u);
  auto after = factory->Acquire();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "closed");
  factory->Close();
  EXPECT_EQ(kernel.sys.closedFds.size(), 3u);
}

TEST(PoolTest, CreationFailureClosesWhatWasMade) {
  FakeSyscalls sys;
  sys.socketErrors = {0, 0, EMFILE};
  auto made = IPSetSocketFactory::NewIPSetFactory(4, sys);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().isErrno(EMFILE));
  EXPECT_THAT(sys.closedFds, ::testing::UnorderedElementsAre(100, 101));

  FakeSyscalls pidFails;
  pidFails.getsocknameErrno = EBADF;
  auto noPid = IPSetSocketFactory::NewIPSetFactory(2, pidFails);
  ASSERT_FALSE(noPid);
  EXPECT_THAT(pidFails.closedFds, ElementsAre(100));
}

TEST(PoolTest, NeedsAtLeastOneSocket) {
  FakeSyscalls sys;
  for (int count : {0, -3}) {
    auto made = IPSetSocketFactory::NewIPSetFactory(count, sys);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(),
              "ipset socket pool needs at least one socket, got " + std::to_string(count));
  }
  EXPECT_TRUE(sys.calls.empty());
}

TEST(PoolTest, LeaseReleasesOnScopeExitAndDoubleReleaseIsHarmless) {
  FakeKernel kernel;
  auto factory = pool(kernel.sys, 2);
  {
    auto lease = factory->AcquireLease();
    ASSERT_TRUE(lease);
    (*lease)->SetDeadline(IPSetSocketBatch::Clock::now() + 1s);
    addTests(**lease, {"member"});
    EXPECT_EQ(factory->idleCount(), 1u);
  }
  EXPECT_EQ(factory->idleCount(), 2u);

  IPSetSocketBatch* batch = *factory->Acquire();
  EXPECT_TRUE(batch->req.empty());
  EXPECT_EQ(batch->deadline(), std::nullopt);
  batch->Release();
  batch->Release();
  EXPECT_EQ(factory->idleCount(), 2u);
}

}  // namespace
}  // namespace webgate::ipset
