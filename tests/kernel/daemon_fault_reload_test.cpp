// webgated reloading files that are broken or half written: the proxy index, a translation,
// the whitelisted domains, the custom proxies and the configuration itself. Each is logged
// with a clear line, and the daemon either goes on serving with what it can use or, for a
// configuration or translation that cannot be read at a restart, ends with status 1. Runs
// as root inside a private network namespace made for this test binary.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "../support/daemon_runner.h"
#include "wire/message.h"

namespace webgate {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using Action = wire::Response_Action;

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

class ReloadTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root inside a private network namespace";
    sh("ipset -exist restore <<'EOF'\n"
       "create r.black hash:net family inet\nadd r.black 198.51.100.0/24\n"
       "EOF");
  }

  void SetUp() override {
    fs::create_directories(dir() / "proxies");
    fs::create_directories(dir() / "translations");
    fs::copy_file(kSourceDir + "/packaging/translations/active.en.toml",
                  dir() / "translations" / "active.en.toml");
    std::ofstream(dir() / "domains.conf") << "ok.example\n";
    std::ofstream(dir() / "custom.conf") << "";
    std::ofstream(indexPath()) << R"({"items":[{"name":"cdn.txt","groups":["proxy"]}]})";
    std::ofstream(dir() / "proxies" / "cdn.txt") << "203.0.113.0/24\n";
    daemon_.writeConfig("translations_dir = " + (dir() / "translations").string() +
                        "\nwhitelist_ipset = r.none\nblacklist_ipset = r.black\n"
                        "graylist_ipset = r.none\nsplash_ipset = r.none\n"
                        "remote_proxy_ipset = r.none\nignorelist_ipset = r.none\n"
                        "[headers]\nX-Forwarded-For = cdn\nX-Custom-For = custom\n");
  }

  const fs::path& dir() const { return dir_.path(); }
  fs::path indexPath() const { return dir() / "proxies" / "description.json"; }
  std::string log() const { return readFile(daemon_.log()); }

  // Waits until the log holds `line` at least `times` times.
  bool waitForLog(const std::string& line, std::size_t times, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (countOf(log(), line) >= times)
        return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Sends SIGHUP and waits for the next cycle to be serving. The listening socket outlives
  // the cycle, so its file proves nothing: one answered question does, since the new cycle
  // loads its lists before it takes over the listener.
  void restart() {
    const std::size_t cycles = countOf(log(), "sentry error reporting disabled.");
    daemon_.signal(SIGHUP);
    ASSERT_TRUE(waitForLog("sentry error reporting disabled.", cycles + 1, 10s)) << log();
    daemon_.waitForSocket();
    ASSERT_TRUE(ask(daemon_.socket(), requestFor("192.0.2.200"))) << log();
  }

  void reloadLists() {
    const std::size_t reloads = countOf(log(), "SIGWINCH Received, reload config");
    daemon_.signal(SIGWINCH);
    ASSERT_TRUE(waitForLog("SIGWINCH Received, reload config", reloads + 1, 5s));
    std::this_thread::sleep_for(200ms);  // the reload runs right after the warning
  }

  wire::Response askVia(const std::string& peer, const std::string& header,
                        const std::string& forwarded, const std::string& url = "/") {
    auto request = requestFor(peer);
    request.Url = url;
    if (!header.empty())
      request.Header = {{header, forwarded}};
    auto answer = ask(daemon_.socket(), request);
    EXPECT_TRUE(answer) << peer << " " << header << ": " << forwarded;
    return answer.value_or(wire::Response{});
  }

  TempDir dir_{"webgated-reload"};
  DaemonProcess daemon_{dir_.path()};
};

TEST_F(ReloadTest, BrokenProxyIndexOnRestartLeavesTheListUnloaded) {
  daemon_.start(/*debug=*/false);
  // The index works: a cdn peer may name the client.
  EXPECT_EQ(askVia("203.0.113.9", "X-Forwarded-For", "198.51.100.8").Action, Action::DENY);

  struct Case {
    const char* name;
    std::string index;
    std::string error;  // the start of the error after the path
  };
  const Case cases[] = {
      {"truncated", R"({"items":[{"name":"cdn.t)", ""},
      {"wrong_type", R"({"items":[{"name":7,"groups":["proxy"]}]})", ""},
      {"no_proxy_group", R"({"items":[{"name":"cdn.txt","groups":["Proxy"]}]})",
       "Empty proxy list"},
      {"empty_file", "", ""},
  };
  std::size_t failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(indexPath(), std::ios::trunc) << c.index;
    restart();
    ASSERT_TRUE(daemon_.running());
    const std::string line = "Could not load proxylist from '" + indexPath().string() + "': ";
    EXPECT_EQ(countOf(log(), line), ++failures) << log();
    EXPECT_EQ(countOf(log(), line + c.error), c.error.empty() ? failures : 1) << log();
    // Not loaded: forwarding headers are ignored, the peer itself is decided.
    const auto answer = askVia("203.0.113.9", "X-Forwarded-For", "198.51.100.8");
    EXPECT_EQ(answer.Action, Action::PASS);
    EXPECT_EQ(answer.RealIp, "203.0.113.9");
  }

  // Mended, the next restart loads it again.
  std::ofstream(indexPath(), std::ios::trunc)
      << R"({"items":[{"name":"cdn.txt","groups":["proxy"]}]})";
  restart();
  EXPECT_EQ(askVia("203.0.113.9", "X-Forwarded-For", "198.51.100.8").Action, Action::DENY);
}

