#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../support/log_capture.h"
#include "../support/temp_dir.h"
#include "base/logger.h"
#include "config/config.h"
#include "config/cookie_keys.h"
#include "config/defaults.h"
#include "config/ini.h"

namespace webgate::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing_support::LogCapture;
using testing_support::TempDir;

template <std::size_t N>
std::vector<std::string> listOf(const std::array<std::string_view, N>& items) {
  return {items.begin(), items.end()};
}

std::vector<std::string> items(std::initializer_list<const char*> list) {
  return {list.begin(), list.end()};
}

TEST(ConfigLoadTest, EmptyFileGivesEveryDefault) {
  const TempDir dir("config-test");
  auto cfg = ConfigLoad(dir.write("empty.ini", ""));
  ASSERT_TRUE(cfg) << cfg.error().text();
  namespace d = defaults;
  EXPECT_EQ(cfg->LogFilename, d::kLog);
  EXPECT_EQ(cfg->Sentry, defaultSentry());
  EXPECT_EQ(cfg->Socket, d::kSocket);
  EXPECT_EQ(cfg->RequestTimeout, 60000);
  EXPECT_EQ(cfg->ResponseTimeout, 2000);
  EXPECT_EQ(cfg->WhiteListDomainsPath, d::kWhiteListDomainsPath);
  EXPECT_EQ(cfg->BlockedCountriesPath, d::kBlockedCountriesPath);
  EXPECT_EQ(cfg->CustomProxiesPath, d::kCustomProxiesPath);
  // Written out, so that a slip in a built-in set name shows here.
  EXPECT_EQ(cfg->WhiteListIPSet,
            items({"clvx.ipv4.whitelist.full_access", "clvx.ipv4.whitelist.static",
                   "clvx.ipv4.whitelist.custom", "clvx.ipv4.whitelist",
                   "list://clvx.ipv4.white.sync", "ipv6://clvx.ipv6.whitelist.full_access",
                   "ipv6://clvx.ipv6.whitelist.static", "ipv6://clvx.ipv6.whitelist.custom",
                   "ipv6://clvx.ipv6.whitelist", "list://clvx.ipv6.white.sync"}));
  EXPECT_EQ(cfg->RemoteProxyListIPSet,
            items({"clvx.ipv4.remote_proxy", "clvx.ipv4.remote_proxy_static",
                   "ipv6://clvx.ipv6.remote_proxy", "ipv6://clvx.ipv6.remote_proxy_static"}));
  EXPECT_EQ(cfg->BlackListIPSet,
            items({"list://clvx.ipv4.drop.sync", "clvx.ipv4.blacklist",
                   "clvx.ipv4.blacklist.custom", "list://clvx.ipv6.drop.sync",
                   "ipv6://clvx.ipv6.blacklist", "ipv6://clvx.ipv6.blacklist.custom"}));
  EXPECT_EQ(cfg->IgnoreListIPSet, items({"clvx.ipv4.ignorelist", "ipv6://clvx.ipv6.ignorelist"}));
  EXPECT_EQ(cfg->GrayListIPSet,
            items({"list://clvx.ipv4.captcha.sync", "clvx.ipv4.graylist",
                   "list://clvx.ipv6.captcha.sync", "ipv6://clvx.ipv6.graylist"}));
  EXPECT_EQ(cfg->SplashIPSet,
            items({"list://clvx.ipv4.splashscreen.sync", "clvx.ipv4.graysplashlist",
                   "list://clvx.ipv6.splashscreen.sync", "ipv6://clvx.ipv6.graysplashlist"}));
  EXPECT_EQ(cfg->UserName, "calvexa-gatefront");
  EXPECT_EQ(cfg->IPSetWorkersNum, defaultIPSetWorkersNum());
  EXPECT_GE(cfg->IPSetWorkersNum, 2);
  EXPECT_EQ(cfg->CountryCheckInterval, 90u);
  EXPECT_EQ(cfg->IPSetRefreshIntervalMs, 10000);
  EXPECT_FALSE(cfg->SplashEnabled);
  EXPECT_EQ(cfg->SplashValidatePath, "/x2z28w6t92ow72n4tj2jl3z31h9aot7i0gpatp20i");
  EXPECT_EQ(cfg->SplashValidateArg, "gfidchk");
  EXPECT_EQ(cfg->SplashCookieName, "gfsplashuid");
  EXPECT_EQ(cfg->SplashCookieValidTTL, 3600);
  EXPECT_EQ(cfg->SplashCookieAgeTTL, 2592000);
  EXPECT_EQ(cfg->SplashCookieTrustedKey.size(), 20u);
  EXPECT_EQ(cfg->SplashCookieUntrustedKey.size(), 20u);
  EXPECT_NE(cfg->SplashCookieTrustedKey, cfg->SplashCookieUntrustedKey);
  EXPECT_EQ(cfg->WhiteListDescPath, d::kWhiteListDescPath);
  EXPECT_TRUE(cfg->HeaderList.empty());
  EXPECT_TRUE(cfg->HeaderHash.empty());
  EXPECT_EQ(cfg->TranslationsDir, "/usr/share/webgated/translations");
  EXPECT_FALSE(cfg->CaptchaInvisible);
  EXPECT_EQ(cfg->CaptchaSiteKey, d::kCaptchaSiteKey);
  EXPECT_EQ(cfg->CaptchaIndexFile, d::kCaptchaIndexFile);
  EXPECT_EQ(cfg->CaptchaHeadFile, d::kCaptchaHeadFile);
  EXPECT_EQ(cfg->CaptchaBodyFile, d::kCaptchaBodyFile);
  EXPECT_EQ(cfg->CaptchaCheckPath, "/captchacheck");
  EXPECT_EQ(cfg->CaptchaCheckArg, "captcha_value");
  EXPECT_EQ(cfg->CaptchaCheckTTL, 60);
  EXPECT_EQ(cfg->CaptchaServer, defaultCaptchaServer());
  EXPECT_FALSE(cfg->CaptchaServer.empty());
  EXPECT_EQ(cfg->CaptchaSecret, d::kCaptchaSecret);
  EXPECT_EQ(cfg->CaptchaCacheTime, 4min);
  EXPECT_EQ(cfg->MaxConnections, 10000);
  EXPECT_EQ(cfg->CaptchaProvider, CaptchaService::ReCaptcha);
  EXPECT_EQ(cfg->CaptchaVerifyTimeout, 10000);
  EXPECT_EQ(cfg->PowKey, "");
  EXPECT_EQ(cfg->PowDifficulty, d::kPowDifficulty);
  EXPECT_FALSE(cfg->CaptchaFailover);
  EXPECT_EQ(cfg->CaptchaFailoverCooldown, 60);
  EXPECT_TRUE(cfg->Problems.empty());
  EXPECT_EQ(cfg->StateStore, "memory");
  EXPECT_EQ(cfg->StateStorePrefix, "webgate:");
  EXPECT_EQ(cfg->StateStoreTimeoutMs, 50);
}

