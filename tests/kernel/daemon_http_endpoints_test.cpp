// The metrics page and the forward-auth endpoint of a running daemon: each request moves the
// named counters by exactly what it should (read from /metrics, parsed), forward-auth answers
// as a proxy expects and lets only a trusted caller name the client, and bad or slow HTTP
// clients get an HTTP error without holding up the daemon's socket. Runs as root inside a
// private network namespace made for this test binary.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/daemon_runner.h"
#include "../support/faulty_verifier.h"
#include "wire/message.h"

namespace webgate {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

constexpr int kMetricsPort = 19413;
constexpr int kAuthPort = 19414;

struct HttpReply {
  int status = 0;
  std::string head;
  std::string body;
};

// One HTTP exchange on a fresh TCP connection from `from` (a loopback address).
HttpReply httpExchange(int port, const std::string& raw, const std::string& from = "127.0.0.1") {
  HttpReply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}, .sin_zero = {}};
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in addr{.sin_family = AF_INET,
                   .sin_port = htons(static_cast<std::uint16_t>(port)),
                   .sin_addr = {},
                   .sin_zero = {}};
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return reply;
  }
  writeAll(fd, raw);
  std::string data;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0)
      break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0)
      break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto end = data.find("\r\n\r\n");
  if (data.size() < 12 || end == std::string::npos)
    return reply;
  reply.status = std::stoi(data.substr(9, 3));
  reply.head = data.substr(0, end);
  reply.body = data.substr(end + 4);
  return reply;
}

std::string get(const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
         "\r\n";
}

// The samples of /metrics by name with labels.
std::map<std::string, double> scrape() {
  std::map<std::string, double> samples;
  const HttpReply reply = httpExchange(kMetricsPort, get("/metrics"));
  EXPECT_EQ(reply.status, 200);
  std::istringstream in(reply.body);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with('#'))
      continue;
    const auto space = line.rfind(' ');
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

class HttpEndpointsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root inside a private network namespace";
    sh("ipset -exist restore <<'EOF'\n"
       "create m.black hash:net family inet\nadd m.black 198.51.100.0/24\n"
       "create m.white hash:net family inet\nadd m.white 192.0.2.10\n"
       "create m.gray hash:net family inet\nadd m.gray 192.0.2.77\n"
       "create m.splash hash:net family inet\nadd m.splash 192.0.2.88\n"
       "EOF");
  }
  void SetUp() override {
    std::ofstream(dir_.path() / "domains.conf") << "free.example\n";
    daemon_.writeConfig(
        "whitelist_ipset = m.white\nblacklist_ipset = m.black\ngraylist_ipset = m.gray\n"
        "splash_ipset = m.splash\nremote_proxy_ipset = m.none\nignorelist_ipset = m.none\n"
        "splash_enabled = true\nsplash_validate_path = /splashcheck\n"
        "metrics_listen = 127.0.0.1:" +
        std::to_string(kMetricsPort) + "\n" + "auth_listen = 127.0.0.1:" +
        std::to_string(kAuthPort) + "\n" + "auth_trusted = 127.0.0.1/32\n");
    daemon_.start(/*debug=*/false);
  }

  TempDir dir_{"webgated-http"};
  DaemonProcess daemon_{dir_.path()};
};

