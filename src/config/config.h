// The daemon's configuration: one INI file read once per start cycle into a Config that
// nothing changes afterwards. Every key has a default; a value that is empty or does not
// parse falls back to it, so only a file that cannot be read or parsed is an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/captcha_service.h"

namespace webgate::config {

struct Config {
  std::string LogFilename;                        // log
  std::string Sentry;                             // sentry: "off" turns error reporting off
  std::string Socket;                             // socket
  std::string KeepaliveSocket;                    // keepalive_socket: empty, off
  std::int64_t KeepaliveIdle = 0;                 // keepalive_idle_ms, milliseconds
  std::string SharedKey;                          // content of the file named by shared_key_file
  std::int64_t RequestTimeout = 0;                // request_timeout_ms, milliseconds
  std::int64_t ResponseTimeout = 0;               // response_timeout_ms, milliseconds
  std::string WhiteListDomainsPath;               // whitelist_domains_path
  std::string BlockedCountriesPath;               // blocked_countries_path
  std::string CustomProxiesPath;                  // custom_proxies_path
  std::vector<std::string> WhiteListIPSet;        // whitelist_ipset
  std::vector<std::string> RemoteProxyListIPSet;  // remote_proxy_ipset
  std::vector<std::string> BlackListIPSet;        // blacklist_ipset
  std::vector<std::string> IgnoreListIPSet;       // ignorelist_ipset
  std::vector<std::string> GrayListIPSet;         // graylist_ipset
  std::vector<std::string> SplashIPSet;           // splash_ipset
  std::string UserName;                           // user_name
  int IPSetWorkersNum = 0;                        // ipset_workers_num, as read (may be below 1)
  std::uint64_t CountryCheckInterval = 0;         // country_check_interval, seconds
  std::int64_t IPSetRefreshIntervalMs = 0;        // ipset_refresh_interval_ms (>= 50)
  bool SplashEnabled = false;                     // splash_enabled
  std::string SplashValidatePath;                 // splash_validate_path
  std::string SplashValidateArg;                  // splash_validate_arg
  std::string SplashCookieName;                   // splash_cookie_name
  std::int64_t SplashCookieValidTTL = 0;          // splash_cookie_valid_ttl, seconds
  std::int64_t SplashCookieAgeTTL = 0;            // splash_cookie_age_ttl, seconds
  std::string SplashCookieTrustedKey;             // splash_cookie_trusted_key
  std::string SplashCookieUntrustedKey;           // splash_cookie_untrusted_key
  std::string WhiteListDescPath;                  // whitelist_description_path
  std::vector<std::string> HeaderList;            // key names of section headers, normalised
  std::map<std::string, std::string> HeaderHash;  // section headers: normalised name to value
  std::string TranslationsDir;                    // translations_dir
  bool CaptchaInvisible = false;                  // captcha_invisible
  std::string CaptchaSiteKey;                     // captcha_site_key
  std::string CaptchaIndexFile;                   // captcha_index_file
  std::string CaptchaHeadFile;                    // captcha_head_file
  std::string CaptchaBodyFile;                    // captcha_body_file
  std::string CaptchaCheckPath;                   // captcha_check_path
  std::string CaptchaCheckArg;                    // captcha_check_arg
  std::int64_t CaptchaCheckTTL = 0;               // captcha_check_ttl, seconds
  std::string CaptchaServer;                      // captcha_server
  std::string CaptchaSecret;                      // captcha_secret
  std::chrono::minutes CaptchaCacheTime{0};       // captcha_caching_time, whole minutes
  CaptchaService CaptchaProvider = CaptchaService::ReCaptcha;  // captcha_provider
  std::int64_t CaptchaVerifyTimeout = 0;                       // captcha_verify_timeout_ms (>= 1)
  std::string PowKey;     // pow_key: empty for a random key per start
  int PowDifficulty = 0;  // pow_difficulty, leading zero bits (1..32)
  // captcha_failover: the service shown while the outside one fails (only pow), or nothing
  std::optional<CaptchaService> CaptchaFailover;
  std::int64_t CaptchaFailoverCooldown = 0;  // captcha_failover_cooldown, seconds (>= 1)
  int MaxConnections = 0;                    // max_connections, open at once (>= 1)
  std::string MetricsListen;                 // metrics_listen: empty, off
  std::string AuthListen;                    // auth_listen: empty, off
  std::vector<std::string> AuthTrusted;      // auth_trusted: networks
  std::string StateStore;                    // state_store: "memory" or a Redis URL
  std::string StateStorePrefix;              // state_store_prefix: of every key in it
  std::int64_t StateStoreTimeoutMs = 0;      // state_store_timeout_ms, per call (>= 1)

  // What a configuration check reports and a start passes over: unknown keys of the top
  // section and values that did not parse (their defaults are used).
  std::vector<std::string> Problems;
};

// Reads the INI file at `path`. Fails only with "fail to read config: <reader error>" when
// the file cannot be read or is not INI; every value that does not parse takes its default.
base::Result<Config> ConfigLoad(const std::string& path);

// The key in the file at `path`, its surrounding white space removed. An unreadable or
// empty file logs the warning "Key file <path> read error (default value used): <error>"
// and gives `defaultKey`. The key itself is never logged.
std::string loadKeyFile(const std::string& path, std::string_view defaultKey);

// Header-name normalisation: lower case, every "-" turned into "_" (X-Forwarded-For becomes
// x_forwarded_for). Applied to the headers section and to request headers alike.
std::string prepareHeaderKey(std::string_view name);
// Whether prepareHeaderKey(name) == key, without making the string.
bool isHeaderKey(std::string_view name, std::string_view key);
// Each name normalised, order kept.
std::vector<std::string> prepareKeyList(const std::vector<std::string>& names);
// A new map of normalised names to unchanged values; when two names normalise alike, the
// later pair wins.
std::map<std::string, std::string> prepareHeaderHash(
    const std::vector<std::pair<std::string, std::string>>& headers);

// The build's defaults of `sentry` and `captcha_server`.
std::string_view defaultSentry();
std::string_view defaultCaptchaServer();
// Twice the number of processors this process may run on.
int defaultIPSetWorkersNum();

}  // namespace webgate::config
