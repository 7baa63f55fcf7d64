#include "config/config.h"

#include <sched.h>

#include <algorithm>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "base/file.h"
#include "base/flags.h"
#include "base/logger.h"
#include "base/strings.h"
#include "config/defaults.h"
#include "config/ini.h"

// Both come from the build settings of the same names.
#if !defined(WEBGATED_SENTRY_DSN) || !defined(WEBGATED_CAPTCHA_SERVER)
#error "WEBGATED_SENTRY_DSN and WEBGATED_CAPTCHA_SERVER must be defined by the build"
#endif

namespace webgate::config {

namespace {

// Typed reads of the default section, each falling back to its default the way the file
// has always been read: an empty or unparsable value counts as absent.
class Reader {
 public:
  explicit Reader(const IniSection* section) : section_(section) {}

  std::string string(std::string_view key, std::string_view fallback) {
    const std::string* v = raw(key);
    return v && !v->empty() ? *v : std::string(fallback);
  }

  std::int64_t int64(std::string_view key, std::int64_t fallback) {
    const std::string* v = raw(key);
    if (!v)
      return fallback;
    auto n = base::parseInt(*v);
    return n ? *n : unreadable(key, *v, "an integer", fallback);
  }

  int int32(std::string_view key, int fallback) {
    const std::string* v = raw(key);
    if (!v)
      return fallback;
    auto n = base::parseInt(*v, std::numeric_limits<int>::digits + 1);
    return n ? static_cast<int>(*n) : unreadable(key, *v, "a 32-bit integer", fallback);
  }

  std::uint64_t uint64(std::string_view key, std::uint64_t fallback) {
    const std::string* v = raw(key);
    if (!v)
      return fallback;
    auto n = base::parseUint(*v);
    return n ? *n : unreadable(key, *v, "an unsigned integer", fallback);
  }

  // An integer within [low, high]; one outside is worth a word, and the default is used.
  std::int64_t int64Within(std::string_view key, std::int64_t fallback, std::int64_t low,
                           std::int64_t high) {
    const std::int64_t n = int64(key, fallback);
    if (n >= low && n <= high)
      return n;
    return unreadable(key, std::to_string(n), fmt::format("between {} and {}", low, high),
                      fallback);
  }

  // One of the captcha services; `optional` admits the empty value as "none".
  std::optional<CaptchaService> service(std::string_view key,
                                        std::optional<CaptchaService> fallback,
                                        std::string_view want) {
    const std::string* v = raw(key);
    if (!v || v->empty())
      return fallback;
    if (auto known = parseCaptchaService(*v))
      return known;
    return unreadable(key, *v, want, fallback);
  }

  bool boolean(std::string_view key, bool fallback) {
    const std::string* v = raw(key);
    if (!v)
      return fallback;
    for (std::string_view t :
         {"1", "t", "T", "true", "TRUE", "True", "y", "yes", "YES", "Yes", "on", "ON", "On"}) {
      if (*v == t)
        return true;
    }
    for (std::string_view f :
         {"0", "f", "F", "false", "FALSE", "False", "n", "no", "NO", "No", "off", "OFF", "Off"}) {
      if (*v == f)
        return false;
    }
    return unreadable(key, *v, "true or false", fallback);
  }

  template <std::size_t N>
  std::vector<std::string> list(std::string_view key,
                                const std::array<std::string_view, N>& fallback) {
    const std::string* v = raw(key);
    std::vector<std::string> items = v ? splitList(*v) : std::vector<std::string>{};
    if (items.empty())
      items.assign(fallback.begin(), fallback.end());
    return items;
  }

  // Keys of the section that no reader asked for: misspelt, or from another program.
  std::vector<std::string> unknownKeys() const {
    std::vector<std::string> unknown;
    if (!section_)
      return unknown;
    for (const auto& [key, value] : section_->keys()) {
      if (std::find(asked_.begin(), asked_.end(), key) == asked_.end())
        unknown.push_back(key);
    }
    return unknown;
  }

  std::vector<std::string> takeProblems() { return std::move(problems_); }

 private:
  const std::string* raw(std::string_view key) {
    asked_.emplace_back(key);
    return section_ ? section_->value(key) : nullptr;
  }

  // An empty value means absent; anything else that does not parse is worth a word in a
  // configuration check, though a start takes the default as it always has.
  template <typename T>
  T unreadable(std::string_view key, const std::string& value, std::string_view want, T fallback) {
    if (!value.empty()) {
      problems_.push_back(
          fmt::format("{}: {} is not {}, the default is used", key, base::quoted(value), want));
    }
    return fallback;
  }

