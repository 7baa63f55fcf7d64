// webgated as a child process on real kernel sets, asked over its Unix socket. Runs as
// root inside a private network namespace made for this test binary.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/daemon_runner.h"
#include "../support/pow_solver.h"
#include "wire/message.h"

namespace webgate {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

const std::string& kSource = kSourceDir;
const std::string& kDaemon = kDaemonPath;

class DaemonTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root inside a private network namespace";
    sh("ipset -exist restore <<'EOF'\n"
       "create t.white hash:net family inet\nadd t.white 192.0.2.10\n"
       "create t.white6 hash:net family inet6\nadd t.white6 2001:db8:10::/48\n"
       "create t.black hash:net family inet\nadd t.black 198.51.100.0/24\nadd t.black 192.0.2.10\n"
       "create t.member hash:net family inet\nadd t.member 203.0.113.66\n"
       "create t.member6 hash:net family inet6\nadd t.member6 2001:db8:66::1\n"
       "create t.drop list:set\nadd t.drop t.member\nadd t.drop t.member6\n"
       "create t.gray hash:net family inet\nadd t.gray 192.0.2.77\n"
       "create t.splash hash:net family inet\nadd t.splash 192.0.2.88\n"
       "create t.country-xx hash:net family inet\nadd t.country-xx 192.0.2.99\n"
       "add t.country-xx 192.0.2.10\nadd t.country-xx 198.51.100.7\n"
       "EOF");
    // The firewall names t.country-xx in a DROP rule: a blocked country.
    sh("iptables-legacy -A INPUT -m set --match-set t.country-xx src -j DROP");
  }

  void SetUp() override {
    fs::create_directories(dir_ / "proxies");
    std::ofstream(dir_ / "domains.conf") << "Example.com\n";
    std::ofstream(dir_ / "proxies" / "description.json")
        << R"({"items":[{"name":"cdn.txt","groups":["proxy"]}]})";
    std::ofstream(dir_ / "proxies" / "cdn.txt") << "203.0.113.0/24\n";
    daemon_ = std::make_unique<DaemonProcess>(dir_);
    daemon_->writeConfig(configWith("splash_enabled = true\n",
                                    "X-Forwarded-For = cdn-\nX-Real-Client = cdn\nX-Any = *\n"));
  }

  static std::string configWith(const std::string& keys, const std::string& headers) {
    return "whitelist_ipset = t.white, ipv6://t.white6\n"
           "blacklist_ipset = list://t.drop, t.black, ipv6://t.missing6\n"
           "graylist_ipset = t.gray\nsplash_ipset = t.splash\n"
           "remote_proxy_ipset = t.none\nignorelist_ipset = t.none\n" +
           keys + "[headers]\n" + headers;
  }

  void TearDown() override { daemon_.reset(); }

  TempDir tmp_{"webgated-e2e"};
  const fs::path dir_ = tmp_.path();
  std::unique_ptr<DaemonProcess> daemon_;
};

struct DecisionCase {
  const char* name;
  std::string ip;
  wire::Response_Action action;
  wire::Response_Status status;
  std::string realIpHeader;  // "<absent>" when no X-Real-IP is expected
};

