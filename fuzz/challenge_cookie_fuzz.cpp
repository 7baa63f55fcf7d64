// The two answers a client brings back from a challenge: the UID cookie of a solved splash
// page, checked against the request's address and user agent, and the splash answer, checked
// against a challenge just issued. The input holds the cookie value, the address, the user
// agent and the answer, one per line. A cookie made for that address and agent must pass,
// and the issued challenge's own number must bring its URL back.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "challenge/splash.h"
#include "challenge/splash_token.h"
#include "challenge/uid_cookie.h"
#include "config/config.h"
#include "fuzz_support.h"

namespace {

using namespace webgate;
namespace ch = challenge;
using std::chrono::seconds;

config::Config gConfig;

// A fixed moment keeps the run deterministic: 2026-01-01 00:00:00 UTC.
constexpr std::chrono::system_clock::time_point kNow{seconds(1767225600)};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogs();
  gConfig.SplashCookieName = "gfsplashuid";
  gConfig.SplashCookieValidTTL = 3600;
  gConfig.SplashCookieAgeTTL = 2592000;
  gConfig.SplashCookieTrustedKey = "trusted-key";
  gConfig.SplashCookieUntrustedKey = "untrusted-key";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Pieces lines(data, size, '\n');
  const std::string_view uid = lines.next();
  const std::string_view ip = lines.next();
  const std::string_view ua = lines.next();
  const std::string_view answer = lines.rest();

  (void)ch::checkUIDCookie(gConfig, uid, ip, ua, kNow);

  // The value of a cookie issued now for this client: NAME=VALUE; Path=/ ...
  const std::string setCookie = ch::genUIDCookie(gConfig, ip, ua, "example.org", true, kNow);
  const std::size_t eq = setCookie.find('=');
  const std::size_t semicolon = setCookie.find(';');
  FUZZ_CHECK(eq != std::string::npos && semicolon != std::string::npos && eq < semicolon);
  const std::string value = setCookie.substr(eq + 1, semicolon - eq - 1);
  FUZZ_CHECK(ch::checkUIDCookie(gConfig, value, ip, ua, kNow));
  FUZZ_CHECK(ch::checkUIDCookie(gConfig, value, ip, ua, kNow + seconds(3600)));
  FUZZ_CHECK(!ch::checkUIDCookie(gConfig, value, ip, ua, kNow + seconds(3601)));
  FUZZ_CHECK(!ch::checkUIDCookie(gConfig, value, ip, std::string(ua) + "x", kNow));

  // A fresh table per input, holding one challenge issued for this user agent.
  auto splash = ch::splashNew(gConfig);
  FUZZ_CHECK(splash.has_value());
  const std::array<std::uint8_t, 16> address{0, 0, 0,    0,    0,   0, 0, 0,
                                             0, 0, 0xff, 0xff, 192, 0, 2, 1};
  const ch::ZonedTime when{kNow, std::nullopt};
  FUZZ_CHECK((*splash)->genSplashPage(address, ua, "/return", {}, when).has_value());
  const std::uint32_t number = ch::splitChallenge(ch::calcUserHash(address, when, ua)).number();

  const auto url = (*splash)->validateChallenge(answer);
  if (url && !url->empty())
    FUZZ_CHECK(*url == "/return");
  if (answer == std::to_string(number)) {
    FUZZ_CHECK(url && *url == "/return");
  }
  // The number is consumed by the first answer that presents it.
  const auto second = (*splash)->validateChallenge(std::to_string(number));
  FUZZ_CHECK(second.has_value());
  FUZZ_CHECK(second->empty() == (url && !url->empty()));
  return 0;
}