TEST_F(HttpEndpointsTest, EachRequestMovesItsCounters) {
  struct Case {
    const char* name;
    std::string ip;
    std::string url;
    std::map<std::string, double> moved;  // every sample not named here stays
  };
  const std::string req = "webgated_requests_total";
  const std::vector<Case> cases = {
      {"white",
       "192.0.2.10",
       "/",
       {{req + "{action=\"PASS\",status=\"OK\"}", 1},
        {"webgated_list_hits_total{list=\"white\"}", 1}}},
      {"black",
       "198.51.100.3",
       "/",
       {{req + "{action=\"DENY\",status=\"OK\"}", 1},
        {"webgated_list_hits_total{list=\"black\"}", 1}}},
      {"whitelisted domain",
       "192.0.2.1",
       "http://free.example/",
       {{req + "{action=\"PASS\",status=\"OK\"}", 1},
        {"webgated_list_hits_total{list=\"whitelisted_domain\"}", 1}}},
      {"gray",
       "192.0.2.77",
       "http://site.example/",
       {{req + "{action=\"CAPTCHA\",status=\"OK\"}", 1},
        {"webgated_list_hits_total{list=\"gray\"}", 1},
        {"webgated_captcha_pages_total", 1}}},
      {"splash page",
       "192.0.2.88",
       "http://site.example/",
       {{req + "{action=\"SPLASH\",status=\"OK\"}", 1},
        {"webgated_list_hits_total{list=\"splash\"}", 1},
        {"webgated_splash_challenges_total{result=\"issued\"}", 1}}},
      {"splash unknown answer",
       "192.0.2.88",
       "http://site.example/splashcheck?gfidchk=7",
       {{req + "{action=\"NOTFOUND\",status=\"OK\"}", 1},
        {"webgated_list_hits_total{list=\"splash\"}", 1},
        {"webgated_splash_challenges_total{result=\"not_found\"}", 1}}},
      {"splash bad answer",
       "192.0.2.88",
       "http://site.example/splashcheck?gfidchk=x",
       {{req + "{action=\"BADREQ\",status=\"OK\"}", 1},
        {"webgated_list_hits_total{list=\"splash\"}", 1},
        {"webgated_splash_challenges_total{result=\"bad\"}", 1}}},
      {"bad url", "192.0.2.1", "http://a b/", {{req + "{action=\"PASS\",status=\"FAIL\"}", 1}}},
  };
  for (const Case& c : cases) {
    const auto before = scrape();
    auto request = requestFor(c.ip);
    request.Url = c.url;
    request.Header.push_back({"Accept", "text/html"});
    ASSERT_TRUE(ask(daemon_.socket(), request)) << c.name;
    const auto after = scrape();
    for (const auto& [name, value] : after) {
      if (name.starts_with("webgated_decision_duration_seconds") ||
          name.starts_with("webgated_ipset_tests_total") || name == "webgated_open_connections") {
        continue;  // moved by every request, checked below
      }
      const auto want = c.moved.contains(name) ? c.moved.at(name) : 0.0;
      EXPECT_EQ(value - (before.contains(name) ? before.at(name) : 0.0), want)
          << c.name << ": " << name;
    }
    EXPECT_EQ(after.at("webgated_decision_duration_seconds_count") -
                  before.at("webgated_decision_duration_seconds_count"),
              1)
        << c.name;
    EXPECT_GT(after.at("webgated_ipset_tests_total"), before.at("webgated_ipset_tests_total"))
        << c.name;
  }
  const auto last = scrape();
  EXPECT_EQ(last.at("webgated_build_info{version=\"6.2.2\"}"), 1);
}

// A request's lists go to the kernel together, yet each request counts the TESTs and the
// refused TESTs of the lists it asked only: a missing white set once per request, a
// missing gray set only where the gray list is reached.
class FaultySetsMetricsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root inside a private network namespace";
    sh("ipset -exist restore <<'EOF'\n"
       "create m.black hash:net family inet\nadd m.black 198.51.100.0/24\n"
       "create m.white hash:net family inet\nadd m.white 192.0.2.10\n"
       "create m.gray hash:net family inet\nadd m.gray 192.0.2.77\n"
       "create m.splash hash:net family inet\nadd m.splash 192.0.2.88\n"
       "EOF");
    std::ofstream(dir_.path() / "domains.conf") << "free.example\n";
    daemon_.writeConfig(
        "whitelist_ipset = m.gone.w, m.white, ipv6://m.white6\nblacklist_ipset = m.black\n"
        "graylist_ipset = m.gone.g, m.gray\nsplash_ipset = m.splash\n"
        "remote_proxy_ipset = m.none\nignorelist_ipset = m.none\nsplash_enabled = true\n"
        "metrics_listen = 127.0.0.1:" +
        std::to_string(kMetricsPort) + "\n" + extraKeys());
    daemon_.start(/*debug=*/false);
  }
  virtual std::string extraKeys() const { return ""; }

  TempDir dir_{"webgated-faulty"};
  DaemonProcess daemon_{dir_.path()};
};