TEST(ConfigLoadTest, FixtureFile) {
  const LogCapture log;
  auto cfg = ConfigLoad(WEBGATE_FIXTURES_DIR "/config/webgated.ini");
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->LogFilename, "/var/log/webgated/custom.log");
  EXPECT_EQ(cfg->Sentry, "off");
  EXPECT_EQ(cfg->Socket, "/run/webgated/gate.sock");
  EXPECT_EQ(cfg->RequestTimeout, 15000);
  EXPECT_EQ(cfg->ResponseTimeout, 1000);
  EXPECT_EQ(cfg->WhiteListDomainsPath, "/etc/webgated/domains list.conf");
  EXPECT_EQ(cfg->WhiteListIPSet, (std::vector<std::string>{"edge.v4.allow", "ipv6://edge.v6.allow",
                                                           "list://edge.allow.sync"}));
  EXPECT_EQ(cfg->BlackListIPSet, listOf(defaults::kBlackListIPSet));
  EXPECT_EQ(cfg->GrayListIPSet, (std::vector<std::string>{"ip://gray,odd", "ipv4://gray.v4"}));
  EXPECT_EQ(cfg->UserName, "www-data");
  EXPECT_EQ(cfg->IPSetWorkersNum, 3);
  EXPECT_EQ(cfg->CountryCheckInterval, 30u);
  EXPECT_TRUE(cfg->SplashEnabled);
  EXPECT_EQ(cfg->SplashCookieName, "uid");
  EXPECT_TRUE(cfg->CaptchaInvisible);
  EXPECT_EQ(cfg->CaptchaCacheTime, 10min);
  EXPECT_EQ(cfg->CaptchaCheckTTL, 60);
  EXPECT_EQ(cfg->HeaderList, (std::vector<std::string>{"x_forwarded_for", "x_real_ip"}));
  EXPECT_EQ(cfg->HeaderHash,
            (std::map<std::string, std::string>{{"x_forwarded_for", "*"}, {"x_real_ip", "cdn"}}));
}

