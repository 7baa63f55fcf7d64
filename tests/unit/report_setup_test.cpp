// The reporter's set-up: host facts, the scope they fill, the hook it builds, the start-up
// step and the switch after each configuration load. Nothing here reaches the network: the
// public address service stays unset (the exchanges are in the kernel tests).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "../support/log_capture.h"
#include "report/reporter.h"

namespace webgate::report {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::string fixture(const std::string& name) {
  return std::string(WEBGATE_FIXTURES_DIR) + "/report/" + name;
}

using testing_support::LogCapture;

struct OsReleaseCase {
  std::string file;
  std::string want;

  friend void PrintTo(const OsReleaseCase& c, std::ostream* os) { *os << '"' << c.file << '"'; }
};

class GetOsReleaseTest : public ::testing::TestWithParam<OsReleaseCase> {};

TEST_P(GetOsReleaseTest, FindsThePrettyName) {
  const auto name = getOsRelease(fixture(GetParam().file));
  ASSERT_TRUE(name.has_value()) << name.error().text();
  EXPECT_EQ(*name, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GetOsReleaseTest,
    ::testing::Values(OsReleaseCase{"os-release-quoted", "Debian GNU/Linux 12 (bookworm)"},
                      OsReleaseCase{"os-release-bare", "Alpine Linux v3.19"},
                      OsReleaseCase{"os-release-none", ""},
                      OsReleaseCase{"os-release-empty-first", "Second Line OS"}));

TEST(GetOsReleaseTest, MissingFileIsAnError) {
  const auto name = getOsRelease(fixture("no-such-os-release"));
  ASSERT_FALSE(name.has_value());
  EXPECT_THAT(name.error().text(), HasSubstr("no such file or directory"));
  EXPECT_TRUE(name.error().isErrno(ENOENT));
}

struct ServerIdCase {
  std::string file;
  std::string want;

  friend void PrintTo(const ServerIdCase& c, std::ostream* os) { *os << '"' << c.file << '"'; }
};

class GetServerIdTest : public ::testing::TestWithParam<ServerIdCase> {};

TEST_P(GetServerIdTest, ReadsTheIdMember) {
  const auto id = getServerId(fixture(GetParam().file));
  ASSERT_TRUE(id.has_value()) << id.error().text();
  EXPECT_EQ(*id, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Table, GetServerIdTest,
                         ::testing::Values(ServerIdCase{"server-id.json", "srv-0042"},
                                           ServerIdCase{"server-id-empty.json", ""},
                                           ServerIdCase{"server-id-not-json", ""},
                                           ServerIdCase{"server-id-number.json", ""}));

TEST(GetServerIdTest, MissingFileIsAnError) {
  const std::string path = fixture("no-such-server.json");
  const auto id = getServerId(path);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().text(), "open " + path + ": no such file or directory");
}

TEST(GetOwnIPTest, NoServiceConfiguredIsAnErrorWithoutARequest) {
  const auto ip = getOwnIP("");
  ASSERT_FALSE(ip.has_value());
  EXPECT_EQ(ip.error().text(), "no public IP address service configured");
}

TEST(ProgramNameTest, LastElementOfThePath) {
  EXPECT_EQ(programNameOf("/usr/sbin/webgated"), "webgated");
  EXPECT_EQ(programNameOf("./webgated"), "webgated");
  EXPECT_EQ(programNameOf("webgated"), "webgated");
  EXPECT_EQ(programNameOf("/opt/bin/webgated/"), "webgated");
  EXPECT_EQ(programNameOf("/"), "/");
  EXPECT_EQ(programNameOf(""), ".");
}

ReporterSettings offlineSettings(std::string serverId, std::string osRelease) {
  ReporterSettings settings;
  settings.dsn = "http://pubkey:s3cret@127.0.0.1:9/42";
  settings.publicIpUrl = "";
  settings.serverIdFile = fixture(serverId);
  settings.osReleaseFile = fixture(osRelease);
  return settings;
}

struct FactsCase {
  std::string name;
  std::string serverIdFile;
  std::string osReleaseFile;
  std::string wantUser;
  std::optional<std::string> wantOs;
  bool wantIdError;
  bool wantOsError;

  friend void PrintTo(const FactsCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }
};

class NewSentryLoggerFactsTest : public ::testing::TestWithParam<FactsCase> {};

TEST_P(NewSentryLoggerFactsTest, FillsTheScopeWithFallbacks) {
  const FactsCase& c = GetParam();
  LogCapture log;
  auto scope = std::make_shared<Scope>();
  auto hook = NewSentryLogger("webgated", kRelease,
                              offlineSettings(c.serverIdFile, c.osReleaseFile), scope);
  ASSERT_TRUE(hook.has_value()) << hook.error().text();
  EXPECT_EQ((*hook)->scope(), scope);

  auto tags = scope->tags();
  EXPECT_EQ(tags["name"], "webgated");
  EXPECT_EQ(tags["version"], "6.2.2-1");
  EXPECT_EQ(tags["server_ip"], "no public IP address service configured");
  if (c.wantOs) {
    EXPECT_EQ(tags["os.version"], *c.wantOs);
  } else {
    EXPECT_EQ(scope->tags().count("os.version"), 0u);
  }
  EXPECT_EQ(scope->user(),
            (User{.id = c.wantUser, .email = {}, .ipAddress = {}, .username = {}, .name = {}}));

  const std::string lines = log.text();
  EXPECT_THAT(lines, HasSubstr("level=error msg=\"failed to retrieve server IP: no public IP "
                               "address service configured\""));
  EXPECT_EQ(lines.find("failed to retrieve server ID: ") != std::string::npos, c.wantIdError);
  EXPECT_EQ(lines.find("failed to retrieve OS release: ") != std::string::npos, c.wantOsError);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NewSentryLoggerFactsTest,
    ::testing::Values(FactsCase{"AllFound", "server-id.json", "os-release-quoted", "srv-0042",
                                "Debian GNU/Linux 12 (bookworm)", false, false},
                      FactsCase{"MissingIdFile", "absent.json", "os-release-bare", "N/A",
                                "Alpine Linux v3.19", true, false},
                      FactsCase{"EmptyId", "server-id-empty.json", "os-release-quoted", "N/A",
                                "Debian GNU/Linux 12 (bookworm)", false, false},
                      FactsCase{"IdFileNotJson", "server-id-not-json", "os-release-quoted", "N/A",
                                "Debian GNU/Linux 12 (bookworm)", false, false},
                      FactsCase{"NoPrettyName", "server-id.json", "os-release-none", "srv-0042",
                                std::nullopt, false, false},
                      FactsCase{"MissingOsRelease", "server-id.json", "absent-os-release",
                                "srv-0042", std::nullopt, false, true}),
    [](const auto& info) { return info.param.name; });

TEST(NewSentryLoggerTest, ConfiguresTheHookForTheDaemon) {
  LogCapture log;
  auto hook =
      NewSentryLogger("webgated", kRelease, offlineSettings("server-id.json", "os-release-quoted"),
                      std::make_shared<Scope>());
  ASSERT_TRUE(hook.has_value());
  EXPECT_TRUE((*hook)->Enabled());
  const SentryHookConfiguration config = (*hook)->Configuration();
  EXPECT_EQ(config.Levels.size(), 7u);
  EXPECT_EQ(config.ReportLevels, base::Level::Error);
  EXPECT_EQ(config.BreadcrumbLevels, base::Level::Info);
  EXPECT_TRUE(config.IncludeErrorBreadcrumb);
  EXPECT_TRUE(config.StacktraceEnable);
  EXPECT_EQ(config.StacktraceLevel, base::Level::Error);
  EXPECT_THAT(config.IgnoreFields, IsEmpty());
  EXPECT_THAT(config.ExtraFilters, IsEmpty());
}

TEST(NewSentryLoggerTest, WithoutADsnThereIsNoClientButFactsAreGathered) {
  LogCapture log;
  ReporterSettings settings = offlineSettings("server-id.json", "os-release-quoted");
  settings.dsn = "";
  auto scope = std::make_shared<Scope>();
  auto hook = NewSentryLogger("webgated", kRelease, settings, scope);
  ASSERT_FALSE(hook.has_value());
  EXPECT_EQ(hook.error().text(), "no client provided");
  EXPECT_EQ(scope->tags()["os.version"], "Debian GNU/Linux 12 (bookworm)");
  EXPECT_THAT(log.text(), Not(HasSubstr("failed to create sentry client")));
}

TEST(NewSentryLoggerTest, BadDsnIsLoggedWithoutItsKeys) {
  LogCapture log;
  ReporterSettings settings = offlineSettings("server-id.json", "os-release-quoted");
  settings.dsn = "ftp://pubkey:s3cret@example.test/42";
  auto hook = NewSentryLogger("webgated", kRelease, settings, std::make_shared<Scope>());
  ASSERT_FALSE(hook.has_value());
  EXPECT_EQ(hook.error().text(), "no client provided");
  const std::string lines = log.text();
  EXPECT_THAT(lines, HasSubstr("msg=\"failed to create sentry client: invalid DSN: "));
  EXPECT_THAT(lines, AllOf(Not(HasSubstr("pubkey")), Not(HasSubstr("s3cret"))));
}

struct SwitchCase {
  std::string value;
  bool enabled;

  friend void PrintTo(const SwitchCase& c, std::ostream* os) { *os << '"' << c.value << '"'; }
};

class SentrySwitchTest : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(SentrySwitchTest, ValueSwitchesTheHook) {
  LogCapture log;
  auto hook =
      *NewSentryLogger("webgated", kRelease, offlineSettings("server-id.json", "os-release-quoted"),
                       std::make_shared<Scope>());
  hook->SetEnabled(!GetParam().enabled);
  applySentrySwitch(hook, GetParam().value);
  EXPECT_EQ(hook->Enabled(), GetParam().enabled);
  const std::string lines = log.text();
  EXPECT_THAT(
      lines, HasSubstr(GetParam().enabled ? "level=info msg=\"sentry error reporting enabled.\""
                                          : "level=info msg=\"sentry error reporting disabled.\""));
  // The value may be a DSN: it is never logged.
  EXPECT_THAT(lines, Not(HasSubstr("pubkey")));
}

INSTANTIATE_TEST_SUITE_P(Table, SentrySwitchTest,
                         ::testing::Values(SwitchCase{"", false}, SwitchCase{"off", false},
                                           SwitchCase{"OFF", true}, SwitchCase{" off", true},
                                           SwitchCase{"on", true},
                                           SwitchCase{"https://pubkey@example.test/42", true}));

TEST(SentrySwitchTest, WithoutAHookReportingStaysOff) {
  LogCapture log;
  applySentrySwitch(nullptr, "https://pubkey@example.test/42");
  EXPECT_THAT(log.text(), HasSubstr("msg=\"sentry error reporting disabled.\""));
}

// The start-up step runs once per process; both of its outcomes are checked in order here.
TEST(SetupReporterTest, FailureLeavesNoHookAndSuccessInstallsItSwitchedOff) {
  base::Logger::instance().clearHooks();
  {
    LogCapture log;
    ReporterSettings settings = offlineSettings("server-id.json", "os-release-quoted");
    settings.dsn = "";
    setupReporter("/usr/sbin/webgated", settings);
    EXPECT_EQ(installedHook(), nullptr);
    EXPECT_THAT(log.text(), HasSubstr("level=error msg=\"sentry reporting will be disabled: no "
                                      "client provided\" error=\"no client provided\""));
    EXPECT_THAT(log.text(), Not(HasSubstr("server IP"))) << "no host facts without a DSN";
    applySentrySwitch("https://pubkey@example.test/42");
    EXPECT_THAT(log.text(), HasSubstr("msg=\"sentry error reporting disabled.\""));
  }
  {
    LogCapture log;
    setupReporter("/usr/sbin/webgated", offlineSettings("server-id.json", "os-release-quoted"));
    const auto hook = installedHook();
    ASSERT_NE(hook, nullptr);
    EXPECT_FALSE(hook->Enabled());
    EXPECT_EQ(hook->scope(), processScope());
    EXPECT_EQ(processScope()->tags()["name"], "webgated");
    EXPECT_EQ(processScope()->tags()["version"], "6.2.2-1");

    // Installed in the logger: a breadcrumb appears once switched on, not before.
    base::logInfo("before the switch");
    EXPECT_THAT(processScope()->breadcrumbs(), IsEmpty());
    applySentrySwitch("on");
    EXPECT_TRUE(hook->Enabled());
    base::logWarning("after the switch");
    const auto crumbs = processScope()->breadcrumbs();
    ASSERT_FALSE(crumbs.empty());
    EXPECT_EQ(crumbs.back().message, "after the switch");
    applySentrySwitch("off");
    EXPECT_FALSE(hook->Enabled());
  }
  base::Logger::instance().clearHooks();
}

}  // namespace
}  // namespace webgate::report
