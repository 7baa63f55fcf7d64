// Several daemons on one Redis: a splash challenge issued by one is answered at another, a
// captcha pass recorded at one lets the client through the others, and both outlive a
// reload. A store that hangs or goes away never holds a decision beyond its timeout; the
// daemons go on with local memory and share again once it is back. The keys expire when the
// local tables would forget, and the table's bounds hold per prefix. Runs as root inside a
// private network namespace, with a redis-server of its own on a Unix socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../support/daemon_runner.h"
#include "../support/redis_server.h"
#include "challenge/challenge_table.h"
#include "store/redis_store.h"
#include "store/shared_challenges.h"
#include "store/shared_passes.h"
#include "wire/message.h"

namespace webgate {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using Action = wire::Response_Action;

constexpr const char* kSplashClient = "192.0.2.88";
constexpr const char* kGrayClient = "192.0.2.77";
constexpr const char* kValidatePath = "/splashcheck";

// A captcha verification service that accepts every answer.
class PassingVerifier {
 public:
  PassingVerifier() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
          return;
        std::string request;
        char buf[4096];
        for (ssize_t n; request.find("\r\n\r\n") == std::string::npos &&
                        (n = ::read(client, buf, sizeof buf)) > 0;)
          request.append(buf, static_cast<std::size_t>(n));
        const std::string body = R"({"success": true})";
        writeAll(client, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        ::close(client);
      }
    });
  }
  ~PassingVerifier() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/siteverify"; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The number a browser would send back: each token is a sum of digit terms, each digit the
// count of its "!+[]" and "!![]".
std::optional<std::int64_t> challengeNumber(const std::string& page) {
  std::int64_t sum = 0;
  for (const char* name : {"west", "east"}) {
    const std::regex pattern(std::string("var ") + name + " = (.*?);\n");
    std::smatch match;
    if (!std::regex_search(page, match, pattern))
      return std::nullopt;
    const std::string token = match[1];
    std::int64_t value = 0;
    for (std::size_t open = token.find("(+", 1); open != std::string::npos;
         open = token.find("(+", open + 1)) {
      const std::size_t close = token.find(')', open);
      const std::string digit = token.substr(open, close - open);
      int d = 0;
      for (std::size_t at = 0; (at = digit.find("!+[]", at)) != std::string::npos; ++at)
        ++d;
      for (std::size_t at = 0; (at = digit.find("!![]", at)) != std::string::npos; ++at)
        ++d;
      value = value * 10 + d;
    }
    sum += value;
  }
  return sum;
}

wire::Request pageRequest(const std::string& ip, const std::string& path) {
  wire::Request request = requestFor(ip);
  request.Url = "http://www.example.org" + path;
  request.Header = {{"Accept", "text/html"}};
  return request;
}

class SharedStateTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root inside a private network namespace";
    if (!haveRedisServer())
      GTEST_SKIP() << "needs redis-server (scripts/install-deps.sh installs it)";
    sh("ipset -exist restore <<'EOF'\n"
       "create r.splash hash:net family inet\nadd r.splash 192.0.2.88\n"
       "create r.gray hash:net family inet\nadd r.gray 192.0.2.77\n"
       "EOF");
    redis_.start();
  }

  std::string config(const std::string& extra = {}) const {
    return "whitelist_ipset = r.none\nblacklist_ipset = r.none\ngraylist_ipset = r.gray\n"
           "splash_ipset = r.splash\nremote_proxy_ipset = r.none\nignorelist_ipset = r.none\n"
           "splash_enabled = true\nsplash_validate_path = " +
           std::string(kValidatePath) +
           "\nsplash_validate_arg = gfidchk\n"
           "splash_cookie_trusted_key = shared-trusted-key-of-the-cluster\n"
           "splash_cookie_untrusted_key = shared-untrusted-key-of-the-cluster\n"
           "captcha_server = " +
           verifier_.url() + "\nstate_store = " + redis_.url() + "\n" + extra;
  }

  // Starts a daemon in dir_/<name> on config(extra).
  std::unique_ptr<DaemonProcess> startDaemon(const std::string& name,
                                             const std::string& extra = {}) {
    const fs::path dir = dir_.path() / name;
    fs::create_directories(dir / "run");
    auto daemon = std::make_unique<DaemonProcess>(dir);
    daemon->writeConfig(config(extra));
    daemon->start();
    return daemon;
  }

  // Issues a splash challenge at `daemon` for `path`; its number.
  std::int64_t issue(const DaemonProcess& daemon, const std::string& path) {
    const auto answer = ask(daemon.socket(), pageRequest(kSplashClient, path));
    if (!answer || answer->Action != Action::SPLASH) {
      ADD_FAILURE() << "no splash page";
      return -1;
    }
    const auto number = challengeNumber(answer->Splashscreen);
    EXPECT_TRUE(number) << answer->Splashscreen;
    return number.value_or(-1);
  }

  std::optional<wire::Response> answerAt(const DaemonProcess& daemon, std::int64_t number) {
    return ask(daemon.socket(),
               pageRequest(kSplashClient,
                           std::string(kValidatePath) + "?gfidchk=" + std::to_string(number)));
  }

  // Counts of `text` in the daemon's log, waiting up to `limit` for at least `count`.
  static int logCount(const DaemonProcess& daemon, const std::string& text, int count = 0,
                      std::chrono::milliseconds limit = 0ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::string log = readFile(daemon.log());
      int seen = 0;
      for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        ++seen;
      if (seen >= count || std::chrono::steady_clock::now() >= end)
        return seen;
      std::this_thread::sleep_for(20ms);
    }
  }

  TempDir dir_{"webgated-store"};
  PassingVerifier verifier_;
  RedisServer redis_{dir_.path()};
};