// One setting written into an otherwise empty file, and what the Config makes of it.
struct ValueCase {
  const char* name;
  std::string ini;
  std::function<void(const Config&)> check;
};

class ConfigValueTest : public testing::TestWithParam<ValueCase> {};

TEST_P(ConfigValueTest, ReadsOrFallsBack) {
  const TempDir dir("config-test");
  auto cfg = ConfigLoad(dir.write("c.ini", GetParam().ini));
  ASSERT_TRUE(cfg) << cfg.error().text();
  GetParam().check(*cfg);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigValueTest,
    testing::Values(
        ValueCase{"workers_unparsable", "ipset_workers_num = abc\n",
                  [](const Config& c) { EXPECT_EQ(c.IPSetWorkersNum, defaultIPSetWorkersNum()); }},
        ValueCase{"workers_zero_kept", "ipset_workers_num = 0\n",
                  [](const Config& c) { EXPECT_EQ(c.IPSetWorkersNum, 0); }},
        ValueCase{"workers_negative_kept", "ipset_workers_num = -3\n",
                  [](const Config& c) { EXPECT_EQ(c.IPSetWorkersNum, -3); }},
        ValueCase{"workers_beyond_int", "ipset_workers_num = 4294967296\n",
                  [](const Config& c) { EXPECT_EQ(c.IPSetWorkersNum, defaultIPSetWorkersNum()); }},
        ValueCase{"list_empty_value", "whitelist_ipset =\n",
                  [](const Config& c) {
                    EXPECT_EQ(c.WhiteListIPSet, listOf(defaults::kWhiteListIPSet));
                  }},
        ValueCase{"list_two_items", "whitelist_ipset = a, ipv6://b\n",
                  [](const Config& c) {
                    EXPECT_EQ(c.WhiteListIPSet, items({"a", "ipv6://b"}));
                  }},
        ValueCase{"list_trailing_comma", "splash_ipset = a,\n",
                  [](const Config& c) { EXPECT_EQ(c.SplashIPSet, items({"a"})); }},
        ValueCase{"list_escapes", "ignorelist_ipset = a\\,b , c\\\\d, e\\f\n",
                  [](const Config& c) {
                    EXPECT_EQ(c.IgnoreListIPSet, items({"a,b", "c\\d", "e\\f"}));
                  }},
        ValueCase{"list_inner_empty_item_kept", "remote_proxy_ipset = a,,b\n",
                  [](const Config& c) {
                    EXPECT_EQ(c.RemoteProxyListIPSet, items({"a", "", "b"}));
                  }},
        ValueCase{"bool_yes", "splash_enabled = yes\n",
                  [](const Config& c) { EXPECT_TRUE(c.SplashEnabled); }},
        ValueCase{"bool_unknown_word", "splash_enabled = enabled\n",
                  [](const Config& c) { EXPECT_FALSE(c.SplashEnabled); }},
        ValueCase{"bool_mixed_case_is_unknown", "captcha_invisible = TrUe\n",
                  [](const Config& c) { EXPECT_FALSE(c.CaptchaInvisible); }},
        ValueCase{"bool_ON", "captcha_invisible = ON\n",
                  [](const Config& c) { EXPECT_TRUE(c.CaptchaInvisible); }},
        ValueCase{"max_connections", "max_connections = 50\n",
                  [](const Config& c) { EXPECT_EQ(c.MaxConnections, 50); }},
        ValueCase{"max_connections_zero_is_default", "max_connections = 0\n",
                  [](const Config& c) { EXPECT_EQ(c.MaxConnections, 10000); }},
        ValueCase{"max_connections_negative_is_default", "max_connections = -1\n",
                  [](const Config& c) { EXPECT_EQ(c.MaxConnections, 10000); }},
        ValueCase{"keepalive_off_by_default", "log = x\n",
                  [](const Config& c) {
                    EXPECT_EQ(c.KeepaliveSocket, "");
                    EXPECT_EQ(c.KeepaliveIdle, 60000);
                  }},
        ValueCase{"keepalive_socket",
                  "keepalive_socket = /run/w/keep.sock\nkeepalive_idle_ms = 250\n",
                  [](const Config& c) {
                    EXPECT_EQ(c.KeepaliveSocket, "/run/w/keep.sock");
                    EXPECT_EQ(c.KeepaliveIdle, 250);
                  }},
        ValueCase{"state_store",
                  "state_store = redis://10.0.0.5:6380/2\nstate_store_prefix = site1:\n"
                  "state_store_timeout_ms = 20\n",
                  [](const Config& c) {
                    EXPECT_EQ(c.StateStore, "redis://10.0.0.5:6380/2");
                    EXPECT_EQ(c.StateStorePrefix, "site1:");
                    EXPECT_EQ(c.StateStoreTimeoutMs, 20);
                  }},
        ValueCase{"state_store_timeout_zero_is_default", "state_store_timeout_ms = 0\n",
                  [](const Config& c) { EXPECT_EQ(c.StateStoreTimeoutMs, 50); }},
        ValueCase{"caching_minutes", "captcha_caching_time = 10\n",
                  [](const Config& c) { EXPECT_EQ(c.CaptchaCacheTime, 10min); }},
        ValueCase{"caching_unparsable", "captcha_caching_time = 10m\n",
                  [](const Config& c) { EXPECT_EQ(c.CaptchaCacheTime, 4min); }},
        ValueCase{"timeout_negative_kept", "response_timeout_ms = -5\n",
                  [](const Config& c) { EXPECT_EQ(c.ResponseTimeout, -5); }},
        ValueCase{"timeout_float_is_unparsable", "request_timeout_ms = 1e3\n",
                  [](const Config& c) { EXPECT_EQ(c.RequestTimeout, 60000); }},
        ValueCase{"timeout_octal", "request_timeout_ms = 010\n",
                  [](const Config& c) { EXPECT_EQ(c.RequestTimeout, 8); }},
        ValueCase{"interval_negative_is_unparsable", "country_check_interval = -1\n",
                  [](const Config& c) { EXPECT_EQ(c.CountryCheckInterval, 90u); }},
        ValueCase{"interval_zero", "country_check_interval = 0\n",
                  [](const Config& c) { EXPECT_EQ(c.CountryCheckInterval, 0u); }},
        ValueCase{"refresh_interval", "ipset_refresh_interval_ms = 200\n",
                  [](const Config& c) { EXPECT_EQ(c.IPSetRefreshIntervalMs, 200); }},
        ValueCase{"refresh_interval_at_minimum", "ipset_refresh_interval_ms = 50\n",
                  [](const Config& c) { EXPECT_EQ(c.IPSetRefreshIntervalMs, 50); }},
        ValueCase{"refresh_interval_below_minimum_is_default", "ipset_refresh_interval_ms = 49\n",
                  [](const Config& c) {
                    EXPECT_EQ(c.IPSetRefreshIntervalMs, 10000);
                    EXPECT_EQ(c.Problems,
                              items({"ipset_refresh_interval_ms: \"49\" is not between 50 and "
                                     "2147483647, the default is used"}));
                  }},
        ValueCase{"refresh_interval_unparsable_is_default", "ipset_refresh_interval_ms = 1s\n",
                  [](const Config& c) { EXPECT_EQ(c.IPSetRefreshIntervalMs, 10000); }},
        ValueCase{"sentry_off", "sentry = off\n",
                  [](const Config& c) { EXPECT_EQ(c.Sentry, "off"); }},
        ValueCase{"sentry_empty_is_default", "sentry =\n",
                  [](const Config& c) { EXPECT_EQ(c.Sentry, defaultSentry()); }},
        ValueCase{"sentry_other", "sentry = https://k@sentry.example/4\n",
                  [](const Config& c) { EXPECT_EQ(c.Sentry, "https://k@sentry.example/4"); }},
        ValueCase{"quoted_value_keeps_blanks", "log = \" /var/log/a b.log \"\n",
                  [](const Config& c) { EXPECT_EQ(c.LogFilename, " /var/log/a b.log "); }},
        ValueCase{"quoted_value_keeps_semicolon",
                  "captcha_server = 'https://x.example/v;1' ; note\n",
                  [](const Config& c) { EXPECT_EQ(c.CaptchaServer, "https://x.example/v;1"); }},
        ValueCase{"provider_hcaptcha_brings_its_url", "captcha_provider = hcaptcha\n",
                  [](const Config& c) {
                    EXPECT_EQ(c.CaptchaProvider, CaptchaService::HCaptcha);
                    EXPECT_EQ(c.CaptchaServer, "https://api.hcaptcha.com/siteverify");
                  }},
        ValueCase{"provider_turnstile_brings_its_url", "captcha_provider = turnstile\n",
                  [](const Config& c) {
                    EXPECT_EQ(c.CaptchaProvider, CaptchaService::Turnstile);
                    EXPECT_EQ(c.CaptchaServer,
                              "https://challenges.cloudflare.com/turnstile/v0/siteverify");
                  }},
        ValueCase{"provider_server_overrides",
                  "captcha_server = https://v.example/check\ncaptcha_provider = turnstile\n",
                  [](const Config& c) {
                    EXPECT_EQ(c.CaptchaProvider, CaptchaService::Turnstile);
                    EXPECT_EQ(c.CaptchaServer, "https://v.example/check");
                  }},
        ValueCase{"provider_pow", "captcha_provider = pow\n",
                  [](const Config& c) { EXPECT_EQ(c.CaptchaProvider, CaptchaService::Pow); }},
        ValueCase{"provider_unknown_is_default", "captcha_provider = HCaptcha\n",
                  [](const Config& c) {
                    EXPECT_EQ(c.CaptchaProvider, CaptchaService::ReCaptcha);
                    EXPECT_EQ(c.CaptchaServer, defaultCaptchaServer());
                    EXPECT_EQ(c.Problems,
                              items({"captcha_provider: \"HCaptcha\" is not recaptcha, "
                                     "hcaptcha, turnstile or pow, the default is used"}));
                  }},
        ValueCase{"failover_pow", "captcha_failover = pow\n",
                  [](const Config& c) { EXPECT_EQ(c.CaptchaFailover, CaptchaService::Pow); }},
        ValueCase{"failover_other_service_is_off", "captcha_failover = hcaptcha\n",
                  [](const Config& c) {
                    EXPECT_FALSE(c.CaptchaFailover);
                    EXPECT_EQ(c.Problems.size(), 1u);
                  }},
        ValueCase{"pow_difficulty", "pow_difficulty = 20\npow_key = k\n",
                  [](const Config& c) {
                    EXPECT_EQ(c.PowDifficulty, 20);
                    EXPECT_EQ(c.PowKey, "k");
                  }},
        ValueCase{"pow_difficulty_zero_is_default", "pow_difficulty = 0\n",
                  [](const Config& c) {
                    EXPECT_EQ(c.PowDifficulty, defaults::kPowDifficulty);
                    EXPECT_EQ(c.Problems,
                              items({"pow_difficulty: \"0\" is not between 1 and 32, the default "
                                     "is used"}));
                  }},
        ValueCase{"pow_difficulty_above_32_is_default", "pow_difficulty = 33\n",
                  [](const Config& c) { EXPECT_EQ(c.PowDifficulty, defaults::kPowDifficulty); }},
        ValueCase{"verify_timeout", "captcha_verify_timeout_ms = 2500\n",
                  [](const Config& c) { EXPECT_EQ(c.CaptchaVerifyTimeout, 2500); }},
        ValueCase{"verify_timeout_zero_is_default", "captcha_verify_timeout_ms = 0\n",
                  [](const Config& c) { EXPECT_EQ(c.CaptchaVerifyTimeout, 10000); }},
        ValueCase{"failover_cooldown", "captcha_failover_cooldown = 5\n",
                  [](const Config& c) { EXPECT_EQ(c.CaptchaFailoverCooldown, 5); }},
        ValueCase{"failover_cooldown_negative_is_default", "captcha_failover_cooldown = -5\n",
                  [](const Config& c) { EXPECT_EQ(c.CaptchaFailoverCooldown, 60); }},
        ValueCase{"inline_comment", "socket = /run/s.sock # note\n",
                  [](const Config& c) { EXPECT_EQ(c.Socket, "/run/s.sock"); }},
        ValueCase{"only_a_comment_is_empty", "socket = ; nothing\n",
                  [](const Config& c) { EXPECT_EQ(c.Socket, defaults::kSocket); }},
        ValueCase{"colon_delimiter", "user_name: nginx\n",
                  [](const Config& c) { EXPECT_EQ(c.UserName, "nginx"); }},
        ValueCase{"last_duplicate_wins", "log = /a\nlog = /b\n",
                  [](const Config& c) { EXPECT_EQ(c.LogFilename, "/b"); }},
        ValueCase{"names_are_case_sensitive", "LOG = /x\n",
                  [](const Config& c) { EXPECT_EQ(c.LogFilename, defaults::kLog); }},
        ValueCase{"other_section_ignored", "[misc]\nlog = /x\n",
                  [](const Config& c) { EXPECT_EQ(c.LogFilename, defaults::kLog); }},
        ValueCase{"explicit_default_section", "[headers]\nA = *\n[DEFAULT]\nlog = /x\n",
                  [](const Config& c) { EXPECT_EQ(c.LogFilename, "/x"); }},
        ValueCase{"crlf_and_bom", "\xEF\xBB\xBFlog = /x\r\n[headers]\r\nX-A = *\r\n",
                  [](const Config& c) {
                    EXPECT_EQ(c.LogFilename, "/x");
                    EXPECT_EQ(c.HeaderList, items({"x_a"}));
                  }},
        ValueCase{"headers_in_file_order", "[headers]\nX-Forwarded-For = *\nX-Real-IP = cdn\n",
                  [](const Config& c) {
                    EXPECT_EQ(c.HeaderList, items({"x_forwarded_for", "x_real_ip"}));
                    EXPECT_EQ(c.HeaderHash, (std::map<std::string, std::string>{
                                                {"x_forwarded_for", "*"}, {"x_real_ip", "cdn"}}));
                  }},
        ValueCase{"headers_repeated_keep_first_place", "[headers]\nB = 1\nA = 2\nB = 3\n",
                  [](const Config& c) {
                    EXPECT_EQ(c.HeaderList, items({"b", "a"}));
                    EXPECT_EQ(c.HeaderHash.at("b"), "3");
                  }},
        ValueCase{
            "headers_normalising_alike", "[headers]\nX-Real-IP = one\nx_real_ip = two\n",
            [](const Config& c) {
              EXPECT_EQ(c.HeaderList, items({"x_real_ip", "x_real_ip"}));
              EXPECT_EQ(c.HeaderHash, (std::map<std::string, std::string>{{"x_real_ip", "two"}}));
            }}),
    [](const testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

struct LoadErrorCase {
  const char* name;
  std::string ini;
  std::string error;
};

TEST(ConfigLoadTest, UnreadableOrMalformedFileFails) {
  const TempDir dir("config-test");
  const LoadErrorCase cases[] = {
      {"no_delimiter", "log = /x\ngarbage line\n",
       "fail to read config: line 2: key-value delimiter not found: garbage line"},
      {"unclosed_section", "\n\n[headers\n",
       "fail to read config: line 3: unclosed section: [headers"},
      {"empty_section_name", "[]\n", "fail to read config: line 1: empty section name"},
      {"empty_key_name", "  = value\n", "fail to read config: line 1: empty key name"},
  };
  for (const auto& c : cases) {
    auto cfg = ConfigLoad(dir.write(std::string(c.name) + ".ini", c.ini));
    ASSERT_FALSE(cfg) << c.name;
    EXPECT_EQ(cfg.error().text(), c.error);
  }

  const std::string missing = (dir.path() / "missing.ini").string();
  auto cfg = ConfigLoad(missing);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text(),
            "fail to read config: open " + missing + ": no such file or directory");
  EXPECT_TRUE(cfg.error().isErrno(ENOENT));

  cfg = ConfigLoad(dir.path().string());
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text(),
            "fail to read config: read " + dir.path().string() + ": is a directory");
}