TEST_F(FaultySetsMetricsTest, OnlyAskedListsAreCounted) {
  struct Case {
    const char* name;
    std::string ip;
    std::string url;
    double tests;    // ipset_tests_total moved by
    double missing;  // ipset_errors_total{kind="missing_set"} moved by
  };
  const Case cases[] = {
      {"white", "192.0.2.10", "/", 2, 1},
      {"black", "198.51.100.3", "/", 3, 1},
      {"bad_url", "192.0.2.1", "http://a b/", 3, 1},
      {"whitelisted_domain", "192.0.2.1", "http://free.example/", 3, 1},
      {"gray", "192.0.2.77", "/", 5, 2},
      {"splash_past_missing_gray_set", "192.0.2.88", "/", 6, 2},
      {"default", "192.0.2.1", "/", 6, 2},
      {"v6_asks_only_the_missing_v6_set", "2001:db8::1", "/", 1, 1},
  };
  const std::string missing = "webgated_ipset_errors_total{kind=\"missing_set\"}";
  for (const Case& c : cases) {
    const auto before = scrape();
    auto request = requestFor(c.ip);
    request.Url = c.url;
    ASSERT_TRUE(ask(daemon_.socket(), request)) << c.name;
    const auto after = scrape();
    EXPECT_EQ(after.at("webgated_ipset_tests_total") - before.at("webgated_ipset_tests_total"),
              c.tests)
        << c.name;
    EXPECT_EQ(after.at(missing) - before.at(missing), c.missing) << c.name;
  }
}

// With the response budget spent before the first TEST, the one execution fails, and then
// each list asked goes again on its own and fails at once: every list with a TEST of the
// address's family counts one timeout, as when each list had its own execution, and the
// request ends as if in no list.
class SpentBudgetMetricsTest : public FaultySetsMetricsTest {
 protected:
  std::string extraKeys() const override { return "response_timeout_ms = -1\n"; }
};

TEST_F(SpentBudgetMetricsTest, EveryAskedListCountsOneTimeout) {
  struct Case {
    const char* name;
    std::string ip;
    std::string url;
    wire::Response_Status status;
    std::string realIpHeader;
    double tests;
    double timeouts;
  };
  const Case cases[] = {
      {"black_address", "198.51.100.3", "/", wire::Response_Status::OK, "198.51.100.3", 6, 4},
      {"white_address", "192.0.2.10", "/", wire::Response_Status::OK, "192.0.2.10", 6, 4},
      {"whitelisted_domain", "192.0.2.1", "http://free.example/", wire::Response_Status::OK,
       "<absent>", 3, 2},
      {"bad_url", "192.0.2.1", "http://a b/", wire::Response_Status::FAIL, "<absent>", 3, 2},
      {"v6_only_its_white_set", "2001:db8::1", "/", wire::Response_Status::OK, "2001:db8::1", 1, 1},
  };
  const std::string timeout = "webgated_ipset_errors_total{kind=\"timeout\"}";
  const std::string missing = "webgated_ipset_errors_total{kind=\"missing_set\"}";
  for (const Case& c : cases) {
    const auto before = scrape();
    auto request = requestFor(c.ip);
    request.Url = c.url;
    const auto answer = ask(daemon_.socket(), request);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->Action, wire::Response_Action::PASS) << c.name;
    EXPECT_EQ(answer->Status, c.status) << c.name;
    EXPECT_EQ(headerValue(*answer, "X-Real-IP"), c.realIpHeader) << c.name;
    const auto after = scrape();
    EXPECT_EQ(after.at("webgated_ipset_tests_total") - before.at("webgated_ipset_tests_total"),
              c.tests)
        << c.name;
    EXPECT_EQ(after.at(timeout) - before.at(timeout), c.timeouts) << c.name;
    EXPECT_EQ(after.at(missing) - before.at(missing), 0) << c.name << ": nothing was answered";
  }
}