TEST_F(SharedStateTest, ChallengeAndPassTravelBetweenDaemonsAndOutliveAReload) {
  // This test is about what travels, not about a slow store: a call that outlived the usual
  // 50 ms on a loaded sanitizer run would fall back to local memory and look like a loss.
  const std::string patient = "state_store_timeout_ms = 2000\n";
  auto a = startDaemon("a", patient);
  auto b = startDaemon("b", patient);

  // Issued at A, answered at B, with the URL A stored; the number is then spent everywhere.
  const std::int64_t first = issue(*a, "/shop?item=3");
  const auto atB = answerAt(*b, first);
  ASSERT_TRUE(atB);
  ASSERT_EQ(atB->Action, Action::SPLASH_PASS) << readFile(b->log());
  ASSERT_TRUE(atB->Splashredirect);
  EXPECT_EQ(atB->Splashredirect->Location, "http://www.example.org/shop?item=3");
  EXPECT_FALSE(atB->Splashredirect->Cookie.empty());
  EXPECT_EQ(answerAt(*a, first)->Action, Action::NOTFOUND);
  EXPECT_EQ(answerAt(*b, first)->Action, Action::NOTFOUND);

  // A captcha solved at A lets the client through B.
  EXPECT_EQ(ask(b->socket(), pageRequest(kGrayClient, "/page"))->Action, Action::CAPTCHA);
  wire::Request solved = pageRequest(kGrayClient, "/captchacheck");
  solved.Captcha = "token";
  EXPECT_EQ(ask(a->socket(), solved)->Action, Action::CAPTCHA_PASS);
  EXPECT_EQ(ask(b->socket(), pageRequest(kGrayClient, "/page"))->Action, Action::PASS);

  // Both survive a reload of both daemons.
  const std::int64_t second = issue(*a, "/after-reload");
  a->signal(SIGHUP);
  b->signal(SIGHUP);
  for (auto* d : {a.get(), b.get()}) {
    ASSERT_EQ(logCount(*d, "state store connected", 2, 10s), 2) << readFile(d->log());
    d->waitForSocket();
  }
  EXPECT_EQ(ask(a->socket(), pageRequest(kGrayClient, "/page"))->Action, Action::PASS);
  EXPECT_EQ(ask(b->socket(), pageRequest(kGrayClient, "/page"))->Action, Action::PASS);
  const auto afterReload = answerAt(*b, second);
  ASSERT_TRUE(afterReload);
  EXPECT_EQ(afterReload->Action, Action::SPLASH_PASS) << readFile(b->log());
}