struct KeyCase {
  const char* name;
  std::optional<std::string> content;  // nothing: the file does not exist
  std::string key;
  std::string warningEnd;  // empty: no warning
};

TEST(LoadKeyFileTest, TrimsOrFallsBackWithAWarning) {
  const TempDir dir("config-test");
  const KeyCase cases[] = {
      {"plain", "s3cr3t-key", "s3cr3t-key", ""},
      {"trimmed", "\t s3cr3t-key \r\n", "s3cr3t-key", ""},
      {"inner_blank_kept", "two words\n", "two words", ""},
      {"only_newline", "\n", "default-key", "read error (default value used): empty"},
      {"empty", "", "default-key", "read error (default value used): empty"},
      {"missing", std::nullopt, "default-key", ": no such file or directory"},
  };
  for (const auto& c : cases) {
    const LogCapture log;
    const std::string path =
        c.content ? dir.write(c.name, *c.content) : (dir.path() / "absent").string();
    EXPECT_EQ(loadKeyFile(path, "default-key"), c.key) << c.name;
    const auto entries = log.entries(base::Level::Warning);
    if (c.warningEnd.empty()) {
      EXPECT_TRUE(entries.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_EQ(entries[0].level, base::Level::Warning);
    EXPECT_TRUE(
        entries[0].message.starts_with("Key file " + path + " read error (default value used): "))
        << entries[0].message;
    EXPECT_TRUE(entries[0].message.ends_with(c.warningEnd)) << entries[0].message;
    EXPECT_EQ(LogCapture::field(entries[0], "filename"), path);
    EXPECT_TRUE(entries[0].message.ends_with(": " + LogCapture::field(entries[0], "error")))
        << c.name;
  }
}

TEST(LoadKeyFileTest, ConfigTakesTheKeyFromItsFileAndNeverLogsIt) {
  const TempDir dir("config-test");
  const LogCapture log;
  const std::string key = dir.write("key", "Zq9-shared-secret\n");
  auto cfg = ConfigLoad(dir.write("c.ini", "shared_key_file = " + key + "\n"));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->SharedKey, "Zq9-shared-secret");

  cfg = ConfigLoad(dir.write("d.ini", "shared_key_file = " + dir.write("blank", " \n") + "\n"));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->SharedKey, defaults::kSharedKey);
  for (const auto& entry : log.entries()) {
    EXPECT_EQ(base::formatEntry(entry).find("Zq9-shared-secret"), std::string::npos);
    EXPECT_EQ(base::formatEntry(entry).find(defaults::kSharedKey), std::string::npos);
  }
}

