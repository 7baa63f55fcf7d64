// The built-in value of every configuration key, in one place. Keys and secrets among them
// are only defaults: each is a setting that a deployment is expected to override.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace webgate::config::defaults {

inline constexpr std::string_view kConfigPath = "/etc/webgated_calvexa/clvx.ini";

inline constexpr std::string_view kLog = "/var/log/calvexa/webgated.log";
// The Sentry DSN and the reCAPTCHA verification endpoint are build settings
// (WEBGATED_SENTRY_DSN, WEBGATED_CAPTCHA_SERVER); see defaultSentry() and
// defaultCaptchaServer() in config.h.
inline constexpr std::string_view kSocket = "/var/run/calvexa/libaddrsets-daemon.sock";
inline constexpr std::string_view kSharedKeyFile = "/opt/clvx_webgated_calvexa/key";
inline constexpr std::string_view kSharedKey = "Nw4kQpYeHsZm8Lcu";
inline constexpr std::int64_t kRequestTimeoutMs = 60000;
// A web server's worker that keeps connections to the daemon sends through them all the
// time while it is busy; a minute without a frame means it is not, and the descriptor is
// better given back.
inline constexpr std::int64_t kKeepaliveIdleMs = 60000;
inline constexpr std::int64_t kResponseTimeoutMs = 2000;
inline constexpr std::string_view kWhiteListDomainsPath =
    "/etc/calvexa-gatefront/whitelisted-domains.conf";
inline constexpr std::string_view kBlockedCountriesPath = "/var/calvexa/files/blocked_countries";
inline constexpr std::string_view kCustomProxiesPath = "/etc/calvexa-gatefront/agent-proxies.conf";

inline constexpr std::array<std::string_view, 10> kWhiteListIPSet{
    "clvx.ipv4.whitelist.full_access",   "clvx.ipv4.whitelist.static",
    "clvx.ipv4.whitelist.custom",        "clvx.ipv4.whitelist",
    "list://clvx.ipv4.white.sync",       "ipv6://clvx.ipv6.whitelist.full_access",
    "ipv6://clvx.ipv6.whitelist.static", "ipv6://clvx.ipv6.whitelist.custom",
    "ipv6://clvx.ipv6.whitelist",        "list://clvx.ipv6.white.sync"};
inline constexpr std::array<std::string_view, 4> kRemoteProxyListIPSet{
    "clvx.ipv4.remote_proxy", "clvx.ipv4.remote_proxy_static", "ipv6://clvx.ipv6.remote_proxy",
    "ipv6://clvx.ipv6.remote_proxy_static"};
inline constexpr std::array<std::string_view, 6> kBlackListIPSet{
    "list://clvx.ipv4.drop.sync", "clvx.ipv4.blacklist",
    "clvx.ipv4.blacklist.custom", "list://clvx.ipv6.drop.sync",
    "ipv6://clvx.ipv6.blacklist", "ipv6://clvx.ipv6.blacklist.custom"};
inline constexpr std::array<std::string_view, 2> kIgnoreListIPSet{"clvx.ipv4.ignorelist",
                                                                  "ipv6://clvx.ipv6.ignorelist"};
inline constexpr std::array<std::string_view, 4> kGrayListIPSet{
    "list://clvx.ipv4.captcha.sync", "clvx.ipv4.graylist", "list://clvx.ipv6.captcha.sync",
    "ipv6://clvx.ipv6.graylist"};
inline constexpr std::array<std::string_view, 4> kSplashIPSet{
    "list://clvx.ipv4.splashscreen.sync", "clvx.ipv4.graysplashlist",
    "list://clvx.ipv6.splashscreen.sync", "ipv6://clvx.ipv6.graysplashlist"};

inline constexpr std::string_view kUserName = "calvexa-gatefront";
inline constexpr std::uint64_t kCountryCheckInterval = 90;
// How often the members of list:set sets are read again. Tests shorten it; below the minimum
// a refresh would keep a pool socket busy most of the time.
inline constexpr std::int64_t kIPSetRefreshIntervalMs = 10000;
inline constexpr std::int64_t kIPSetRefreshIntervalMinMs = 50;
inline constexpr bool kSplashEnabled = false;
inline constexpr std::string_view kSplashValidatePath =
    "/x2z28w6t92ow72n4tj2jl3z31h9aot7i0gpatp20i";
inline constexpr std::string_view kSplashValidateArg = "gfidchk";
inline constexpr std::string_view kSplashCookieName = "gfsplashuid";
inline constexpr std::int64_t kSplashCookieValidTTL = 3600;
inline constexpr std::int64_t kSplashCookieAgeTTL = 2592000;
// The daemon both issues and checks UID cookies, so any two different keys serve.
inline constexpr std::string_view kSplashCookieTrustedKey = "q7VmR2xKc9TzLw4NbH6s";
inline constexpr std::string_view kSplashCookieUntrustedKey = "J3dYp8GfUa5XeQ1rZk0M";
inline constexpr std::string_view kWhiteListDescPath =
    "/var/calvexa/files/whitelist/v2/description.json";
inline constexpr std::string_view kTranslationsDir = "/usr/share/webgated/translations";
inline constexpr bool kCaptchaInvisible = false;
inline constexpr std::string_view kCaptchaSiteKey = "3KdRwQeUBBBBBNyPxLtmSo52HGAVbdE_WqkfTuOr";
inline constexpr std::string_view kCaptchaIndexFile = "/usr/share/webgated/captcha/index.html";
inline constexpr std::string_view kCaptchaHeadFile = "/usr/share/webgated/captcha/head.tpl";
inline constexpr std::string_view kCaptchaBodyFile = "/usr/share/webgated/captcha/body.tpl";
inline constexpr std::string_view kCaptchaCheckPath = "/captchacheck";
inline constexpr std::string_view kCaptchaCheckArg = "captcha_value";
inline constexpr std::int64_t kCaptchaCheckTTL = 60;
inline constexpr std::string_view kCaptchaSecret = "9PuTkZmHCCCCCRR-qNo8XeLbKyVSgpwiD7YrhOZs";
inline constexpr int kCaptchaCachingMinutes = 4;
inline constexpr std::string_view kCaptchaProvider = "recaptcha";
// A service that has not answered within this is taken for unreachable.
inline constexpr std::int64_t kCaptchaVerifyTimeoutMs = 10000;
// Leading zero bits of a proof-of-work answer: about 2^19 hashes, a quarter of a second of
// two cores of a desktop browser and, several times slower, about a second on a phone
// (docs/BENCHMARKS.md, "Proof of work").
inline constexpr int kPowDifficulty = 19;
inline constexpr int kPowDifficultyMax = 32;
inline constexpr std::int64_t kCaptchaFailoverCooldown = 60;
// Far above what a web server's workers hold open at once, and far below the descriptors a
// raised limit gives: a local flood of idle connections is refused before accept fails.
inline constexpr int kMaxConnections = 10000;
// Callers of the forward-auth endpoint that may name the client's address.
inline constexpr std::array<std::string_view, 2> kAuthTrusted{"127.0.0.0/8", "::1/128"};
// Challenges and captcha passes in this process only; a Redis URL shares them.
inline constexpr std::string_view kStateStore = "memory";
inline constexpr std::string_view kStateStorePrefix = "webgate:";
// A store on the same network answers in well under a millisecond; one that takes longer
// than this is treated as down rather than let it hold decisions.
inline constexpr std::int64_t kStateStoreTimeoutMs = 50;

}  // namespace webgate::config::defaults
