// The watch on idle kept-alive connections, without threads: socket pairs stand in for the
// connections, and the test takes what a deciding thread would take.
#include "daemon/idle_connections.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "daemon/connection.h"

namespace webgate::daemon {
namespace {

using namespace std::chrono_literals;

class IdleConnectionsTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(idle_.open()); }

  // A kept-alive connection as a deciding thread holds it after an answer; its peer's end
  // goes into peers_. `slowPeer`: one whose next frames were never there at once.
  Connection answered(bool slowPeer = false) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    peers_.emplace_back(fds[1]);
    auto conn = count_.admit(base::Fd(fds[0]), /*keptAlive=*/true);
    EXPECT_TRUE(conn.has_value());
    conn->readNext();  // Idle
    for (int i = 0; slowPeer && i < 100 && conn->asksAtOnce(); ++i)
      conn->noteNextFrameRead(false);
    EXPECT_EQ(conn->asksAtOnce(), !slowPeer);
    return std::move(*conn);
  }

  // Whether the deciding threads would be woken now.
  bool wakes() {
    pollfd p{.fd = idle_.fd(), .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) == 1;
  }

  void peerWrites(std::size_t peer) { ASSERT_EQ(::write(peers_[peer].get(), "x", 1), 1); }

  ConnectionCount count_{100};
  IdleConnections idle_{1h};
  std::vector<base::Fd> peers_;
};

TEST_F(IdleConnectionsTest, BytesWakeTheThreadsAndOneTakesTheConnection) {
  idle_.park(answered());
  EXPECT_FALSE(wakes()) << "quiet while the peer says nothing";
  EXPECT_FALSE(idle_.takeReady());
  peerWrites(0);
  EXPECT_TRUE(wakes());
  auto conn = idle_.takeReady();
  ASSERT_TRUE(conn);
  EXPECT_FALSE(idle_.takeReady()) << "taken once only";
  EXPECT_FALSE(wakes()) << "one-shot: its unread bytes wake nobody else";

  // Answered and parked again, it is watched again.
  char buf[8];
  ASSERT_EQ(::read(conn->fd(), buf, sizeof buf), 1);
  conn->readNext();
  idle_.park(std::move(*conn));
  EXPECT_FALSE(wakes());
  peerWrites(0);
  EXPECT_TRUE(idle_.takeReady());
  EXPECT_EQ(count_.open(), 0) << "ended as the taker let it go";
}

// The holder of a connection may park it without reading its socket empty, and its peer may
// write while another thread looks for ready connections: in every order, and whichever way
// the connection is watched, the bytes wake exactly one taker once it is parked.
TEST_F(IdleConnectionsTest, BytesThatCameWhileItWasAwayWakeATakerOnceItIsParked) {
  struct Case {
    const char* name;
    bool writeBeforeFirstPark;  // unread bytes when it is first registered
    bool otherThreadLooks;      // another thread looks while the connection is held
  };
  for (const bool slowPeer : {false, true}) {
    for (const Case& c : {Case{"unread at the first park", true, false},
                          Case{"written while held, nobody looked", false, false},
                          Case{"written while held, another thread looked", false, true}}) {
      SCOPED_TRACE(fmt::format("{}, {}", slowPeer ? "slow peer" : "quick peer", c.name));
      peers_.clear();
      Connection conn = answered(slowPeer);
      if (c.writeBeforeFirstPark) {
        peerWrites(0);
      } else {
        idle_.park(std::move(conn));
        peerWrites(0);
        auto held = idle_.takeReady();
        ASSERT_TRUE(held);
        conn = std::move(*held);
        char buf[8];
        ASSERT_EQ(::read(conn.fd(), buf, sizeof buf), 1);
        peerWrites(0);  // the next frame, before the holder parks it again
        if (c.otherThreadLooks) {
          EXPECT_FALSE(idle_.takeReady()) << "nothing parked to take yet";
        }
      }
      idle_.park(std::move(conn));
      EXPECT_TRUE(wakes());
      auto taken = idle_.takeReady();
      ASSERT_TRUE(taken) << "the unread byte must not be lost";
      EXPECT_FALSE(idle_.takeReady()) << "taken once only";
      EXPECT_FALSE(wakes());
      // Parked again with nothing new, it wakes nobody; a new byte wakes a taker.
      char buf[8];
      ASSERT_EQ(::read(taken->fd(), buf, sizeof buf), 1);
      idle_.park(std::move(*taken));
      EXPECT_FALSE(idle_.takeReady());
      peerWrites(0);
      EXPECT_TRUE(idle_.takeReady());
    }
  }
}