TEST(CookieKeysTest, RandomKeysAreLongHexAndDiffer) {
  const auto first = randomCookieKeys();
  const auto second = randomCookieKeys();
  ASSERT_TRUE(first && second);
  for (const std::string& key : {first->trusted, first->untrusted}) {
    EXPECT_EQ(key.size(), 64U) << key;
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  }
  EXPECT_NE(first->trusted, first->untrusted);
  EXPECT_NE(first->trusted, second->trusted);
}

TEST(CookieKeysTest, OnlyBuiltInKeysAreReplacedAndOnlyWithSplashOn) {
  const CookieKeys random{"random-trusted", "random-untrusted"};
  const std::string builtInTrusted(defaults::kSplashCookieTrustedKey);
  const std::string builtInUntrusted(defaults::kSplashCookieUntrustedKey);
  struct Case {
    const char* name;
    bool splash;
    std::string trusted, untrusted;
    std::vector<std::string_view> replaced;
    std::string wantTrusted, wantUntrusted;
  };
  for (const Case& c : {
           Case{"both_built_in",
                true,
                builtInTrusted,
                builtInUntrusted,
                {"splash_cookie_trusted_key", "splash_cookie_untrusted_key"},
                "random-trusted",
                "random-untrusted"},
           Case{"trusted_set",
                true,
                "mine",
                builtInUntrusted,
                {"splash_cookie_untrusted_key"},
                "mine",
                "random-untrusted"},
           Case{"untrusted_set",
                true,
                builtInTrusted,
                "mine2",
                {"splash_cookie_trusted_key"},
                "random-trusted",
                "mine2"},
           Case{"both_set", true, "mine", "mine2", {}, "mine", "mine2"},
           // Either built-in value is public, whichever key holds it.
           Case{"swapped_built_ins",
                true,
                builtInUntrusted,
                builtInTrusted,
                {"splash_cookie_trusted_key", "splash_cookie_untrusted_key"},
                "random-trusted",
                "random-untrusted"},
           Case{"splash_off",
                false,
                builtInTrusted,
                builtInUntrusted,
                {},
                builtInTrusted,
                builtInUntrusted},
       }) {
    Config cfg;
    cfg.SplashEnabled = c.splash;
    cfg.SplashCookieTrustedKey = c.trusted;
    cfg.SplashCookieUntrustedKey = c.untrusted;
    EXPECT_EQ(replaceBuiltInCookieKeys(cfg, random), c.replaced) << c.name;
    EXPECT_EQ(cfg.SplashCookieTrustedKey, c.wantTrusted) << c.name;
    EXPECT_EQ(cfg.SplashCookieUntrustedKey, c.wantUntrusted) << c.name;
  }
}

