// A reload never leaves the socket without a listener: a connection made while one cycle
// stops and the next starts waits in the backlog and is answered by the new cycle; a reload
// to another socket path moves the listener. And `webgated -t` names what is wrong with a
// configuration before a reload is sent to it. Runs as root inside a private network
// namespace made for this test binary.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "../support/daemon_runner.h"
#include "wire/frame.h"
#include "wire/message.h"

namespace webgate {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

class ReloadListenerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root inside a private network namespace";
    sh("ipset -exist restore <<'EOF'\n"
       "create h.black hash:net family inet\nadd h.black 198.51.100.0/24\n"
       "EOF");
    daemon_.writeConfig(kLists);
  }

  static constexpr const char* kLists =
      "whitelist_ipset = h.none\nblacklist_ipset = h.black\ngraylist_ipset = h.none\n"
      "splash_ipset = h.none\nremote_proxy_ipset = h.none\nignorelist_ipset = h.none\n";

  // Waits until the log holds `text` `count` times.
  bool logShows(const std::string& text, int count, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const std::string log = readFile(daemon_.log());
      int seen = 0;
      for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        ++seen;
      if (seen >= count)
        return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  TempDir dir_{"webgated-reload"};
  DaemonProcess daemon_{dir_.path()};
};

TEST_F(ReloadListenerTest, ConnectionDuringThePauseIsAnsweredByTheNewCycle) {
  daemon_.start();
  ASSERT_TRUE(ask(daemon_.socket(), requestFor("192.0.2.1")));
  ASSERT_TRUE(ask(daemon_.socket(), requestFor("192.0.2.1")));
  daemon_.signal(SIGHUP);
  // The old cycle has stopped once its country-set and refresh tasks are gone; the pause
  // of 2 s follows. A short wait puts the connection well inside it.
  ASSERT_TRUE(logShows("SIGHUP Received, reload config", 1, 5s));
  std::this_thread::sleep_for(500ms);

  const auto result = exchange(daemon_.socket(), requestFor("198.51.100.7"), 10s);
  ASSERT_EQ(result.outcome, Outcome::Answered) << outcomeName(result.outcome);
  EXPECT_EQ(result.response->Action, wire::Response_Action::DENY);
  // It waited for the new cycle rather than finding the old one still serving.
  EXPECT_GE(result.latency, 1s);

  const std::string log = readFile(daemon_.log());
  const auto hup = log.find("SIGHUP Received");
  const auto first = log.find("--[svc:1]->>", hup);
  ASSERT_NE(first, std::string::npos) << "numbering restarts at 1:\n" << log;
  EXPECT_NE(log.find("198.51.100.7", first), std::string::npos) << log;
  EXPECT_EQ(log.find("--[svc:2]->>", hup), std::string::npos) << log;

  // Still the same socket file, with its owner, group and mode.
  struct stat st {};
  ASSERT_EQ(::stat(daemon_.socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

TEST_F(ReloadListenerTest, ReloadToAnotherPathMovesTheListener) {
  daemon_.start();
  const fs::path moved = dir_.path() / "run2" / "moved.sock";
  {
    std::ofstream out(daemon_.config(), std::ios::app);
    out << "socket = " << moved.string() << "\n";
  }
  daemon_.signal(SIGHUP);
  const auto end = std::chrono::steady_clock::now() + 10s;
  std::optional<wire::Response> answer;
  while (!answer && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    answer = ask(moved, requestFor("198.51.100.9"));
  }
  ASSERT_TRUE(answer) << readFile(daemon_.log());
  EXPECT_EQ(answer->Action, wire::Response_Action::DENY);
  EXPECT_FALSE(fs::exists(daemon_.socket())) << "the old socket file is left behind";
  EXPECT_LT(connectTo(daemon_.socket()), 0);
}

// Asks one request on a kept-alive connection and reads its one answer frame.
std::optional<wire::Response> askKeptAlive(int fd, const wire::Request& request) {
  writeAll(fd, wire::frameMessage(request.Marshal()));
  auto body = wire::readFrame(fd);
  if (!body || !*body)
    return std::nullopt;
  wire::Response response;
  if (!response.Unmarshal(**body))
    return std::nullopt;
  return response;
}

TEST_F(ReloadListenerTest, KeepAliveSocketOutlivesAReloadThatEndsItsIdleConnections) {
  const fs::path keep = dir_.path() / "run" / "keep.sock";
  daemon_.writeConfig(std::string(kLists) + "keepalive_socket = " + keep.string() + "\n");
  daemon_.start();
  const int fd = connectTo(keep);
  ASSERT_GE(fd, 0) << readFile(daemon_.log());
  for (const char* ip : {"198.51.100.1", "192.0.2.1", "198.51.100.2"}) {
    const auto answer = askKeptAlive(fd, requestFor(ip));
    ASSERT_TRUE(answer) << ip;
    EXPECT_EQ(answer->Action, std::string(ip).starts_with("198.51.100")
                                  ? wire::Response_Action::DENY
                                  : wire::Response_Action::PASS)
        << ip;
  }
  struct stat before {};
  ASSERT_EQ(::stat(keep.c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 07777, 0660u);

  daemon_.signal(SIGHUP);
  // Idle between frames: the reload ends it without waiting out the idle limit.
  EXPECT_EQ(readToEnd(fd), "");
  ::close(fd);

  const auto end = std::chrono::steady_clock::now() + 10s;
  std::optional<wire::Response> answer;
  while (!answer && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    const int again = connectTo(keep);
    if (again < 0)
      continue;
    answer = askKeptAlive(again, requestFor("198.51.100.3"));
    ::close(again);
  }
  ASSERT_TRUE(answer) << readFile(daemon_.log());
  EXPECT_EQ(answer->Action, wire::Response_Action::DENY);
  struct stat after {};
  ASSERT_EQ(::stat(keep.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the same socket, handed from cycle to cycle";
  // The idle close is the normal end of a kept-alive connection, no read or serve error.
  const std::string log = readFile(daemon_.log());
  EXPECT_EQ(log.find("msg=\"read: "), std::string::npos) << log;
  EXPECT_EQ(log.find("msg=\"connection "), std::string::npos) << log;
}

TEST_F(ReloadListenerTest, StopClosesTheListener) {
  daemon_.start();
  daemon_.signal(SIGTERM);
  EXPECT_EQ(daemon_.wait(10s), std::optional<int>(0));
  EXPECT_LT(connectTo(daemon_.socket()), 0);
}

// ---- webgated -t ------------------------------------------------------------------------

struct CheckCase {
  const char* name;
  std::string extra;    // appended to a working configuration
  int status;           // exit status of -t
  std::string mention;  // a text its standard error must hold
};

class ConfigCheckTest : public testing::TestWithParam<CheckCase> {};

TEST_P(ConfigCheckTest, ExitStatusAndFault) {
  const CheckCase& c = GetParam();
  TempDir dir("webgated-check");
  const fs::path d = dir.path();
  fs::create_directories(d / "proxies");
  fs::create_directories(d / "a-directory");
  std::ofstream(d / "domains.conf") << "ok.example\n";
  std::ofstream(d / "proxies" / "description.json")
      << R"({"items":[{"name":"cdn.txt","groups":["proxy"]}]})";
  std::ofstream(d / "proxies" / "cdn.txt") << "203.0.113.0/24\n";
  std::ofstream(d / "bad-index.json") << R"({"items":[{"name":)";
  DaemonProcess daemon(d);
  std::string extra = c.extra;
  for (std::string::size_type at; (at = extra.find("@DIR@")) != std::string::npos;)
    extra.replace(at, 5, d.string());
  daemon.writeConfig(extra);

  const std::string command = kDaemonPath + " -t -f " + daemon.config().string() + " 2>" +
                              (d / "stderr").string() + " >/dev/null";
  const int raw = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  const std::string err = readFile(d / "stderr");
  EXPECT_EQ(WEXITSTATUS(raw), c.status) << err;
  EXPECT_NE(err.find(c.mention), std::string::npos) << err;
  EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
  // A check starts nothing.
  EXPECT_FALSE(fs::exists(daemon.socket()));
}

TEST(ConfigCheckFileTest, MissingFileFails) {
  TempDir dir("webgated-check");
  const std::string command = kDaemonPath + " -t -f " + (dir.path() / "none.ini").string() + " 2>" +
                              (dir.path() / "stderr").string();
  EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 1);
  const std::string err = readFile(dir.path() / "stderr");
  EXPECT_NE(err.find("webgated: fail to read config: "), std::string::npos) << err;
  EXPECT_NE(err.find("test failed"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigCheckTest,
    testing::Values(
        CheckCase{"working", "", 0, "test is successful"},
        CheckCase{"keepalive_socket",
                  "keepalive_socket = @DIR@/run/keep.sock\n"
                  "keepalive_idle_ms = 5000\n",
                  0, "test is successful"},
        CheckCase{"keepalive_socket_at_the_main_path",
                  "keepalive_socket = @DIR@/run/webgated.sock\n", 1,
                  "keepalive_socket: the same path as socket"},
        CheckCase{"keepalive_socket_path_too_long",
                  "keepalive_socket = /" + std::string(120, 'k') + "\n", 1,
                  "keepalive_socket: the path /kkk"},
        CheckCase{"missing_proxy_index_warns",
                  "whitelist_description_path = @DIR@/proxies/none.json\n", 0,
                  "warning: proxy list index"},
        CheckCase{"built_in_cookie_key_warns", "splash_enabled = true\n", 0,
                  "warning: splash_cookie_trusted_key is left at its built-in value"},
        CheckCase{"unknown_key", "captcha_sercet = x\n", 1, "unknown key \"captcha_sercet\""},
        CheckCase{"value_not_a_number", "request_timeout_ms = 5s\n", 1,
                  "request_timeout_ms: \"5s\" is not an integer"},
        CheckCase{"value_not_a_boolean", "splash_enabled = maybe\n", 1,
                  "splash_enabled: \"maybe\" is not true or false"},
        CheckCase{"missing_template", "captcha_body_file = @DIR@/nothing.tpl\n", 1, "captcha: "},
        CheckCase{"missing_translations", "translations_dir = @DIR@/nothing\n", 1,
                  "i18n: failed to open translations dir"},
        CheckCase{"unreadable_domains_list", "whitelist_domains_path = @DIR@/a-directory\n", 1,
                  "list file "},
        CheckCase{"unreadable_custom_proxies", "custom_proxies_path = @DIR@/a-directory\n", 1,
                  "list file "},
        CheckCase{"bad_proxy_index", "whitelist_description_path = @DIR@/bad-index.json\n", 1,
                  "proxy list index "},
        CheckCase{"bad_auth_trusted", "auth_listen = 127.0.0.1:9414\nauth_trusted = localhost\n", 1,
                  "auth_trusted: \"localhost\""},
        CheckCase{"unknown_group", "user_name = no-such-group-here\n", 1,
                  "user_name: user: unknown group no-such-group-here"},
        CheckCase{"unknown_captcha_provider", "captcha_provider = hcapcha\n", 1,
                  "captcha_provider: \"hcapcha\" is not recaptcha, hcaptcha, turnstile or pow"},
        CheckCase{"failover_other_than_pow", "captcha_failover = turnstile\n", 1,
                  "captcha_failover: \"turnstile\" is not pow or empty"},
        CheckCase{"pow_difficulty_out_of_range", "pow_difficulty = 40\n", 1,
                  "pow_difficulty: \"40\" is not between 1 and 32"},
        CheckCase{"pow_provider", "captcha_provider = pow\npow_difficulty = 12\n", 0,
                  "test is successful"},
        CheckCase{"failover_with_pow_provider_warns",
                  "captcha_provider = pow\ncaptcha_failover = pow\n", 0,
                  "warning: captcha_failover = pow has no effect"},
        CheckCase{"short_pow_key_warns", "captcha_failover = pow\npow_key = abc\n", 0,
                  "warning: pow_key is 3 bytes long"},
        CheckCase{"malformed_state_store", "state_store = redis://:s3cret@db.example:0/1\n", 1,
                  "state_store: port \"0\" is not 1 to 65535"},
        CheckCase{"unreachable_state_store_warns", "state_store = unix://:s3cret@@DIR@/none.sock\n",
                  0, "warning: state_store: unix://:xxxxx@"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace webgate