TEST_F(HttpEndpointsTest, MetricsPageAnswersOnlyItsPath) {
  EXPECT_EQ(httpExchange(kMetricsPort, get("/")).status, 404);
  EXPECT_EQ(httpExchange(kMetricsPort,
                         "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
                         "Connection: close\r\n\r\n")
                .status,
            405);
  const HttpReply ok = httpExchange(kMetricsPort, get("/metrics"));
  EXPECT_NE(ok.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << ok.head;
}

TEST_F(HttpEndpointsTest, ForwardAuthAnswersAsAProxyExpects) {
  const auto facts = [](const std::string& client, const std::string& uri) {
    return "X-Forwarded-For: " + client + "\r\nX-Forwarded-Proto: http\r\n" +
           "X-Forwarded-Host: site.example\r\nX-Forwarded-Uri: " + uri + "\r\n" +
           "X-Forwarded-Method: GET\r\nUser-Agent: Browser/1.0\r\nAccept: text/html\r\n";
  };
  struct Case {
    const char* name;
    std::string from;  // the caller's address
    std::string client;
    int status;
    std::string mention;  // in the head
  };
  for (const Case& c : {
           Case{"unlisted passes", "127.0.0.1", "192.0.2.1", 200, "X-Real-IP: 192.0.2.1"},
           Case{"black denied", "127.0.0.1", "198.51.100.7", 403, ""},
           Case{"gray gets the page", "127.0.0.1", "192.0.2.77", 401, "Cache-Control: no-cache"},
           Case{"splash gets the page", "127.0.0.1", "192.0.2.88", 401, "text/html"},
           // 127.0.0.2 is not trusted: its claim is ignored and it is decided for itself.
           Case{"untrusted caller names a black client", "127.0.0.2", "198.51.100.7", 200,
                "X-Real-IP: 127.0.0.2"},
       }) {
    const HttpReply reply =
        httpExchange(kAuthPort, get("/auth", facts(c.client, "/page?a=1")), c.from);
    EXPECT_EQ(reply.status, c.status) << c.name << "\n" << reply.head;
    EXPECT_NE(reply.head.find(c.mention), std::string::npos) << c.name << "\n" << reply.head;
  }

  // The splash flow through forward-auth: the page, its answer, the redirect with the cookie.
  const HttpReply page = httpExchange(kAuthPort, get("/auth", facts("192.0.2.88", "/shop")));
  ASSERT_EQ(page.status, 401);
  const auto expression = [&](const std::string& name) {
    const std::string start = "var " + name + " = ";
    const auto at = page.body.find(start);
    EXPECT_NE(at, std::string::npos) << page.body;
    const auto from = at + start.size();
    return page.body.substr(from, page.body.find(';', from) - from);
  };
  const std::string answerScript = "var west = " + expression("west") +
                                   "; var east = " + expression("east") +
                                   "; console.log(String(west + east));";
  const std::string scriptFile = (dir_.path() / "sum.js").string();
  std::ofstream(scriptFile) << answerScript;
  if (std::system("command -v node >/dev/null") != 0)
    GTEST_SKIP() << "node is not installed";
  sh("node " + scriptFile + " > " + (dir_.path() / "sum").string());
  std::string sum = readFile(dir_.path() / "sum");
  sum.erase(sum.find_last_not_of("\n") + 1);
  const HttpReply passed =
      httpExchange(kAuthPort, get("/auth", facts("192.0.2.88", "/splashcheck?gfidchk=" + sum)));
  EXPECT_EQ(passed.status, 302) << passed.head;
  EXPECT_NE(passed.head.find("Location: http://site.example/shop"), std::string::npos)
      << passed.head;
  EXPECT_NE(passed.head.find("Set-Cookie: gfsplashuid="), std::string::npos) << passed.head;
}

TEST_F(HttpEndpointsTest, BadHttpClientsGetErrorsAndNeverStallTheSocket) {
  // Headers beyond the per-request cap, and a request line that is no HTTP.
  const std::string huge(200 * 1024, 'a');
  const HttpReply tooBig = httpExchange(kAuthPort, get("/auth", "X-Big: " + huge + "\r\n"));
  EXPECT_TRUE(tooBig.status == 431 || tooBig.status == 413) << tooBig.status;
  const HttpReply garbage = httpExchange(kAuthPort, "\x01\x02 nonsense\r\n\r\n");
  EXPECT_EQ(garbage.status, 400) << garbage.head;

  // Slow clients hold HTTP connections open without a byte; the socket answers meanwhile.
  std::vector<int> held;
  for (int i = 0; i < 50; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{
        .sin_family = AF_INET, .sin_port = htons(kAuthPort), .sin_addr = {}, .sin_zero = {}};
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    writeAll(fd, "GET /auth HTTP/1.1\r\nHost: x\r\n");  // and never the rest
    held.push_back(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    const auto answer = ask(daemon_.socket(), requestFor("198.51.100.9"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Action, wire::Response_Action::DENY);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(httpExchange(kMetricsPort, get("/metrics")).status, 200);
  for (const int fd : held)
    ::close(fd);
}

// Captcha answers that wait on a service which never answers hold forward-auth threads for
// the whole verification time-out, as many at once as the daemon lets verifications wait
// (half its deciding threads); the endpoint still answers every other caller at once.
TEST(ForwardAuthVerificationTest, AnswersWaitingOnTheServiceHoldUpNoOtherCaller) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root inside a private network namespace";
  sh("ipset -exist restore <<'EOF'\n"
     "create m.black hash:net family inet\nadd m.black 198.51.100.0/24\n"
     "create m.gray hash:net family inet\nadd m.gray 192.0.2.77\n"
     "EOF");
  FaultyVerifier verifier(VerifierFault::Hang);
  TempDir dir("webgated-auth-verify");
  DaemonProcess daemon(dir.path());
  for (const int workers : {2, 4}) {
    SCOPED_TRACE("ipset_workers_num = " + std::to_string(workers));
    daemon.writeConfig("ipset_workers_num = " + std::to_string(workers) +
                       "\ncaptcha_server = " + verifier.url() +
                       "\ncaptcha_verify_timeout_ms = 3000\n"
                       "whitelist_ipset = m.none\nblacklist_ipset = m.black\n"
                       "graylist_ipset = m.gray\nsplash_ipset = m.none\n"
                       "remote_proxy_ipset = m.none\nignorelist_ipset = m.none\n"
                       "auth_listen = 127.0.0.1:" +
                       std::to_string(kAuthPort) + "\nauth_trusted = 127.0.0.1/32\n");
    daemon.start(/*debug=*/false);
    const auto facts = [](const std::string& client, const std::string& uri) {
      return "X-Forwarded-For: " + client + "\r\nX-Forwarded-Host: site.example\r\n" +
             "X-Forwarded-Uri: " + uri + "\r\nUser-Agent: Browser/1.0\r\nAccept: text/html\r\n";
    };
    // More answers than may wait at once: the rest are told to answer again.
    std::vector<std::jthread> answers;
    for (int i = 0; i < workers + 1; ++i) {
      answers.emplace_back([&] {
        httpExchange(kAuthPort, get("/auth", facts("192.0.2.77", "/captchacheck?captcha_value=x")));
      });
    }
    std::this_thread::sleep_for(500ms);  // the verifications are under way
    for (int i = 0; i < 3; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const HttpReply reply = httpExchange(kAuthPort, get("/auth", facts("198.51.100.7", "/page")));
      EXPECT_EQ(reply.status, 403) << reply.head;
      EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "held up by a verification";
    }
    answers.clear();
    daemon.stop();
  }
}

}  // namespace
}  // namespace webgate
