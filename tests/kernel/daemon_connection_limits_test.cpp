// A local client that opens connections without end: past max_connections the daemon
// closes new ones at once and says so in one line; out of descriptors it rests its accepting
// and goes on, instead of restarting and losing what it remembers. Runs as root inside a
// private network namespace made for this test binary.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../support/daemon_runner.h"
#include "wire/message.h"

namespace webgate {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

int countLines(const std::string& log, const std::string& text) {
  int count = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
    ++count;
  return count;
}

class ConnectionLimitsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root inside a private network namespace";
    sh("ipset -exist restore <<'EOF'\n"
       "create l.black hash:net family inet\nadd l.black 198.51.100.0/24\n"
       "EOF");
    daemon_.writeConfig(
        "request_timeout_ms = 20000\nipset_workers_num = 2\n"
        "whitelist_ipset = l.none\nblacklist_ipset = l.black\ngraylist_ipset = l.none\n"
        "splash_ipset = l.none\nremote_proxy_ipset = l.none\nignorelist_ipset = l.none\n" +
        extra_);
  }
  void TearDown() override {
    for (const int fd : held_)
      ::close(fd);
  }

  void hold(int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = connectTo(daemon_.socket());
      ASSERT_GE(fd, 0) << "connection " << i;
      held_.push_back(fd);
    }
  }
  void releaseHeld() {
    for (const int fd : held_)
      ::close(fd);
    held_.clear();
  }
  // Asks until the daemon answers, for at most `limit`: it sees closed connections (and
  // resumes accepting) a little after they close.
  std::optional<wire::Response> askWithin(const std::string& ip, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      const auto result = exchange(daemon_.socket(), requestFor(ip), 2s);
      if (result.outcome == Outcome::Answered)
        return result.response;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }

  TempDir dir_{"webgated-limits"};
  DaemonProcess daemon_{dir_.path()};
  std::string extra_;
  std::vector<int> held_;
};

class ConnectionCapTest : public ConnectionLimitsTest {
 protected:
  ConnectionCapTest() { extra_ = "max_connections = 20\n"; }
};

TEST_F(ConnectionCapTest, PastTheCapNewConnectionsCloseAtOnceAndOneLineSaysSo) {
  daemon_.start(/*debug=*/false);
  ASSERT_TRUE(ask(daemon_.socket(), requestFor("192.0.2.1")));  // every probe closed
  const int idle = daemon_.fdCount();
  hold(20);
  // All twenty accepted: each holds a descriptor of the daemon's.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (daemon_.fdCount() < idle + 20 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(daemon_.fdCount(), idle + 20);

  for (int i = 0; i < 5; ++i) {
    const auto result = exchange(daemon_.socket(), requestFor("198.51.100.1"), 2s);
    EXPECT_EQ(result.outcome, Outcome::CleanClose) << i << ": " << outcomeName(result.outcome);
    EXPECT_LT(result.latency, 1s) << i;
  }

  // Room again: the next client gets its answer, the black-listed one its refusal.
  releaseHeld();
  const auto answer = askWithin("198.51.100.1", 3s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Action, wire::Response_Action::DENY);

  const std::string log = readFile(daemon_.log());
  EXPECT_EQ(countLines(log, "connection limit reached, new connections closed"), 1) << log;
  EXPECT_NE(log.find("limit=20 refused=1"), std::string::npos) << log;
  EXPECT_TRUE(daemon_.running());
}

TEST_F(ConnectionLimitsTest, OutOfDescriptorsRestsAcceptingInsteadOfRestarting) {
  // Far fewer descriptors than connections: accept fails with EMFILE while they are held.
  daemon_.limitDescriptors(64);
  daemon_.start(/*debug=*/false);
  hold(120);
  std::this_thread::sleep_for(1500ms);  // long enough for twelve failures in a row

  const std::string during = readFile(daemon_.log());
  EXPECT_EQ(countLines(during, "SIGHUP"), 0) << during;
  EXPECT_EQ(countLines(during, "accept: too many open files"), 1) << during;

  releaseHeld();
  const auto answer = askWithin("198.51.100.1", 5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Action, wire::Response_Action::DENY);
  EXPECT_TRUE(daemon_.running());
  // Still the first cycle: a restart would have begun its numbering again.
  EXPECT_EQ(countLines(readFile(daemon_.log()), "sentry error reporting disabled."), 1);
}

}  // namespace
}  // namespace webgate