TEST_F(SharedStateTest, AStoreThatHangsOrGoesNeverHoldsADecision) {
  auto a = startDaemon("a");
  auto b = startDaemon("b");
  const std::int64_t before = issue(*a, "/issued-before");

  // Requests of every kind from four clients, each answered within response_timeout_ms (500).
  std::atomic<bool> loading{true};
  std::atomic<int> answered{0}, late{0}, unanswered{0};
  std::vector<std::jthread> clients;
  for (const std::string path : {"/page", "/captchacheck", "/splashcheck?gfidchk=7"}) {
    clients.emplace_back([&, path] {
      const std::string ip = path == "/captchacheck" ? kGrayClient : kSplashClient;
      while (loading) {
        wire::Request request = pageRequest(ip, path);
        request.Captcha = "token";
        const auto result = exchange(a->socket(), request, 3s);
        if (result.outcome != Outcome::Answered ||
            result.response->Status != wire::Response_Status::OK)
          ++unanswered;
        else if (result.latency > 500ms)
          ++late;
        else
          ++answered;
      }
    });
  }
  clients.emplace_back([&] {
    while (loading) {
      const auto result = exchange(a->socket(), pageRequest(kGrayClient, "/page"), 3s);
      if (result.outcome != Outcome::Answered)
        ++unanswered;
      else if (result.latency > 500ms)
        ++late;
      else
        ++answered;
    }
  });

  // A server that hangs: commands time out, the daemon goes on with local memory.
  std::this_thread::sleep_for(200ms);
  redis_.pause();
  ASSERT_EQ(logCount(*a, "state store unreachable", 1, 5s), 1) << readFile(a->log());
  std::this_thread::sleep_for(300ms);
  // Issued and answered locally while the store is away.
  const std::int64_t local = issue(*a, "/issued-locally");
  EXPECT_EQ(answerAt(*a, local)->Action, Action::SPLASH_PASS);
  redis_.resume();
  ASSERT_EQ(logCount(*a, "state store is back", 1, 10s), 1) << readFile(a->log());
  // What the store held before it hung is still there.
  const auto atB = answerAt(*b, before);
  ASSERT_TRUE(atB);
  EXPECT_EQ(atB->Action, Action::SPLASH_PASS);

  // A server that goes away, and comes back empty on the same socket. B, idle, finds out by
  // its pings: the connections it holds die with the server.
  const int backAtB = logCount(*b, "state store is back");
  redis_.stop();
  ASSERT_EQ(logCount(*a, "state store unreachable", 2, 5s), 2) << readFile(a->log());
  std::this_thread::sleep_for(300ms);
  redis_.start();
  ASSERT_EQ(logCount(*a, "state store is back", 2, 15s), 2) << readFile(a->log());
  loading = false;
  clients.clear();

  EXPECT_GT(answered.load(), 20);
  EXPECT_EQ(late.load(), 0);
  EXPECT_EQ(unanswered.load(), 0);
  // One warning per outage, however many requests met it.
  EXPECT_EQ(logCount(*a, "state store unreachable"), 2);
  EXPECT_EQ(logCount(*a, "state store is back"), 2);

  // Sharing resumes.
  ASSERT_EQ(logCount(*b, "state store is back", backAtB + 1, 15s), backAtB + 1)
      << readFile(b->log());
  const std::int64_t resumed = issue(*a, "/resumed");
  const auto shared = answerAt(*b, resumed);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->Action, Action::SPLASH_PASS) << readFile(b->log());
}

