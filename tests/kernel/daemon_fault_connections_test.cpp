// webgated holding thousands of connections at once, most of them idle or sending one byte
// at a time: the other clients are still answered promptly, every held connection is closed
// at request_timeout_ms, and the daemon's descriptors come back to where they were. Runs as
// root inside a private network namespace made for this test binary.
#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "../support/daemon_runner.h"
#include "wire/message.h"

namespace webgate {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using Clock = std::chrono::steady_clock;

constexpr auto kRequestTimeout = 2000ms;

double msSince(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// How a held connection behaves until the daemon closes it.
enum class Kind {
  Idle,       // connects and sends nothing
  Trickle,    // sends a whole request one byte every 10 ms: done well within the deadline
  Slowloris,  // one byte every 250 ms: still sending when the deadline passes
};

struct Held {
  int fd = -1;
  Kind kind = Kind::Idle;
  Clock::time_point opened;
  Clock::time_point nextByte;
  std::size_t sent = 0;
  std::string received;
  std::optional<Clock::time_point> closed;
};

class ConnectionFloodTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root inside a private network namespace";
    sh("ipset -exist restore <<'EOF'\n"
       "create f.black hash:net family inet\nadd f.black 198.51.100.0/24\n"
       "create f.white hash:net family inet\nadd f.white 192.0.2.10\n"
       "EOF");
    // The daemon inherits this limit: 10,000 held connections plus its own descriptors.
    // Raising the hard limit needs CAP_SYS_RESOURCE, which a sandbox may withhold; the soft
    // limit can always go up to the hard one.
    rlimit limit{65536, 65536};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
      limit.rlim_cur = limit.rlim_max;
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0) << std::strerror(errno);
    }
    ASSERT_GE(limit.rlim_cur, static_cast<rlim_t>(scaled(10000) + 1000))
        << "the descriptor limit cannot hold the connections";
  }
};