  const IniSection* section_;
  std::vector<std::string> asked_;
  std::vector<std::string> problems_;
};

}  // namespace

std::string_view defaultSentry() {
  return WEBGATED_SENTRY_DSN;
}
std::string_view defaultCaptchaServer() {
  return WEBGATED_CAPTCHA_SERVER;
}

int defaultIPSetWorkersNum() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    cpus = CPU_COUNT(&set);
  if (cpus <= 0)
    cpus = static_cast<int>(std::thread::hardware_concurrency());
  return 2 * (cpus > 0 ? cpus : 1);
}

namespace {

char foldHeaderKeyChar(char c) {
  if (c >= 'A' && c <= 'Z')
    return static_cast<char>(c - 'A' + 'a');
  return c == '-' ? '_' : c;
}

}  // namespace

std::string prepareHeaderKey(std::string_view name) {
  std::string key(name);
  for (char& c : key)
    c = foldHeaderKeyChar(c);
  return key;
}

bool isHeaderKey(std::string_view name, std::string_view key) {
  if (name.size() != key.size())
    return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (foldHeaderKeyChar(name[i]) != key[i])
      return false;
  }
  return true;
}

std::vector<std::string> prepareKeyList(const std::vector<std::string>& names) {
  std::vector<std::string> keys;
  keys.reserve(names.size());
  for (const auto& name : names)
    keys.push_back(prepareHeaderKey(name));
  return keys;
}

std::map<std::string, std::string> prepareHeaderHash(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::map<std::string, std::string> hash;
  for (const auto& [name, value] : headers)
    hash[prepareHeaderKey(name)] = value;
  return hash;
}

std::string loadKeyFile(const std::string& path, std::string_view defaultKey) {
  auto content = base::readWholeFile(path);
  if (!content) {
    base::logWarning(fmt::format("Key file {} read error (default value used): {}", path,
                                 content.error().text()),
                     {{"error", content.error()}, {"filename", path}});
    return std::string(defaultKey);
  }
  const std::string_view key = base::trimSpace(*content);
  if (key.empty()) {
    base::logWarning(fmt::format("Key file {} read error (default value used): empty", path),
                     {{"error", base::Error("empty")}, {"filename", path}});
    return std::string(defaultKey);
  }
  return std::string(key);
}