TEST(HeaderKeyTest, Normalises) {
  const std::pair<const char*, const char*> cases[] = {
      {"X-Forwarded-For", "x_forwarded_for"},
      {"x_real_ip", "x_real_ip"},
      {"CF-Connecting-IP", "cf_connecting_ip"},
      {"--", "__"},
      {"", ""},
      {"Ä-B", "Ä_b"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(prepareHeaderKey(in), out) << in;
    EXPECT_TRUE(isHeaderKey(in, out)) << in;
  }
  // The comparison without the string: only an exact match of the normalised name.
  EXPECT_FALSE(isHeaderKey("X-Forwarded-For", "x_forwarded_fo"));
  EXPECT_FALSE(isHeaderKey("X-Forwarded-Fo", "x_forwarded_for"));
  EXPECT_FALSE(isHeaderKey("X_Forwarded_For", "x-forwarded-for")) << "keys are normalised";
  EXPECT_FALSE(isHeaderKey("X-Real-IP", "x_forwarded_for"));
  EXPECT_EQ(prepareKeyList({"B-B", "A-A"}), (std::vector<std::string>{"b_b", "a_a"}));
  EXPECT_EQ(prepareHeaderHash({{"X-A", "Label"}, {"x_a", "other"}, {"Y", "*"}}),
            (std::map<std::string, std::string>{{"x_a", "other"}, {"y", "*"}}));
}

TEST(IniTest, SectionsAndValues) {
  auto ini = IniFile::parse(
      "top = 1\n"
      "  ; indented comment\n"
      "[a b]\n"
      "k = \"quoted \"inner\" text\"\n"
      "j = 'x' trailing\n"
      "e:\n"
      "[a b] ; same section again\n"
      "m = =value\n");
  ASSERT_TRUE(ini) << ini.error().text();
  ASSERT_NE(ini->section(""), nullptr);
  EXPECT_EQ(*ini->section("DEFAULT")->value("top"), "1");
  EXPECT_EQ(ini->section("missing"), nullptr);
  const IniSection* ab = ini->section("a b");
  ASSERT_NE(ab, nullptr);
  // Quotes come off only when they surround the whole value and occur nowhere else.
  EXPECT_EQ(*ab->value("k"), "\"quoted \"inner\" text\"");
  EXPECT_EQ(*ab->value("j"), "'x' trailing");
  EXPECT_EQ(*ab->value("e"), "");
  EXPECT_EQ(*ab->value("m"), "=value");
  EXPECT_EQ(ab->keys().size(), 4u);
}

}  // namespace
}  // namespace webgate::config