TEST_F(ConnectionFloodTest, HeldConnectionsDoNotStarveOthersAndAllCloseAtTheDeadline) {
  TempDir dir("webgated-flood");
  DaemonProcess daemon(dir.path());
  daemon.writeConfig("request_timeout_ms = " + std::to_string(kRequestTimeout.count()) +
                     "\nipset_workers_num = 4\n"
                     // The flood alone fills the default cap; the ordinary clients need room.
                     "max_connections = 20000\n"
                     "whitelist_ipset = f.white\nblacklist_ipset = f.black\n"
                     "graylist_ipset = f.none\nsplash_ipset = f.none\n"
                     "remote_proxy_ipset = f.none\nignorelist_ipset = f.none\n");
  daemon.start(/*debug=*/false);
  ASSERT_TRUE(ask(daemon.socket(), requestFor("192.0.2.1"))) << "warm-up";
  const int fdBefore = daemon.fdCount();
  const std::string fdsBefore = daemon.fdListing();
  const long rssBefore = daemon.rssKb();
  ASSERT_GT(fdBefore, 0);

  const std::string frame = wire::frameMessage(requestFor("198.51.100.8").Marshal());
  const int total = scaled(10000);
  const int trickles = std::max(1, total / 20);
  std::vector<Held> held(static_cast<std::size_t>(total));
  const auto openBegin = Clock::now();
  for (int i = 0; i < total; ++i) {
    Held& h = held[static_cast<std::size_t>(i)];
    // The senders come last, so that their bytes start right after their connect.
    h.kind = i >= total - trickles       ? Kind::Trickle
             : i >= total - 2 * trickles ? Kind::Slowloris
                                         : Kind::Idle;
    h.fd = connectTo(daemon.socket());
    ASSERT_GE(h.fd, 0) << "connection " << i << ": " << std::strerror(errno);
    h.opened = h.nextByte = Clock::now();
  }
  const double openMs = msSince(openBegin, Clock::now());

  // Ordinary clients, all while the flood is held: each must get the right answer quickly.
  std::mutex latencyMutex;
  std::vector<Clock::duration> latencies;
  std::atomic<int> wrong{0};
  const int perClient = scaled(100);
  std::vector<std::jthread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < perClient; ++i) {
        const bool black = (i + c) % 2 == 0;
        const auto result = exchange(
            daemon.socket(), requestFor(black ? "198.51.100.9" : "192.0.2.1"), kRequestTimeout * 2);
        const auto expected = black ? wire::Response_Action::DENY : wire::Response_Action::PASS;
        if (result.outcome != Outcome::Answered || result.response->Action != expected)
          ++wrong;
        const std::lock_guard lock(latencyMutex);
        latencies.push_back(result.latency);
      }
    });
  }

  // One loop plays every held connection: it trickles bytes and watches for the close.
  const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(epollFd, 0);
  std::unordered_map<int, Held*> byFd;
  for (auto& h : held) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = h.fd;
    ASSERT_EQ(::epoll_ctl(epollFd, EPOLL_CTL_ADD, h.fd, &ev), 0);
    byFd[h.fd] = &h;
  }
  int open = total;
  int fdPeak = 0;
  long rssPeak = 0;
  auto nextSample = Clock::now();
  const auto giveUp = Clock::now() + kRequestTimeout + 10s;
  while (open > 0 && Clock::now() < giveUp) {
    const auto now = Clock::now();
    for (auto& h : held) {
      if (h.closed || h.kind == Kind::Idle || h.sent >= frame.size() || now < h.nextByte)
        continue;
      if (::send(h.fd, frame.data() + h.sent, 1, MSG_NOSIGNAL) == 1)
        ++h.sent;
      h.nextByte = now + (h.kind == Kind::Trickle ? 10ms : 250ms);
    }
    epoll_event events[256];
    const int n = ::epoll_wait(epollFd, events, 256, 5);
    for (int e = 0; e < n; ++e) {
      Held& h = *byFd[events[e].data.fd];
      char buf[4096];
      const ssize_t got = ::read(h.fd, buf, sizeof buf);
      if (got > 0) {
        h.received.append(buf, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR)
        continue;
      h.closed = Clock::now();
      ::epoll_ctl(epollFd, EPOLL_CTL_DEL, h.fd, nullptr);
      ::close(h.fd);
      --open;
    }
    if (open > total / 2 && Clock::now() >= nextSample) {
      nextSample = Clock::now() + 200ms;  // listing 10,000 descriptors is not free
      fdPeak = std::max(fdPeak, daemon.fdCount());
      rssPeak = std::max(rssPeak, daemon.rssKb());
    }
  }
  ::close(epollFd);
  clients.clear();
  for (auto& h : held) {
    if (!h.closed)
      ::close(h.fd);
  }

  // The daemon closes its side at once, but gives the descriptors back a little later.
  int fdAfter = daemon.fdCount();
  for (int i = 0; i < 100 && fdAfter != fdBefore; ++i) {
    std::this_thread::sleep_for(50ms);
    fdAfter = daemon.fdCount();
  }
  const long rssAfter = daemon.rssKb();

  struct Tally {
    int count = 0, answered = 0, early = 0, late = 0, open = 0;
    double maxCloseMs = 0;
  };
  std::unordered_map<int, Tally> tally;
  std::vector<Clock::duration> idleCloses;
  const double limitMs = static_cast<double>(kRequestTimeout.count());
  for (const auto& h : held) {
    Tally& t = tally[static_cast<int>(h.kind)];
    ++t.count;
    if (!h.closed) {
      ++t.open;
      continue;
    }
    const double closeMs = msSince(h.opened, *h.closed);
    if (h.kind == Kind::Idle)
      idleCloses.push_back(*h.closed - h.opened);
    t.maxCloseMs = std::max(t.maxCloseMs, closeMs);
    if (decodeAnswer(h.received))
      ++t.answered;
    else if (closeMs < limitMs - 50)
      ++t.early;
    else if (closeMs > limitMs + 5000)  // measured from the connect: the accept may lag
      ++t.late;
  }
  const Tally& idle = tally[static_cast<int>(Kind::Idle)];
  const Tally& trickle = tally[static_cast<int>(Kind::Trickle)];
  const Tally& slow = tally[static_cast<int>(Kind::Slowloris)];

  std::printf(
      "FIGURES connections held=%d (idle %d, trickling in time %d, too slow %d), opened in %.0f "
      "ms\n"
      "FIGURES other clients: %zu requests, wrong or missing answers %d, latency p50 %.2f ms "
      "p99 %.2f ms max %.2f ms\n"
      "FIGURES closes: idle answered %d early %d late %d open %d, closed at p50 %.0f ms p99 "
      "%.0f ms last %.0f ms; "
      "trickle answered %d/%d; too slow answered %d early %d late %d open %d, last at %.0f ms\n"
      "FIGURES daemon fds before %d peak %d after %d; RSS before %ld kB peak %ld kB after %ld kB\n",
      total, idle.count, trickle.count, slow.count, openMs, latencies.size(), wrong.load(),
      percentileMs(latencies, 50), percentileMs(latencies, 99), percentileMs(latencies, 100),
      idle.answered, idle.early, idle.late, idle.open, percentileMs(idleCloses, 50),
      percentileMs(idleCloses, 99), idle.maxCloseMs, trickle.answered, trickle.count, slow.answered,
      slow.early, slow.late, slow.open, slow.maxCloseMs, fdBefore, fdPeak, fdAfter, rssBefore,
      rssPeak, rssAfter);

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(latencies.size(), static_cast<std::size_t>(4 * perClient));
  // Prompt means well inside the deadline that the held connections are waiting out.
  EXPECT_LT(percentileMs(latencies, 99), limitMs / 4);
  EXPECT_EQ(idle.answered + idle.early + idle.late + idle.open, 0);
  std::size_t leastSent = frame.size();
  for (const auto& h : held) {
    if (h.kind == Kind::Trickle && !decodeAnswer(h.received))
      leastSent = std::min(leastSent, h.sent);
  }
  EXPECT_EQ(trickle.answered, trickle.count)
      << "a request finished in time is answered; an unanswered one had sent " << leastSent
      << " of " << frame.size() << " bytes";
  EXPECT_EQ(slow.answered + slow.early + slow.late + slow.open, 0);
  EXPECT_GE(fdPeak, fdBefore + total / 2) << "the flood was really held";
  // A leak is more descriptors after than before. Fewer is no fault: the count before may
  // catch a probe connection of the start-up wait that the daemon has not closed yet.
  EXPECT_LE(fdAfter, fdBefore) << "descriptors leaked; before:\n"
                               << fdsBefore << "after:\n"
                               << daemon.fdListing();
  ASSERT_TRUE(daemon.running());
  auto answer = ask(daemon.socket(), requestFor("198.51.100.8"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Action, wire::Response_Action::DENY);
}

}  // namespace
}  // namespace webgate