base::Result<Config> ConfigLoad(const std::string& path) {
  auto file = IniFile::load(path);
  if (!file)
    return base::fail(file.error().wrap("fail to read config"));
  namespace d = defaults;
  Reader r(file->section(""));

  Config c;
  c.LogFilename = r.string("log", d::kLog);
  c.Sentry = r.string("sentry", defaultSentry());
  c.Socket = r.string("socket", d::kSocket);
  c.KeepaliveSocket = r.string("keepalive_socket", "");
  c.KeepaliveIdle = r.int64("keepalive_idle_ms", d::kKeepaliveIdleMs);
  c.SharedKey = loadKeyFile(r.string("shared_key_file", d::kSharedKeyFile), d::kSharedKey);
  c.RequestTimeout = r.int64("request_timeout_ms", d::kRequestTimeoutMs);
  c.ResponseTimeout = r.int64("response_timeout_ms", d::kResponseTimeoutMs);
  c.WhiteListDomainsPath = r.string("whitelist_domains_path", d::kWhiteListDomainsPath);
  c.BlockedCountriesPath = r.string("blocked_countries_path", d::kBlockedCountriesPath);
  c.CustomProxiesPath = r.string("custom_proxies_path", d::kCustomProxiesPath);
  c.WhiteListIPSet = r.list("whitelist_ipset", d::kWhiteListIPSet);
  c.RemoteProxyListIPSet = r.list("remote_proxy_ipset", d::kRemoteProxyListIPSet);
  c.BlackListIPSet = r.list("blacklist_ipset", d::kBlackListIPSet);
  c.IgnoreListIPSet = r.list("ignorelist_ipset", d::kIgnoreListIPSet);
  c.GrayListIPSet = r.list("graylist_ipset", d::kGrayListIPSet);
  c.SplashIPSet = r.list("splash_ipset", d::kSplashIPSet);
  c.UserName = r.string("user_name", d::kUserName);
  c.IPSetWorkersNum = r.int32("ipset_workers_num", defaultIPSetWorkersNum());
  c.CountryCheckInterval = r.uint64("country_check_interval", d::kCountryCheckInterval);
  c.IPSetRefreshIntervalMs =
      r.int64Within("ipset_refresh_interval_ms", d::kIPSetRefreshIntervalMs,
                    d::kIPSetRefreshIntervalMinMs, std::numeric_limits<std::int32_t>::max());
  c.SplashEnabled = r.boolean("splash_enabled", d::kSplashEnabled);
  c.SplashValidatePath = r.string("splash_validate_path", d::kSplashValidatePath);
  c.SplashValidateArg = r.string("splash_validate_arg", d::kSplashValidateArg);
  c.SplashCookieName = r.string("splash_cookie_name", d::kSplashCookieName);
  c.SplashCookieValidTTL = r.int64("splash_cookie_valid_ttl", d::kSplashCookieValidTTL);
  c.SplashCookieAgeTTL = r.int64("splash_cookie_age_ttl", d::kSplashCookieAgeTTL);
  c.SplashCookieTrustedKey = r.string("splash_cookie_trusted_key", d::kSplashCookieTrustedKey);
  c.SplashCookieUntrustedKey =
      r.string("splash_cookie_untrusted_key", d::kSplashCookieUntrustedKey);
  c.WhiteListDescPath = r.string("whitelist_description_path", d::kWhiteListDescPath);
  c.TranslationsDir = r.string("translations_dir", d::kTranslationsDir);
  c.CaptchaInvisible = r.boolean("captcha_invisible", d::kCaptchaInvisible);
  c.CaptchaSiteKey = r.string("captcha_site_key", d::kCaptchaSiteKey);
  c.CaptchaIndexFile = r.string("captcha_index_file", d::kCaptchaIndexFile);
  c.CaptchaHeadFile = r.string("captcha_head_file", d::kCaptchaHeadFile);
  c.CaptchaBodyFile = r.string("captcha_body_file", d::kCaptchaBodyFile);
  c.CaptchaCheckPath = r.string("captcha_check_path", d::kCaptchaCheckPath);
  c.CaptchaCheckArg = r.string("captcha_check_arg", d::kCaptchaCheckArg);
  c.CaptchaCheckTTL = r.int64("captcha_check_ttl", d::kCaptchaCheckTTL);
  c.CaptchaProvider = *r.service("captcha_provider", CaptchaService::ReCaptcha,
                                 "recaptcha, hcaptcha, turnstile or pow");
  c.CaptchaServer = r.string("captcha_server", defaultVerifyUrl(c.CaptchaProvider));
  c.CaptchaSecret = r.string("captcha_secret", d::kCaptchaSecret);
  c.CaptchaCacheTime =
      std::chrono::minutes(r.int32("captcha_caching_time", d::kCaptchaCachingMinutes));
  c.CaptchaVerifyTimeout = r.int64Within("captcha_verify_timeout_ms", d::kCaptchaVerifyTimeoutMs, 1,
                                         std::numeric_limits<std::int32_t>::max());
  c.PowKey = r.string("pow_key", "");
  c.PowDifficulty =
      static_cast<int>(r.int64Within("pow_difficulty", d::kPowDifficulty, 1, d::kPowDifficultyMax));
  c.CaptchaFailover = r.service("captcha_failover", std::nullopt, "pow or empty");
  if (c.CaptchaFailover && *c.CaptchaFailover != CaptchaService::Pow) {
    c.Problems.push_back(
        fmt::format("captcha_failover: {} is not pow or empty, no failover is used",
                    base::quoted(captchaServiceName(*c.CaptchaFailover))));
    c.CaptchaFailover.reset();
  }
  c.CaptchaFailoverCooldown =
      r.int64Within("captcha_failover_cooldown", d::kCaptchaFailoverCooldown, 1,
                    std::numeric_limits<std::int32_t>::max());
  c.MaxConnections = r.int32("max_connections", d::kMaxConnections);
  if (c.MaxConnections < 1)
    c.MaxConnections = d::kMaxConnections;
  c.MetricsListen = r.string("metrics_listen", "");
  c.AuthListen = r.string("auth_listen", "");
  c.AuthTrusted = r.list("auth_trusted", d::kAuthTrusted);
  c.StateStore = r.string("state_store", d::kStateStore);
  c.StateStorePrefix = r.string("state_store_prefix", d::kStateStorePrefix);
  c.StateStoreTimeoutMs = r.int64("state_store_timeout_ms", d::kStateStoreTimeoutMs);
  if (c.StateStoreTimeoutMs < 1)
    c.StateStoreTimeoutMs = d::kStateStoreTimeoutMs;
  auto problems = r.takeProblems();
  c.Problems.insert(c.Problems.begin(), problems.begin(), problems.end());
  for (const std::string& key : r.unknownKeys())
    c.Problems.push_back(fmt::format("unknown key {}", base::quoted(key)));

  if (const IniSection* headers = file->section("headers")) {
    std::vector<std::string> names;
    for (const auto& [name, value] : headers->keys())
      names.push_back(name);
    c.HeaderList = prepareKeyList(names);
    c.HeaderHash = prepareHeaderHash(headers->keys());
  }
  return c;
}

}  // namespace webgate::config
