#include "config/cookie_keys.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "base/strings.h"
#include "config/defaults.h"

namespace webgate::config {

namespace {

base::Result<std::string> randomHexKey() {
  std::array<std::uint8_t, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // Blocks only until the kernel's pool is first seeded, early at boot.
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0)
      filled += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EINTR)
      return base::fail(base::Error::fromErrno(errno).wrap("getrandom"));
  }
  return base::hexLower(bytes);
}

bool isBuiltInKey(std::string_view key) {
  return key == defaults::kSplashCookieTrustedKey || key == defaults::kSplashCookieUntrustedKey;
}

}  // namespace

base::Result<CookieKeys> randomCookieKeys() {
  auto trusted = randomHexKey();
  if (!trusted)
    return base::fail(trusted.error());
  auto untrusted = randomHexKey();
  if (!untrusted)
    return base::fail(untrusted.error());
  return CookieKeys{std::move(*trusted), std::move(*untrusted)};
}

std::vector<std::string_view> replaceBuiltInCookieKeys(Config& cfg, const CookieKeys& random) {
  std::vector<std::string_view> replaced;
  if (!cfg.SplashEnabled)
    return replaced;
  if (isBuiltInKey(cfg.SplashCookieTrustedKey)) {
    cfg.SplashCookieTrustedKey = random.trusted;
    replaced.push_back("splash_cookie_trusted_key");
  }
  if (isBuiltInKey(cfg.SplashCookieUntrustedKey)) {
    cfg.SplashCookieUntrustedKey = random.untrusted;
    replaced.push_back("splash_cookie_untrusted_key");
  }
  return replaced;
}

}  // namespace webgate::config