// What each key holds and for how long: as long as the local table would keep it.
TEST_F(SharedStateTest, KeysExpireWhenTheLocalTablesWouldForget) {
  auto a = startDaemon("a", "captcha_check_ttl = 1\nstate_store_prefix = ttl:\n");
  (void)issue(*a, "/x");
  wire::Request solved = pageRequest(kGrayClient, "/captchacheck");
  solved.Captcha = "token";
  ASSERT_EQ(ask(a->socket(), solved)->Action, Action::CAPTCHA_PASS);

  struct Lifetime {
    std::string key;
    long long low, high;  // PTTL in milliseconds
  };
  const long long tenMinutes = 10 * 60 * 1000;
  for (const Lifetime& row : {
           Lifetime{"ttl:challenges", tenMinutes - 5000, tenMinutes},
           Lifetime{"ttl:challenge-lengths", tenMinutes - 5000, tenMinutes},
           Lifetime{"ttl:challenge-bytes", tenMinutes - 5000, tenMinutes},
           Lifetime{"ttl:pass:" + std::string(kGrayClient), 1, 1000},
       }) {
    const auto ttl = redis_.query({"PTTL", row.key});
    ASSERT_EQ(ttl.kind, store::RedisReply::Kind::Integer) << row.key << ": " << ttl.text;
    EXPECT_GE(ttl.integer, row.low) << row.key;
    EXPECT_LE(ttl.integer, row.high) << row.key;
  }
  const auto index = redis_.query({"ZRANGE", "ttl:challenges", "0", "-1"});
  EXPECT_EQ(index.kind, store::RedisReply::Kind::Other);  // an array of one number
  // The pass is gone from the store after captcha_check_ttl, and the client is asked again.
  EXPECT_EQ(ask(a->socket(), pageRequest(kGrayClient, "/page"))->Action, Action::PASS);
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (redis_.query({"EXISTS", "ttl:pass:" + std::string(kGrayClient)}).integer != 0 &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(redis_.query({"EXISTS", "ttl:pass:" + std::string(kGrayClient)}).integer, 0);
  EXPECT_EQ(ask(a->socket(), pageRequest(kGrayClient, "/page"))->Action, Action::CAPTCHA);
}

struct BadStoreCase {
  const char* name;
  std::string url;
  std::string error;
};

class BadStoreTest : public testing::TestWithParam<BadStoreCase> {};

TEST_P(BadStoreTest, StartFailsWithStatusOne) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root inside a private network namespace";
  TempDir dir("webgated-badstore");
  DaemonProcess daemon(dir.path());
  daemon.writeConfig("state_store = " + GetParam().url + "\n");
  const std::string command = "timeout 10 " + kDaemonPath + " -f " + daemon.config().string() +
                              " 2>" + (dir.path() / "stderr").string();
  const int raw = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 1);
  const std::string log = readFile(daemon.log()) + readFile(dir.path() / "stderr");
  EXPECT_NE(log.find("start: state_store: " + GetParam().error), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadStoreTest,
    testing::Values(BadStoreCase{"bad_port", "redis://:s3cret@127.0.0.1:99999/0",
                                 "port \\\"99999\\\" is not 1 to 65535"},
                    BadStoreCase{"no_host", "redis://:s3cret@/1", "no host"},
                    BadStoreCase{"no_socket_path", "unix://", "no socket path"},
                    BadStoreCase{"unknown_scheme", "valkey://:s3cret@db", "unknown scheme"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the shared table's bounds and the values read back ------------------------------------

class StoreBoundsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root inside a private network namespace";
    if (!haveRedisServer())
      GTEST_SKIP() << "needs redis-server (scripts/install-deps.sh installs it)";
    redis_.start();
  }

  std::shared_ptr<store::RedisStore> open(const std::string& prefix) {
    auto url = store::parseStoreUrl(redis_.url());
    return store::RedisStore::start(*url, {.prefix = prefix, .timeout = 1000ms});
  }

  TempDir dir_{"webgated-bounds"};
  RedisServer redis_{dir_.path()};
};

TEST_F(StoreBoundsTest, EntriesAndBytesAreBoundedPerPrefix) {
  const challenge::ChallengeLimits limits{
      .maxEntries = 3, .maxUrlBytes = 100, .maxAge = std::chrono::seconds(60)};
  // Two daemons on one prefix share the bounds; a third prefix has its own.
  store::SharedChallenges one(open("site:"), limits), two(open("site:"), limits),
      other(open("other:"), limits);
  const auto now = challenge::ChallengeStore::Clock::now();
  one.put(1, "/one", now);
  two.put(2, "/two", now);
  other.put(9, "/nine", now);
  one.put(3, "/three", now);
  two.put(4, "/four", now);  // a fourth entry of "site:": the oldest goes
  EXPECT_EQ(two.take(1, now), "");
  EXPECT_EQ(one.take(2, now), "/two");
  EXPECT_EQ(other.take(9, now), "/nine");

  // Bytes: 96 more make 107, past the bound of 100: the older two go.
  one.put(5, "/" + std::string(95, 'x'), now);
  EXPECT_EQ(two.take(3, now), "");
  EXPECT_EQ(two.take(4, now), "");
  EXPECT_EQ(two.take(5, now), "/" + std::string(95, 'x'));
  EXPECT_EQ(redis_.query({"GET", "site:challenge-bytes"}).text, "0");
  EXPECT_EQ(redis_.query({"ZCARD", "site:challenges"}).integer, 0);

  // A number issued again keeps only the later URL, counted once.
  one.put(6, "/first", now);
  two.put(6, "/second", now);
  EXPECT_EQ(redis_.query({"GET", "site:challenge-bytes"}).text, "7");
  EXPECT_EQ(one.take(6, now), "/second");
}

TEST_F(StoreBoundsTest, ValuesThatDoNotParseAreMisses) {
  store::SharedPasses passes(open("p:"), std::chrono::seconds(60));
  const auto now = challenge::PassMemory::Clock::now();
  const auto epochMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  struct Row {
    const char* name;
    std::string value;
    bool passed;
  };
  for (const Row& row : {
           Row{"now", std::to_string(epochMs), true},
           Row{"four_minutes_ago", std::to_string(epochMs - 240'000), true},
           Row{"too_old", std::to_string(epochMs - 241'000), false},
           Row{"far_future", std::to_string(epochMs + 3'600'000), false},
           Row{"not_a_number", "yes", false},
           Row{"trailing_garbage", std::to_string(epochMs) + "x", false},
           Row{"negative", "-5", false},
           Row{"empty", "", false},
       }) {
    ASSERT_EQ(redis_.query({"SET", "p:pass:192.0.2.9", row.value}).text, "OK");
    EXPECT_EQ(passes.hasPassed("192.0.2.9", std::chrono::minutes(4), now), row.passed) << row.name;
  }
  // A key of another type fails the command: a miss too.
  ASSERT_EQ(redis_.query({"DEL", "p:pass:192.0.2.9"}).integer, 1);
  ASSERT_EQ(redis_.query({"HSET", "p:pass:192.0.2.9", "a", "1"}).integer, 1);
  EXPECT_FALSE(passes.hasPassed("192.0.2.9", std::chrono::minutes(4), now));
}

}  // namespace
}  // namespace webgate
