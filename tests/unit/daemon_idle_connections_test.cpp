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

// Turns `conn` into a connection of a slow peer (its reads at once keep finding nothing) or
// of a quick one.
void turn(Connection& conn, bool slowPeer) {
  for (int i = 0; i < 100 && conn.asksAtOnce() == slowPeer; ++i)
    conn.noteNextFrameRead(!slowPeer);
  ASSERT_EQ(conn.asksAtOnce(), !slowPeer);
}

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
    turn(*conn, slowPeer);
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

// Reads what `conn` holds; notes the socket read empty when it was.
void readAll(Connection& conn) {
  char buf[64];
  ASSERT_GT(::read(conn.fd(), buf, sizeof buf), 0);
  conn.noteReadEmpty();
}

// Whatever happened while a thread held the connection, and whichever way it is watched,
// unread bytes wake exactly one taker once it is parked again, and a connection parked with
// nothing unread wakes nobody until its peer writes.
TEST_F(IdleConnectionsTest, UnreadBytesWakeATakerOnceTheConnectionIsParked) {
  struct Case {
    const char* name;
    bool slowPeer;               // at the first park
    bool writeBeforeFirstPark;   // unread bytes when it is first registered
    bool holderLeavesOneUnread;  // two bytes came; its holder read one, as a full read would
    bool writeWhileHeld;         // the next frame comes before its holder parks it again
    bool otherThreadLooks;       // another thread looks for ready connections meanwhile
    bool turnsOver;              // its peer turned slow, or quick, while it was held
  };
  const std::vector<Case> cases = {
      {"quick: unread at the first park", false, true, false, false, false, false},
      {"slow: unread at the first park", true, true, false, false, false, false},
      {"quick: written while held", false, false, false, true, false, false},
      {"slow: written while held", true, false, false, true, false, false},
      {"quick: written while held, another thread looked", false, false, false, true, true, false},
      {"slow: written while held, another thread looked", true, false, false, true, true, false},
      {"quick: a byte left unread by its holder", false, false, true, false, false, false},
      {"slow: a byte left unread by its holder", true, false, true, false, false, false},
      {"turned slow: written while held", false, false, false, true, false, true},
      {"turned quick: written while held, another thread looked", true, false, false, true, true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peers_.clear();
    Connection conn = answered(c.slowPeer);
    if (c.writeBeforeFirstPark) {
      peerWrites(0);
    } else {
      // A frame served the way a deciding thread serves it, first.
      idle_.park(std::move(conn));
      peerWrites(0);
      auto first = idle_.takeReady();
      ASSERT_TRUE(first);
      conn = std::move(*first);
      readAll(conn);
      idle_.park(std::move(conn));
      peerWrites(0);
      if (c.holderLeavesOneUnread)
        peerWrites(0);
      auto held = idle_.takeReady();
      ASSERT_TRUE(held);
      conn = std::move(*held);
      if (c.holderLeavesOneUnread) {
        char buf[1];
        ASSERT_EQ(::read(conn.fd(), buf, sizeof buf), 1);
      } else {
        readAll(conn);
      }
      if (c.writeWhileHeld)
        peerWrites(0);
      if (c.otherThreadLooks) {
        EXPECT_FALSE(idle_.takeReady()) << "nothing parked to take yet";
      }
      if (c.turnsOver)
        turn(conn, !c.slowPeer);
    }
    idle_.park(std::move(conn));
    EXPECT_TRUE(wakes());
    auto taken = idle_.takeReady();
    ASSERT_TRUE(taken) << "the unread byte must not be lost";
    EXPECT_FALSE(idle_.takeReady()) << "taken once only";
    EXPECT_FALSE(wakes());

    // Read empty and parked again, it wakes nobody; a new byte wakes a taker.
    readAll(*taken);
    idle_.park(std::move(*taken));
    EXPECT_FALSE(wakes());
    EXPECT_FALSE(idle_.takeReady());
    peerWrites(0);
    EXPECT_TRUE(idle_.takeReady());
  }
}

TEST_F(IdleConnectionsTest, AConnectionThatIdledOutIsWatchedAgainWhenParkedAgain) {
  for (const bool slowPeer : {false, true}) {
    SCOPED_TRACE(slowPeer ? "slow peer" : "quick peer");
    peers_.clear();
    idle_.park(answered(slowPeer));
    auto expired = idle_.takeExpired(Connection::Clock::now() + 2h);
    ASSERT_EQ(expired.size(), 1u);
    expired[0].noteReadEmpty();
    idle_.park(std::move(expired[0]));  // a frame came at its last look and was answered
    EXPECT_FALSE(wakes());
    peerWrites(0);
    EXPECT_TRUE(idle_.takeReady());
  }
}

TEST_F(IdleConnectionsTest, APeerThatEndsAParkedConnectionWakesATaker) {
  idle_.park(answered());
  peers_[0] = base::Fd();
  auto conn = idle_.takeReady();
  ASSERT_TRUE(conn);
  char buf[1];
  EXPECT_EQ(::read(conn->fd(), buf, sizeof buf), 0) << "the taker reads the end of stream";
}

// Connections are known by their descriptor's number, which a closed one frees for the next:
// what the watch knew of the one before (an edge that found it away) must not carry over.
TEST_F(IdleConnectionsTest, ADescriptorNumberFreedByAClosedConnectionServesTheNextOne) {
  idle_.park(answered(/*slowPeer=*/true));
  peerWrites(0);
  auto held = idle_.takeReady();
  ASSERT_TRUE(held);
  const int number = held->fd();
  readAll(*held);
  peerWrites(0);
  EXPECT_FALSE(idle_.takeReady()) << "it is away: the edge leaves a mark";
  held.reset();  // its holder ends it

  Connection next = answered(/*slowPeer=*/true);
  ASSERT_EQ(next.fd(), number);
  idle_.park(std::move(next));
  EXPECT_FALSE(wakes()) << "nothing came on the new connection";
  EXPECT_FALSE(idle_.takeReady());
  peerWrites(1);
  auto conn = idle_.takeReady();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->fd(), number);
}

