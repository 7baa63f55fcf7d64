/*
 * Drives NetlinkSocket through a scripted set of system calls, so that errors, timeouts and
 * datagrams can be produced on demand without privileges. A test opens the socket, sets the
 * script, makes a call, and then checks both the result and what the script recorded. The cases
 * cover the descriptor's lifetime, sending, receiving one datagram or several, and timeout
 * conversion. The last test opens a real netlink socket instead.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "netlink/socket.h"
#include "netlink_fake_syscalls.h"

namespace webgate::netlink {
namespace {

using namespace std::chrono_literals;
using webgate::testing::FakeSyscalls;
using webgate::testing::message;

// The socket keeps calling into sys, even from its destructor, so sys must outlive it. Tests
// declare sys first, which makes the socket go away before it.
std::unique_ptr<NetlinkSocket> open(FakeSyscalls& sys) {
  auto sock = GetNetlinkSocket(kProtocolNetfilter, sys);
  EXPECT_TRUE(sock) << sock.error().text();
  return std::move(*sock);
}

TEST(NetlinkSocketTest, SocketErrorIsReturned) {
  FakeSyscalls sys;
  sys.socketErrors = {EMFILE};
  auto sock = GetNetlinkSocket(kProtocolNetfilter, sys);
  ASSERT_FALSE(sock);
  EXPECT_TRUE(sock.error().isErrno(EMFILE));
}

// The descriptor exists by the time bind fails and no socket object reaches the caller, so
// GetNetlinkSocket has to close it. Descriptors here are numbered from 100.
TEST(NetlinkSocketTest, FailedBindClosesTheDescriptor) {
  FakeSyscalls sys;
  sys.bindErrno = EADDRINUSE;
  auto sock = GetNetlinkSocket(kProtocolNetfilter, sys);
  ASSERT_FALSE(sock);
  EXPECT_TRUE(sock.error().isErrno(EADDRINUSE));
  EXPECT_EQ(sys.closedFds, std::vector<int>{100});
}

TEST(NetlinkSocketTest, GetPid) {
  FakeSyscalls sys;
  auto sock = open(sys);
  EXPECT_EQ(sock->GetPid(), 4242u);

  // Changing the script after opening changes the answer, so the address is asked for on each call
  // and not remembered from the first.
  sys.localAddressIsNetlink = false;
  auto wrong = sock->GetPid();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "Wrong socket type");

  sys.getsocknameErrno = EBADF;
  auto failed = sock->GetPid();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().isErrno(EBADF));
}

// A second Close must not reach the system again, since the number could by then belong to another
// descriptor in the process.
TEST(NetlinkSocketTest, CloseOnceThenEveryCallFails) {
  FakeSyscalls sys;
  auto sock = open(sys);
  sock->Close();
  sock->Close();
  EXPECT_EQ(sys.closedFds, std::vector<int>{100});
  EXPECT_EQ(sock->GetFd(), -1);

  NetlinkRequest req(0x060b, 5);
  auto sent = sock->Send(req);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "Send called on a closed socket");
  auto received = sock->Receive();
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().text(), "Receive called on a closed socket");
  // The slots have no buffers; the closed check has to come before they are used.
  std::array<DatagramSlot, 1> slots;
  auto many = sock->ReceiveDatagrams(slots, true);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().text(), "Receive called on a closed socket");
  EXPECT_EQ(sys.sendCount(), 0u);
}

TEST(NetlinkSocketTest, DestructorCloses) {
  FakeSyscalls sys;
  open(sys).reset();
  EXPECT_EQ(sys.closedFds, std::vector<int>{100});
}

TEST(NetlinkSocketTest, SendRepeatsAfterEintrAndReportsOtherErrors) {
  FakeSyscalls sys;
  auto sock = open(sys);
  NetlinkRequest req(0x060b, 5);
  req.Header.Seq = 9;
  // The first Send uses up EINTR and the 0 that lets its repeat succeed; the second gets ENOBUFS.
  // Failed attempts are not recorded, hence one entry in sent.
  sys.sendErrors = {EINTR, 0, ENOBUFS};
  ASSERT_TRUE(sock->Send(req));
  ASSERT_EQ(sys.sent.size(), 1u);
  EXPECT_EQ(sys.sent[0], req.Serialize());
  auto failed = sock->Send(req);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().isErrno(ENOBUFS));
}

TEST(NetlinkSocketTest, ReceiveSplitsOneDatagram) {
  FakeSyscalls sys;
  auto sock = open(sys);
  sys.push(webgate::testing::concat(
               {message(0x060c, 0, 3, 4242, {1, 2, 3, 4}), webgate::testing::done(3, 4242)}),
           0);
  auto got = sock->Receive();
  ASSERT_TRUE(got) << got.error().text();
  // The sender's address is separate from the port id in the message headers: 0 is the kernel,
  // while the headers carry 4242.
  EXPECT_EQ(got->From.Pid, 0u);
  EXPECT_EQ(got->From.Family, AF_NETLINK);
  ASSERT_EQ(got->Messages.size(), 2u);
  EXPECT_EQ(got->Messages[0].Header.Type, 0x060c);
  EXPECT_EQ(got->Messages[0].Data, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(got->Messages[1].Header.Type, NLMSG_DONE);
}

struct ReceiveErrorCase {
  const char* name;
  std::function<void(FakeSyscalls&)> script;
  std::string text;
  int errnum;  // 0: a plain text error
};

class ReceiveErrorTest : public ::testing::TestWithParam<ReceiveErrorCase> {};

TEST_P(ReceiveErrorTest, Fails) {
  FakeSyscalls sys;
  auto sock = open(sys);
  // Runs after the socket is open, so the scripted errors and datagrams meet Receive and not the
  // setup.
  GetParam().script(sys);
  auto got = sock->Receive();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), GetParam().text);
  if (GetParam().errnum != 0) {
    EXPECT_TRUE(got.error().isErrno(GetParam().errnum));
  }
}

// An empty script leaves nothing queued, which the receive call reports as EAGAIN, just as an
// expired timeout does. The oversized datagram has 16 + 70000 = 70016 bytes and must fail as a
// whole instead of yielding a cut message.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiveErrorTest,
    ::testing::Values(
        ReceiveErrorCase{"timeout_is_the_would_block_error", [](FakeSyscalls&) {},
                         "resource temporarily unavailable", EAGAIN},
        ReceiveErrorCase{"dropped_replies", [](FakeSyscalls& s) { s.receiveErrors = {ENOBUFS}; },
                         "no buffer space available", ENOBUFS},
        ReceiveErrorCase{"sender_is_no_netlink_address",
                         [](FakeSyscalls& s) {
                           // Queued directly because push() marks its datagrams as coming from a
                           // netlink address.
                           s.queue.push_back({message(2, 0, 1, 0, Bytes(4)), 0, false});
                         },
                         "Error converting to netlink sockaddr", 0},
        ReceiveErrorCase{"short_datagram", [](FakeSyscalls& s) { s.push(Bytes(15, 0)); },
                         "Got short response from netlink", 0},
        ReceiveErrorCase{"datagram_larger_than_the_buffer",
                         [](FakeSyscalls& s) { s.push(message(0x0607, 2, 1, 0, Bytes(70000, 0))); },
                         "message too long", EMSGSIZE}),
    [](const auto& info) { return std::string(info.param.name); });

struct TimeoutCase {
  std::chrono::nanoseconds in;
  long sec;
  long usec;
};

// Rounding down would turn 1ns into a zero timeval, which the kernel takes as no timeout at all.
// Rounded up, 1ns becomes 1 microsecond and 2s + 1500ns becomes 2 seconds and 2 microseconds; an
// exact 0 stays 0.
TEST(NetlinkSocketTest, TimeoutsInSecondsAndMicrosecondsRoundedUp) {
  FakeSyscalls sys;
  auto sock = open(sys);
  const TimeoutCase cases[] = {
      {300ms, 0, 300000}, {1500ms, 1, 500000}, {1ns, 0, 1}, {2s + 1500ns, 2, 2}, {0ns, 0, 0}};
  for (const auto& c : cases) {
    ASSERT_TRUE(sock->SetReceiveTimeout(c.in));
    ASSERT_FALSE(sys.timeouts.empty());
    EXPECT_EQ(sys.timeouts.back().name, SO_RCVTIMEO);
    EXPECT_EQ(sys.timeouts.back().value.tv_sec, c.sec) << c.in.count();
    EXPECT_EQ(sys.timeouts.back().value.tv_usec, c.usec) << c.in.count();
  }
  ASSERT_TRUE(sock->SetSendTimeout(300ms));
  EXPECT_EQ(sys.timeouts.back().name, SO_SNDTIMEO);
}

TEST(NetlinkSocketTest, ReceiveDatagramsFillsSlotsAndFlagsTruncation) {
  FakeSyscalls sys;
  auto sock = open(sys);
  sys.push(webgate::testing::ack(1, 4242, 0));
  sys.push(message(0x060c, 0, 2, 4242, Bytes(100, 7)), 0);
  sys.push(webgate::testing::ack(3, 4242, 0), 55);
  Bytes arena(3 * 64);
  std::array<DatagramSlot, 3> slots;
  // Each slot gets its own 64 bytes of the arena, so one datagram cannot overwrite another.
  for (std::size_t i = 0; i < slots.size(); ++i)
    slots[i].Buffer = std::span(arena).subspan(i * 64, 64);
  auto got = sock->ReceiveDatagrams(slots, false);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(*got, 3u);
  // An acknowledgement is 16 + 4 + 16 = 36 bytes and fits. The second datagram has 116, so its
  // slot reports the 64 bytes stored and the truncation flag, and the third is still delivered.
  EXPECT_EQ(slots[0].Length, 36u);
  EXPECT_FALSE(slots[0].Truncated);
  EXPECT_TRUE(slots[0].FromNetlink);
  EXPECT_EQ(slots[1].Length, 64u);
  EXPECT_TRUE(slots[1].Truncated);
  EXPECT_EQ(slots[2].From.Pid, 55u);

  // An empty queue is an EAGAIN error, not a successful count of 0.
  auto empty = sock->ReceiveDatagrams(slots, false);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().isErrno(EAGAIN));
}

// A real socket needs no privilege to open and tells its own port id; nothing is sent.
TEST(NetlinkSocketTest, RealSocketGetsAPortId) {
  auto sock = GetNetlinkSocket(kProtocolNetfilter);
  ASSERT_TRUE(sock) << sock.error().text();
  auto pid = (*sock)->GetPid();
  ASSERT_TRUE(pid) << pid.error().text();
  // Port id 0 stands for the kernel, so an open socket must report another value.
  EXPECT_NE(*pid, 0u);
  (*sock)->Close();
  EXPECT_TRUE((*sock)->closed());
}

}  // namespace
}  // namespace webgate::netlink
