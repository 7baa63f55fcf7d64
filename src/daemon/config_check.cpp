#include "daemon/config_check.h"

#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "challenge/captcha.h"
#include "challenge/i18n.h"
#include "challenge/splash.h"
#include "config/config.h"
#include "config/cookie_keys.h"
#include "daemon/forward_auth.h"
#include "daemon/list_files.h"
#include "daemon/listener.h"
#include "proxylist/proxy_list.h"
#include "store/redis_connection.h"
#include "store/store_url.h"

namespace webgate::daemon {

namespace {

bool missing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

void checkListener(const config::Config& c, ConfigCheck& check) {
  if (auto gid = lookupGroup(c.UserName); !gid)
    check.faults.push_back(fmt::format("user_name: {}", gid.error().text()));
  if (c.Socket.size() >= sizeof(sockaddr_un{}.sun_path)) {
    check.faults.push_back(fmt::format("socket: the path {} is longer than {} bytes", c.Socket,
                                       sizeof(sockaddr_un{}.sun_path) - 1));
  }
  if (c.KeepaliveSocket.size() >= sizeof(sockaddr_un{}.sun_path)) {
    check.faults.push_back(fmt::format("keepalive_socket: the path {} is longer than {} bytes",
                                       c.KeepaliveSocket, sizeof(sockaddr_un{}.sun_path) - 1));
  }
  // Both sockets at one path: the second bind would replace the first one's file.
  if (!c.KeepaliveSocket.empty() && c.KeepaliveSocket == c.Socket)
    check.faults.push_back(fmt::format("keepalive_socket: the same path as socket, {}", c.Socket));
}

void checkChallenges(const config::Config& c, ConfigCheck& check) {
  auto bundle = challenge::Bundle::load(c.TranslationsDir);
  if (!bundle) {
    check.faults.push_back(bundle.error().text());
    return;
  }
  if (auto splash = challenge::splashNew(c); !splash)
    check.faults.push_back(splash.error().wrap("splashscreen").text());
  auto captcha = challenge::captchaNew(c, *bundle);
  if (!captcha) {
    check.faults.push_back(captcha.error().wrap("captcha").text());
    return;
  }
  (*captcha)->Stop();
}

// Settings of the captcha that a start takes but that do not do what they seem to.
void checkCaptchaSettings(const config::Config& c, ConfigCheck& check) {
  const bool powServes = c.CaptchaProvider == config::CaptchaService::Pow;
  if (powServes && c.CaptchaFailover) {
    check.warnings.push_back(
        "captcha_failover = pow has no effect while captcha_provider is pow itself");
  }
  // The key is never printed, only its length.
  if ((powServes || c.CaptchaFailover) && !c.PowKey.empty() && c.PowKey.size() < 16) {
    check.warnings.push_back(fmt::format(
        "pow_key is {} bytes long: a short key can be guessed, use 32 random bytes or more",
        c.PowKey.size()));
  }
}

// A URL that does not parse stops a start; a server that cannot be reached now does not (the
// daemon keeps its state locally until it is), so that is only worth a warning.
void checkStateStore(const config::Config& c, ConfigCheck& check) {
  const auto url = store::parseStoreUrl(c.StateStore);
  if (!url) {
    check.faults.push_back(url.error().wrap("state_store").text());
    return;
  }
  if (!url->shared())
    return;
  const auto connection = store::RedisConnection::open(
      *url, std::chrono::steady_clock::now() + std::chrono::seconds(1));
  if (!connection) {
    check.warnings.push_back(
        fmt::format("state_store: {} cannot be reached now ({}): a start goes on with local memory",
                    url->redacted(), connection.error().text()));
  }
}

void checkListFiles(const config::Config& c, ConfigCheck& check) {
  for (const std::string* path : {&c.WhiteListDomainsPath, &c.CustomProxiesPath}) {
    if (auto list = loadListFromFile(*path, /*missingIsEmpty=*/true, /*firstWordOnly=*/true);
        !list) {
      check.faults.push_back(fmt::format("list file {}: {}", *path, list.error().text()));
    }
  }
  // A missing index is how a server without proxy lists runs; one that is there must load.
  if (missing(c.WhiteListDescPath)) {
    check.warnings.push_back(fmt::format(
        "proxy list index {} does not exist: no proxy list is used", c.WhiteListDescPath));
    return;
  }
  proxylist::ProxyList proxies;
  if (auto loaded = proxies.Init(c.WhiteListDescPath); !loaded) {
    check.faults.push_back(
        fmt::format("proxy list index {}: {}", c.WhiteListDescPath, loaded.error().text()));
  }
}

}  // namespace

ConfigCheck checkConfiguration(const std::string& path) {
  ConfigCheck check;
  auto cfg = config::ConfigLoad(path);
  if (!cfg) {
    check.faults.push_back(cfg.error().text());
    return check;
  }
  const config::Config& c = *cfg;
  check.faults.insert(check.faults.end(), c.Problems.begin(), c.Problems.end());
  checkListener(c, check);
  checkChallenges(c, check);
  checkCaptchaSettings(c, check);
  checkStateStore(c, check);
  checkListFiles(c, check);
  if (!c.AuthListen.empty()) {
    if (auto trusted = parseTrustedNetworks(c.AuthTrusted); !trusted)
      check.faults.push_back(trusted.error().text());
  }
  config::Config probe = c;
  for (const std::string_view key : config::replaceBuiltInCookieKeys(probe, {})) {
    check.warnings.push_back(fmt::format(
        "{} is left at its built-in value: a random key is used until the process ends", key));
  }
  return check;
}

}  // namespace webgate::daemon