TEST_F(ReloadTest, BrokenDomainsFileIsReportedAndNothingIsWhitelisted) {
  daemon_.start(/*debug=*/false);
  EXPECT_EQ(headerValue(askVia("192.0.2.1", "", "", "http://ok.example/"), "X-Real-IP"), "<absent>")
      << "whitelisted domain";

  // A line longer than the reader's 64 KiB line buffer makes the file unreadable.
  std::ofstream(dir() / "domains.conf", std::ios::trunc)
      << "ok.example\n"
      << std::string(70000, 'x') << "\nlater.example\n";
  reloadLists();
  EXPECT_EQ(countOf(log(), "Could not reload lists: can't load white domains list from " +
                               (dir() / "domains.conf").string() + ": "),
            1u)
      << log();
  ASSERT_TRUE(daemon_.running());
  EXPECT_EQ(headerValue(askVia("192.0.2.1", "", "", "http://ok.example/"), "X-Real-IP"),
            "192.0.2.1")
      << "no domain whitelisted after a failed load";
  EXPECT_EQ(askVia("198.51.100.8", "", "").Action, Action::DENY) << "still deciding";

  // At a restart the same failure goes unreported and the daemon serves without domains.
  restart();
  EXPECT_EQ(countOf(log(), "level=fatal"), 0u);
  EXPECT_EQ(headerValue(askVia("192.0.2.1", "", "", "http://ok.example/"), "X-Real-IP"),
            "192.0.2.1");

  // Mended, the next reload whitelists again.
  std::ofstream(dir() / "domains.conf", std::ios::trunc) << "ok.example\n";
  reloadLists();
  EXPECT_EQ(headerValue(askVia("192.0.2.1", "", "", "http://ok.example/"), "X-Real-IP"),
            "<absent>");
}

TEST_F(ReloadTest, BrokenCustomProxyLinesAreSkippedAndTheRestLoads) {
  daemon_.start(/*debug=*/false);
  EXPECT_EQ(askVia("198.18.0.5", "X-Custom-For", "198.51.100.8").RealIp, "198.18.0.5")
      << "not yet a custom proxy";

  std::ofstream(dir() / "custom.conf", std::ios::trunc)
      << "not an address\n10.0.0.0/33\n\t192.0.2.9\n\x01\xff\xfe garbage\n"
      << "198.18.0.0/15 the lab's proxies\n"
      << std::string(70000, '1') << "\n"
      << "192.0.2.200\n";
  reloadLists();
  ASSERT_TRUE(daemon_.running());
  EXPECT_EQ(countOf(log(), "Could not reload lists"), 0u) << "custom files never fail a reload";
  const auto trusted = askVia("198.18.0.5", "X-Custom-For", "198.51.100.8");
  EXPECT_EQ(trusted.RealIp, "198.51.100.8") << "the good line before the bad ones loaded";
  EXPECT_EQ(trusted.Action, Action::DENY);
  EXPECT_EQ(askVia("192.0.2.9", "X-Custom-For", "198.51.100.8").RealIp, "192.0.2.9")
      << "a tab-led line is no entry";
  EXPECT_EQ(askVia("192.0.2.200", "X-Custom-For", "198.51.100.8").RealIp, "192.0.2.200")
      << "reading stops at a line over 64 KiB";
}

TEST_F(ReloadTest, BrokenTranslationEndsTheDaemonAtRestart) {
  daemon_.start(/*debug=*/false);
  const fs::path broken = dir() / "translations" / "active.de.toml";
  std::ofstream(broken) << "Notice = \"Wir haben\nConfirm = \n";
  daemon_.signal(SIGHUP);
  EXPECT_EQ(daemon_.wait(10s), std::optional<int>(1));
  EXPECT_EQ(countOf(log(), "level=fatal msg=\"start: i18n: failed to load translation " +
                               broken.string() + ": "),
            1u)
      << log();
}

TEST_F(ReloadTest, HalfWrittenConfigurationEndsTheDaemonAtRestart) {
  struct Case {
    const char* name;
    std::string tail;  // what the writer had got to when the daemon read the file
    std::string error;
  };
  const Case cases[] = {
      {"cut_in_a_key", "response_tim", "key-value delimiter not found: response_tim"},
      {"cut_in_a_section", "[head", "unclosed section: [head"},
  };
  const std::string whole = readFile(daemon_.config());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(daemon_.config(), std::ios::trunc) << whole;
    daemon_.start(/*debug=*/false);
    std::ofstream(daemon_.config(), std::ios::trunc)
        << whole.substr(0, whole.find("[headers]")) << c.tail;
    daemon_.signal(SIGHUP);
    EXPECT_EQ(daemon_.wait(10s), std::optional<int>(1));
    const std::string text = log();
    EXPECT_NE(text.find("level=fatal msg=\"start: fail to read config: line "), std::string::npos)
        << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace webgate