TEST_F(IdleConnectionsTest, AConnectionThatIdledOutIsWatchedAgainWhenParkedAgain) {
  idle_.park(answered());
  auto expired = idle_.takeExpired(Connection::Clock::now() + 2h);
  ASSERT_EQ(expired.size(), 1u);
  idle_.park(std::move(expired[0]));  // a frame came at its last look and was answered
  EXPECT_FALSE(wakes());
  peerWrites(0);
  EXPECT_TRUE(idle_.takeReady());
}

TEST_F(IdleConnectionsTest, APeerThatEndsAParkedConnectionWakesATaker) {
  idle_.park(answered());
  peers_[0] = base::Fd();
  auto conn = idle_.takeReady();
  ASSERT_TRUE(conn);
  char buf[1];
  EXPECT_EQ(::read(conn->fd(), buf, sizeof buf), 0) << "the taker reads the end of stream";
}

TEST_F(IdleConnectionsTest, AnEventOfAConnectionThatLeftNamesNoLaterOne) {
  idle_.park(answered());
  peerWrites(0);  // its event is pending when it idles out
  auto expired = idle_.takeExpired(Connection::Clock::now() + 2h);
  ASSERT_EQ(expired.size(), 1u);
  idle_.park(answered());  // takes the freed slot
  EXPECT_FALSE(idle_.takeReady()) << "the old event names the old connection";
  peerWrites(1);
  auto conn = idle_.takeReady();
  ASSERT_TRUE(conn);
  EXPECT_NE(conn->fd(), expired[0].fd());
}

TEST_F(IdleConnectionsTest, ExpiredConnectionsLeaveInParkingOrderAndUnwatched) {
  idle_.park(answered());
  std::this_thread::sleep_for(1ms);
  idle_.park(answered());
  const auto first = idle_.nextDeadline(Connection::Clock::time_point::max());
  EXPECT_TRUE(idle_.takeExpired(first - 1ns).empty());
  auto expired = idle_.takeExpired(first);
  ASSERT_EQ(expired.size(), 1u);
  peerWrites(0);
  EXPECT_FALSE(wakes()) << "the first one is no longer watched";
  EXPECT_GT(idle_.nextDeadline(Connection::Clock::time_point::max()), first);
  auto later = idle_.takeExpired(Connection::Clock::now() + 2h);
  EXPECT_EQ(later.size(), 1u);
  EXPECT_EQ(idle_.nextDeadline(Connection::Clock::time_point::max()),
            Connection::Clock::time_point::max());
  later.clear();
  EXPECT_EQ(count_.open(), 1) << "the first one is still held by its taker";
}

TEST_F(IdleConnectionsTest, CloseEndsParkedConnectionsAndThoseParkedAfter) {
  idle_.park(answered());
  peerWrites(0);
  auto held = idle_.takeReady();
  ASSERT_TRUE(held);
  idle_.park(answered());
  EXPECT_EQ(count_.open(), 2);
  idle_.close();
  EXPECT_EQ(count_.open(), 1) << "the parked one ended";
  held->readNext();
  idle_.park(std::move(*held));
  EXPECT_EQ(count_.open(), 0) << "parked after the close: ended";
}

TEST_F(IdleConnectionsTest, TheKeeperIsWokenOnlyWhenItSleepsPastTheNewDeadline) {
  int wakesKeeper = 0;
  idle_.setKeeperWake([&] { ++wakesKeeper; });
  // The keeper looked and found nothing: it sleeps without an idle deadline.
  idle_.nextDeadline(Connection::Clock::time_point::max());
  idle_.park(answered());
  EXPECT_EQ(wakesKeeper, 1);
  idle_.park(answered());
  EXPECT_EQ(wakesKeeper, 1) << "a later deadline than the one it already wakes for";
}

}  // namespace
}  // namespace webgate::daemon
