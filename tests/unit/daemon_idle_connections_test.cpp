// The watch on idle kept-alive connections, without threads: a real epoll instance stands
// in for a deciding thread and socket pairs for the connections.
#include "daemon/idle_connections.h"

#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <vector>

#include "base/fd.h"
#include "daemon/connection.h"

namespace webgate::daemon {
namespace {

using namespace std::chrono_literals;

class IdleConnectionsTest : public testing::Test {
 protected:
  void SetUp() override { idle_.addWatcher(watcher_.get()); }

  // A kept-alive connection as a deciding thread holds it after an answer; its peer's end
  // goes into peers_.
  Connection answered() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    peers_.emplace_back(fds[1]);
    auto conn = count_.admit(base::Fd(fds[0]), /*keptAlive=*/true);
    EXPECT_TRUE(conn.has_value());
    conn->readNext();  // Idle
    return std::move(*conn);
  }

  // The events the watcher has now.
  std::vector<std::uint64_t> events() {
    epoll_event got[8];
    const int n = ::epoll_wait(watcher_.get(), got, 8, 0);
    std::vector<std::uint64_t> out;
    for (int i = 0; i < n; ++i)
      out.push_back(got[i].data.u64);
    return out;
  }

  void peerWrites(std::size_t peer) { ASSERT_EQ(::write(peers_[peer].get(), "x", 1), 1); }

  ConnectionCount count_{100};
  base::Fd watcher_{::epoll_create1(EPOLL_CLOEXEC)};
  IdleConnections idle_{1h};
  std::vector<base::Fd> peers_;
};

TEST_F(IdleConnectionsTest, BytesOnAParkedConnectionHandItToTheThreadThatTheyWake) {
  EXPECT_FALSE(idle_.park(answered()));
  EXPECT_TRUE(events().empty()) << "quiet while the peer says nothing";
  peerWrites(0);
  const auto woke = events();
  ASSERT_EQ(woke.size(), 1u);
  ASSERT_TRUE(IdleConnections::isEvent(woke[0]));
  auto conn = idle_.take(woke[0]);
  ASSERT_TRUE(conn);
  EXPECT_FALSE(idle_.take(woke[0])) << "taken once only";
  EXPECT_EQ(count_.open(), 1);
}

TEST_F(IdleConnectionsTest, BytesWhileAThreadHoldsItAreReadBeforeItParksAgain) {
  EXPECT_FALSE(idle_.park(answered()));
  peerWrites(0);
  const auto first = events();
  ASSERT_EQ(first.size(), 1u);
  auto conn = idle_.take(first[0]);
  ASSERT_TRUE(conn);
  // The holder has read the frame; the peer sends the next one before the holder parks it.
  char buf[8];
  ASSERT_EQ(::read(conn->fd(), buf, sizeof buf), 1);
  peerWrites(0);
  const auto second = events();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_FALSE(idle_.take(second[0])) << "out with its holder";
  auto again = idle_.park(std::move(*conn));
  ASSERT_TRUE(again) << "handed back, or its bytes would wait for an edge that never comes";
  ASSERT_EQ(::read(again->fd(), buf, sizeof buf), 1);
  EXPECT_FALSE(idle_.park(std::move(*again))) << "parked once its bytes are read";
}

TEST_F(IdleConnectionsTest, AnEventOfAConnectionThatLeftNamesNoLaterOne) {
  EXPECT_FALSE(idle_.park(answered()));
  peerWrites(0);
  const auto stale = events();
  ASSERT_EQ(stale.size(), 1u);
  {
    auto conn = idle_.take(stale[0]);
    ASSERT_TRUE(conn);
  }  // it ends while its holder has it
  EXPECT_EQ(count_.open(), 0);
  // A new connection takes the freed slot.
  EXPECT_FALSE(idle_.park(answered()));
  EXPECT_FALSE(idle_.take(stale[0])) << "the old event is stale";
  peerWrites(1);
  const auto fresh = events();
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh[0], stale[0]);
  EXPECT_TRUE(idle_.take(fresh[0]));
}

TEST_F(IdleConnectionsTest, ExpiredConnectionsLeaveInParkingOrderAndUnwatched) {
  EXPECT_FALSE(idle_.park(answered()));
  EXPECT_FALSE(idle_.park(answered()));
  const auto first = idle_.nextDeadline(Connection::Clock::time_point::max());
  EXPECT_TRUE(idle_.takeExpired(first - 1ns).empty());
  auto expired = idle_.takeExpired(first);
  ASSERT_EQ(expired.size(), 1u);
  peerWrites(0);
  EXPECT_TRUE(events().empty()) << "no longer watched";
  auto later = idle_.takeExpired(Connection::Clock::now() + 2h);
  EXPECT_EQ(later.size(), 1u);
  EXPECT_EQ(idle_.nextDeadline(Connection::Clock::time_point::max()),
            Connection::Clock::time_point::max());
  later.clear();
  EXPECT_EQ(count_.open(), 1) << "the first one is still held by its taker";
  expired.clear();
  EXPECT_EQ(count_.open(), 0);
}

TEST_F(IdleConnectionsTest, CloseEndsParkedConnectionsAndThoseParkedAfter) {
  EXPECT_FALSE(idle_.park(answered()));
  peerWrites(0);
  auto held = idle_.take(events().at(0));
  ASSERT_TRUE(held);
  EXPECT_FALSE(idle_.park(answered()));
  EXPECT_EQ(count_.open(), 2);
  idle_.close();
  EXPECT_EQ(count_.open(), 1) << "the parked one ended";
  EXPECT_FALSE(idle_.park(std::move(*held)));
  EXPECT_EQ(count_.open(), 0) << "parked after the close: ended";
}

TEST_F(IdleConnectionsTest, TheKeeperIsWokenOnlyWhenItSleepsPastTheNewDeadline) {
  int wakes = 0;
  idle_.setKeeperWake([&] { ++wakes; });
  // The keeper looked and found nothing: it sleeps without an idle deadline.
  idle_.nextDeadline(Connection::Clock::time_point::max());
  EXPECT_FALSE(idle_.park(answered()));
  EXPECT_EQ(wakes, 1);
  EXPECT_FALSE(idle_.park(answered()));
  EXPECT_EQ(wakes, 1) << "a later deadline than the one it already wakes for";
}

}  // namespace
}  // namespace webgate::daemon