// A slow peer's connection stays watched edge-triggered while a thread or the waiting room
// holds it. The first edge that finds it away leaves the mark and turns the watch off: the
// rest of a frame written piece by piece, or a hang-up, wakes the deciding threads no more,
// and nothing is lost once it is parked again.
TEST_F(IdleConnectionsTest, APeerWritingWhileItsConnectionIsAwayWakesTheThreadsOnce) {
  for (const bool hangsUp : {false, true}) {
    SCOPED_TRACE(hangsUp ? "then hangs up" : "piece by piece");
    peers_.clear();
    idle_.park(answered(/*slowPeer=*/true));
    peerWrites(0);
    auto held = idle_.takeReady();
    ASSERT_TRUE(held);
    readAll(*held);
    peerWrites(0);
    EXPECT_TRUE(wakes()) << "the first piece while away";
    EXPECT_FALSE(idle_.takeReady()) << "it is away: the edge leaves a mark";
    for (int piece = 0; piece < 3; ++piece) {
      peerWrites(0);
      EXPECT_FALSE(wakes()) << "piece " << piece;
    }
    if (hangsUp) {
      peers_[0] = base::Fd();
      EXPECT_FALSE(idle_.takeReady()) << "reported once at most, and taken as a mark";
      EXPECT_FALSE(wakes()) << "a lasting hang-up is not reported again";
    }
    idle_.park(std::move(*held));
    EXPECT_TRUE(wakes()) << "the pieces came while it was away, unread";
    auto conn = idle_.takeReady();
    ASSERT_TRUE(conn);
    char buf[16];
    EXPECT_EQ(::read(conn->fd(), buf, sizeof buf), 4);
    if (hangsUp) {
      EXPECT_EQ(::read(conn->fd(), buf, sizeof buf), 0) << "then the end of stream";
    }
  }
}

// A peer that writes its frame and shuts its side down before a thread takes the connection
// posts one edge for both. The taker's read of the frame stops at its end, short of the
// buffer, and cannot tell the end of stream is there: the next park must look again.
TEST_F(IdleConnectionsTest, AHangUpThatCameWithTheFrameIsSeenAtTheNextPark) {
  idle_.park(answered(/*slowPeer=*/true));
  peerWrites(0);
  ASSERT_EQ(::shutdown(peers_[0].get(), SHUT_WR), 0);
  auto held = idle_.takeReady();
  ASSERT_TRUE(held);
  readAll(*held);  // the frame: a read shorter than the buffer
  idle_.park(std::move(*held));
  EXPECT_TRUE(wakes()) << "its end of stream is unread";
  auto conn = idle_.takeReady();
  ASSERT_TRUE(conn);
  char buf[1];
  EXPECT_EQ(::read(conn->fd(), buf, sizeof buf), 0);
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