TEST_F(DaemonTest, DecidesFromKernelSets) {
  daemon_->start();
  const DecisionCase cases[] = {
      {"white_wins_over_black", "192.0.2.10", wire::Response_Action::PASS,
       wire::Response_Status::OK, "<absent>"},
      {"country_wins_over_black", "198.51.100.7", wire::Response_Action::COUNTRY_BLACK_DENY,
       wire::Response_Status::OK, "<absent>"},
      {"country", "192.0.2.99", wire::Response_Action::COUNTRY_BLACK_DENY,
       wire::Response_Status::OK, "<absent>"},
      {"black", "198.51.100.8", wire::Response_Action::DENY, wire::Response_Status::OK, "<absent>"},
      {"list_set_member_v4", "203.0.113.66", wire::Response_Action::DENY, wire::Response_Status::OK,
       "<absent>"},
      {"list_set_member_v6", "2001:db8:66::1", wire::Response_Action::DENY,
       wire::Response_Status::OK, "<absent>"},
      {"mapped_v4_tested_as_v4", "::ffff:198.51.100.8", wire::Response_Action::DENY,
       wire::Response_Status::OK, "<absent>"},
      {"white_v6", "2001:db8:10::5", wire::Response_Action::PASS, wire::Response_Status::OK,
       "<absent>"},
      {"unknown_default_pass", "192.0.2.1", wire::Response_Action::PASS, wire::Response_Status::OK,
       "192.0.2.1"},
      {"bad_address", "unknown", wire::Response_Action::PASS, wire::Response_Status::FAIL,
       "<absent>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = ask(daemon_->socket(), requestFor(c.ip));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->Action, c.action);
    EXPECT_EQ(answer->Status, c.status);
    EXPECT_EQ(answer->Ip, c.ip);
    EXPECT_EQ(headerValue(*answer, "X-Real-IP"), c.realIpHeader);
  }
}

// All lists' TESTs go to the kernel in one datagram, and each is answered on its own: a
// set that is missing, renamed away or of the other family spoils its own TEST only, and
// the lists after it still decide.
TEST_F(DaemonTest, FaultySetsSpoilOnlyTheirOwnTests) {
  daemon_->writeConfig(
      "whitelist_ipset = t.gone.w, ipv6://t.black, t.white, ipv6://t.white6\n"
      "blacklist_ipset = t.gone.b, list://t.drop, t.black, ipv6://t.missing6\n"
      "graylist_ipset = t.gone.g, ipv6://t.splash, t.gray\nsplash_ipset = t.gone.s, t.splash\n"
      "remote_proxy_ipset = t.none\nignorelist_ipset = t.none\nsplash_enabled = true\n");
  daemon_->start();
  struct Step {
    const char* name;
    std::string command;  // ipset commands run before the checks
    std::vector<std::pair<std::string, wire::Response_Action>> expect;
  };
  using Action = wire::Response_Action;
  const Step steps[] = {
      {"missing_and_other_family_sets",
       "true",
       {{"192.0.2.10", Action::PASS},
        {"198.51.100.8", Action::DENY},
        {"2001:db8:66::1", Action::DENY},
        {"2001:db8:10::5", Action::PASS},
        {"192.0.2.99", Action::COUNTRY_BLACK_DENY},
        {"192.0.2.77", Action::CAPTCHA},
        {"192.0.2.88", Action::SPLASH},
        {"2001:db8:99::1", Action::PASS}}},
      {"white_renamed_away",
       "ipset rename t.white t.white.old",
       {{"192.0.2.10", Action::COUNTRY_BLACK_DENY}, {"198.51.100.8", Action::DENY}}},
      {"gray_renamed_away",
       "ipset rename t.white.old t.white && ipset rename t.gray t.gray.old",
       {{"192.0.2.77", Action::PASS},
        {"192.0.2.88", Action::SPLASH},
        {"192.0.2.10", Action::PASS}}},
      {"gray_back", "ipset rename t.gray.old t.gray", {{"192.0.2.77", Action::CAPTCHA}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    sh(step.command);
    for (const auto& [ip, action] : step.expect) {
      auto request = requestFor(ip);
      request.Header = {{"Accept", "text/html"}};
      const auto answer = ask(daemon_->socket(), request);
      ASSERT_TRUE(answer) << ip;
      EXPECT_EQ(answer->Action, action) << ip;
    }
  }
}

TEST_F(DaemonTest, GrayGetsCaptchaAndSplashGetsChallenge) {
  daemon_->start();
  auto request = requestFor("192.0.2.77");
  request.Header = {{"Accept", "text/html,application/xhtml+xml"}};
  auto answer = ask(daemon_->socket(), request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Action, wire::Response_Action::CAPTCHA);
  EXPECT_NE(answer->Captchapage.find("192.0.2.77"), std::string::npos) << answer->Captchapage;
  // Every challenge is marked, for a script whose request it stopped.
  EXPECT_EQ(headerValue(*answer, "X-Webgate-Challenge"), "captcha");

  request.Header = {{"Accept", "application/json"}};
  answer = ask(daemon_->socket(), request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Action, wire::Response_Action::CAPTCHA_BADATYPES);
  EXPECT_EQ(headerValue(*answer, "X-Webgate-Challenge"), "captcha");

  request = requestFor("192.0.2.88");
  request.Ua = "";
  answer = ask(daemon_->socket(), request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Action, wire::Response_Action::SPLASH);
  EXPECT_NE(answer->Splashscreen.find("<form"), std::string::npos);
  EXPECT_EQ(headerValue(*answer, "X-Webgate-Challenge"), "splash");

  answer = ask(daemon_->socket(), requestFor("192.0.2.1"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Action, wire::Response_Action::PASS);
  EXPECT_EQ(headerValue(*answer, "X-Webgate-Challenge"), "<absent>");
}

// The proof of work through the whole pipeline: the page carries a challenge for the client,
// its solved answer on the check path passes and is remembered like a captcha pass, and the
// same answer does nothing for another address or another browser.
TEST_F(DaemonTest, ProofOfWorkPassIsRemembered) {
  daemon_->writeConfig(configWith("captcha_provider = pow\npow_difficulty = 10\n", ""));
  daemon_->start();
  auto request = requestFor("192.0.2.77");
  request.Header = {{"Accept", "text/html"}};
  auto answer = ask(daemon_->socket(), request);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->Action, wire::Response_Action::CAPTCHA);
  const std::string& page = answer->Captchapage;
  const auto at = page.find("data-challenge=\"");
  ASSERT_NE(at, std::string::npos) << page;
  const std::string challenge = page.substr(at + 16, page.find('"', at + 16) - at - 16);
  EXPECT_EQ(page.find("<script src="), std::string::npos) << "no outside script";
  const auto solved = solvePow(challenge, challengeBits(challenge));
  ASSERT_TRUE(solved);
  EXPECT_EQ(challengeBits(challenge), 10);

  auto check = requestFor("192.0.2.77");
  check.Url = "/captchacheck?captcha_value=" + *solved;
  check.Captcha = *solved;
  auto other = check;
  other.Ua = "another browser";
  answer = ask(daemon_->socket(), other);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Action, wire::Response_Action::BADREQ) << "bound to the user agent";

  answer = ask(daemon_->socket(), check);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Action, wire::Response_Action::CAPTCHA_PASS) << readFile(daemon_->log());
  answer = ask(daemon_->socket(), request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Action, wire::Response_Action::PASS) << "the pass is remembered";
  EXPECT_NE(readFile(daemon_->log()).find("msg=\"captcha has passed\""), std::string::npos);
}

TEST_F(DaemonTest, GatecheckAsksTheDaemon) {
  daemon_->start();
  const std::string gatecheck = std::string(WEBGATE_BINARY_DIR) + "/src/gatecheck/gatecheck -s " +
                                daemon_->socket().string() + " ";
  EXPECT_EQ(WEXITSTATUS(std::system((gatecheck + "192.0.2.1 >/dev/null").c_str())), 0);
  EXPECT_EQ(WEXITSTATUS(std::system((gatecheck + "198.51.100.8 >/dev/null").c_str())), 2);
  EXPECT_EQ(WEXITSTATUS(std::system((gatecheck + "192.0.2.99 >/dev/null").c_str())), 9);
}

TEST_F(DaemonTest, WhitelistedDomainIsExactAndPortIsCut) {
  daemon_->start();
  auto request = requestFor("192.0.2.1");
  request.Url = "http://Example.com:8080/x";
  auto answer = ask(daemon_->socket(), request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(headerValue(*answer, "X-Real-IP"), "<absent>") << "domain decided, no default";
  request.Url = "http://example.com/x";
  answer = ask(daemon_->socket(), request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(headerValue(*answer, "X-Real-IP"), "192.0.2.1") << "case differs: default PASS";

  // A Host header that a URL parser would read as the whitelisted domain, while the web
  // server served whatever site it routes unknown hosts to: a bad question, never a pass.
  for (const char* url :
       {"http://x@example.com/x", "http://example.com?/x", "http://example.com#/x"}) {
    request.Url = url;
    answer = ask(daemon_->socket(), request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Status, wire::Response_Status::FAIL) << url;
  }
}

TEST_F(DaemonTest, SigwinchReloadsTheDomainsFile) {
  daemon_->start();
  auto request = requestFor("192.0.2.1");
  request.Url = "http://reloaded.example/";
  auto answer = ask(daemon_->socket(), request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(headerValue(*answer, "X-Real-IP"), "192.0.2.1");

  std::ofstream(dir_ / "domains.conf") << "reloaded.example\n";
  daemon_->signal(SIGWINCH);
  std::this_thread::sleep_for(300ms);
  answer = ask(daemon_->socket(), request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(headerValue(*answer, "X-Real-IP"), "<absent>") << "domain now whitelisted";

  // An unreadable file is reported, no domain passes, and the daemon keeps serving.
  fs::remove(dir_ / "domains.conf");
  fs::create_directory(dir_ / "domains.conf");
  daemon_->signal(SIGWINCH);
  std::this_thread::sleep_for(300ms);
  answer = ask(daemon_->socket(), request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(headerValue(*answer, "X-Real-IP"), "192.0.2.1");
  EXPECT_NE(
      readFile(daemon_->log()).find("Could not reload lists: can't load white domains list from"),
      std::string::npos);
}

TEST_F(DaemonTest, TrustedForwardingHeaderNamesTheClient) {
  daemon_->start();
  auto request = requestFor("203.0.113.9");  // a "cdn" proxy
  request.Header = {{"X-Real-Client", "203.0.113.1, 198.51.100.8"}};
  auto answer = ask(daemon_->socket(), request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Action, wire::Response_Action::DENY);
  EXPECT_EQ(answer->RealIp, "198.51.100.8");
  EXPECT_EQ(answer->Ip, "203.0.113.9");

  // Header names match whatever their case; of two, the last one counts. A name written
  // with "_" is the client's own, which a proxy hands on untouched: it never counts.
  request.Header = {{"x-real-client", "192.0.2.77"}, {"X-REAL-CLIENT", "198.51.100.8"}};
  answer = ask(daemon_->socket(), request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->RealIp, "198.51.100.8");
  request.Header = {{"X-Real-Client", "198.51.100.8"}, {"X_Real_Client", "192.0.2.1"}};
  answer = ask(daemon_->socket(), request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Action, wire::Response_Action::DENY);
  EXPECT_EQ(answer->RealIp, "198.51.100.8");
  request.Header = {{"X_Real_Client", "192.0.2.1"}};
  answer = ask(daemon_->socket(), request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->RealIp, "203.0.113.9");
  request.Header = {{"X-Real-Client", "198.51.100.8"}, {"x-real-client", "192.0.2.77"}};
  answer = ask(daemon_->socket(), request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->RealIp, "192.0.2.77");
  request.Header = {{"X-Real-Clients", "198.51.100.8"}};
  answer = ask(daemon_->socket(), request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->RealIp, "203.0.113.9") << "a longer name is another header";

  request.Header = {{"X-Real-Client", "unknown"}};
  answer = ask(daemon_->socket(), request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Status, wire::Response_Status::FAIL);

  request.Ip = "192.0.2.1";  // not a proxy: the header is ignored
  request.Header = {{"X-Real-Client", "198.51.100.8"}};
  answer = ask(daemon_->socket(), request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Action, wire::Response_Action::PASS);
  EXPECT_EQ(answer->RealIp, "192.0.2.1");
}

TEST_F(DaemonTest, AnyPeerMayForwardUnderStar) {
  daemon_->start();
  auto request = requestFor("192.0.2.1");  // not a known proxy
  request.Header = {{"X-Any", "198.51.100.8"}};
  auto answer = ask(daemon_->socket(), request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Action, wire::Response_Action::DENY);
  EXPECT_EQ(answer->RealIp, "198.51.100.8");
}

TEST_F(DaemonTest, SplashDisabledAndProxyListNotLoaded) {
  fs::remove(dir_ / "proxies" / "description.json");
  daemon_->writeConfig(configWith("", "X-Any = *\n"));
  daemon_->start();
  auto answer = ask(daemon_->socket(), requestFor("192.0.2.88"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Action, wire::Response_Action::PASS);
  EXPECT_EQ(headerValue(*answer, "X-Real-IP"), "192.0.2.88") << "splash sets not asked";

  auto request = requestFor("192.0.2.1");
  request.Header = {{"X-Any", "198.51.100.8"}};
  answer = ask(daemon_->socket(), request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Action, wire::Response_Action::PASS) << "headers ignored without a proxy list";
  EXPECT_EQ(answer->RealIp, "192.0.2.1");
}

TEST_F(DaemonTest, SpentResponseBudgetMissesEveryList) {
  daemon_->writeConfig(configWith("response_timeout_ms = -1\n", ""));
  daemon_->start();
  auto answer = ask(daemon_->socket(), requestFor("198.51.100.8"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Action, wire::Response_Action::PASS);
  EXPECT_EQ(headerValue(*answer, "X-Real-IP"), "198.51.100.8");
}

TEST_F(DaemonTest, RefreshPicksUpANewListMember) {
  // A short refresh period, so that the wait below is short; the mechanism is the same.
  daemon_->writeConfig(configWith("splash_enabled = true\nipset_refresh_interval_ms = 200\n",
                                  "X-Forwarded-For = cdn-\nX-Real-Client = cdn\nX-Any = *\n"));
  daemon_->start();
  sh("ipset -exist create t.late hash:net family inet && ipset -exist add t.late 192.0.2.123");
  auto answer = ask(daemon_->socket(), requestFor("192.0.2.123"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Action, wire::Response_Action::PASS);
  sh("ipset -exist add t.drop t.late");
  std::optional<wire::Response> after;
  const bool denied = eventually(
      [&] {
        after = ask(daemon_->socket(), requestFor("192.0.2.123"));
        return after && after->Action == wire::Response_Action::DENY;
      },
      /*limit=*/5s);
  sh("ipset del t.drop t.late && ipset destroy t.late");
  ASSERT_TRUE(after);
  EXPECT_TRUE(denied) << "still " << wire::Response_Action_Name(after->Action)
                      << " after the refresh period";
}

TEST_F(DaemonTest, OneFramePerConnectionAndMalformedInput) {
  daemon_->start();
  // Two frames back to back: one answer.
  int fd = connectTo(daemon_->socket());
  const std::string frame = wire::frameMessage(requestFor("198.51.100.8").Marshal());
  writeAll(fd, frame + frame);
  auto answer = decodeAnswer(readToEnd(fd));
  ::close(fd);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Action, wire::Response_Action::DENY);

  // A body without host: logged, no answer.
  wire::Request noHost = requestFor("192.0.2.1");
  std::string body = noHost.Marshal();
  body.erase(body.find("\x3a\x0f"), 2 + noHost.Host.size());
  fd = connectTo(daemon_->socket());
  writeAll(fd, wire::frameMessage(body));
  EXPECT_EQ(readToEnd(fd), "");
  ::close(fd);

  // A 65,535-byte declaration does not fit the reader: "read: ..." and no answer.
  fd = connectTo(daemon_->socket());
  writeAll(fd, std::string("\xff\xff", 2) + std::string(65535, 'a'));
  EXPECT_EQ(readToEnd(fd), "");
  ::close(fd);

  // A silent peer is dropped at request_timeout_ms.
  fd = connectTo(daemon_->socket());
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(readToEnd(fd), "");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  ::close(fd);

  const std::string log = readFile(daemon_->log());
  EXPECT_NE(log.find("parse request: proto: required field \\\"host\\\" not set"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("msg=\"read: bufio.Scanner: token too long\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"read: i/o timeout\""), std::string::npos) << log;
}

TEST_F(DaemonTest, SocketIsReplacedAndOnlyOwnerAndGroupMayConnect) {
  fs::create_directories(daemon_->socket().parent_path());
  std::ofstream(daemon_->socket()) << "stale";
  daemon_->start();
  struct stat st {};
  ASSERT_EQ(::stat(daemon_->socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, 0u);
}

TEST_F(DaemonTest, SighupRestartsAndRenumbersRequests) {
  daemon_->start();
  ASSERT_TRUE(ask(daemon_->socket(), requestFor("192.0.2.1")));
  ASSERT_TRUE(ask(daemon_->socket(), requestFor("192.0.2.1")));
  daemon_->signal(SIGHUP);
  std::this_thread::sleep_for(300ms);
  daemon_->waitForSocket();
  ASSERT_TRUE(ask(daemon_->socket(), requestFor("192.0.2.1")));
  const std::string log = readFile(daemon_->log());
  EXPECT_NE(log.find("SIGHUP Received, reload config"), std::string::npos);
  const auto hup = log.find("SIGHUP");
  EXPECT_NE(log.find("--[svc:2]->>"), std::string::npos);
  EXPECT_NE(log.find("--[svc:1]->>", hup), std::string::npos) << "numbering restarts at 1";

  daemon_->signal(SIGTERM);
  EXPECT_EQ(daemon_->wait(10s), std::optional<int>(0));
}

TEST_F(DaemonTest, MissingConfigurationExitsWithOne) {
  fs::remove(daemon_->config());
  const std::string command =
      kDaemon + " -f " + daemon_->config().string() + " 2>" + (dir_ / "stderr").string();
  EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 1);
  const std::string err = readFile(dir_ / "stderr");
  EXPECT_NE(err.find("level=fatal msg=\"start: fail to read config: "), std::string::npos) << err;
}

TEST_F(DaemonTest, CommandLine) {
  EXPECT_EQ(WEXITSTATUS(std::system((kDaemon + " -h 2>/dev/null").c_str())), 0);
  EXPECT_EQ(WEXITSTATUS(std::system((kDaemon + " -x 2>/dev/null").c_str())), 2);
}

}  // namespace
}  // namespace webgate
