#include "daemon/daemon.h"

#include <algorithm>
#include <array>
#include <thread>

#include <fmt/format.h>

#include "base/logger.h"
#include "challenge/captcha.h"
#include "challenge/i18n.h"
#include "challenge/splash.h"
#include "challenge/uid_cookie.h"
#include "daemon/forward_auth.h"
#include "firewall/country_sets.h"
#include "ipset/batch.h"
#include "ipset/request.h"
#include "metrics/metrics.h"
#include "report/reporter.h"
#include "store/redis_store.h"
#include "store/shared_challenges.h"
#include "store/shared_passes.h"
#include "store/store_url.h"

namespace webgate::daemon {

namespace {

// Each decision holds one ipset socket for its whole run, so a pool without sockets could
// never decide anything.
int workerCount(const config::Config& cfg) {
  if (cfg.IPSetWorkersNum >= 1)
    return static_cast<int>(cfg.IPSetWorkersNum);
  base::logWarning(fmt::format("ipset_workers_num {} is below 1, using 1", cfg.IPSetWorkersNum),
                   {{"ipset_workers_num", cfg.IPSetWorkersNum}});
  return 1;
}

// The listener this cycle serves: the inherited one when it still is the configured socket,
// else a new one in its place.
base::Result<UnixListener> serveOrListen(const config::Config& c, const std::string& path,
                                         std::optional<UnixListener> inherited) {
  auto gid = lookupGroup(c.UserName);
  if (!gid)
    return base::fail(gid.error());
  if (inherited && inherited->serves(path, *gid))
    return std::move(*inherited);
  // Closed before its path may be bound again; a socket moved elsewhere leaves no stale
  // file behind at the old path.
  if (inherited)
    inherited->closeAndRemove();
  return listenUnix(path, *gid);
}

// How long a stop waits for connections accepted before it to be answered.
constexpr auto kDrainLimit = std::chrono::milliseconds(1000);

}  // namespace

Daemon::Daemon() = default;

Daemon::~Daemon() {
  Stop();
}

base::Status Daemon::Start(std::shared_ptr<const config::Config> cfg,
                           std::optional<UnixListener> inherited,
                           std::optional<UnixListener> inheritedKeepalive) {
  cfg_ = std::move(cfg);
  const config::Config& c = *cfg_;

  if (auto loaded = proxyList_.Init(c.WhiteListDescPath); !loaded) {
    base::logError(fmt::format("Could not load proxylist from '{}': {}", c.WhiteListDescPath,
                               loaded.error().text()),
                   {{"error", loaded.error()}});
  }
  (void)loadLists();

  const int workers = workerCount(c);
  auto factory = ipset::IPSetSocketFactory::NewIPSetFactory(workers);
  if (!factory)
    return base::fail(factory.error());
  factory_ = std::move(*factory);

  sets_ = std::make_unique<SetCatalogue>(std::array<std::vector<std::string>, kListKinds>{
      c.WhiteListIPSet, c.RemoteProxyListIPSet, c.IgnoreListIPSet, c.BlackListIPSet,
      c.GrayListIPSet, c.SplashIPSet});
  if (sets_->hasLists()) {
    sets_->UpdateSetsLists(*factory_);
    sets_->startRefresh(factory_, std::chrono::milliseconds(c.IPSetRefreshIntervalMs));
  }

  auto bundle = challenge::Bundle::load(c.TranslationsDir);
  if (!bundle)
    return base::fail(bundle.error());
  i18nBundle_ = std::move(*bundle);

  auto storeUrl = store::parseStoreUrl(c.StateStore);
  if (!storeUrl)
    return base::fail(storeUrl.error().wrap("state_store"));
  std::shared_ptr<challenge::ChallengeStore> challenges;
  challenge::CaptchaOptions captchaOptions;
  if (storeUrl->shared()) {
    stateStore_ = store::RedisStore::start(
        std::move(*storeUrl), {.prefix = c.StateStorePrefix,
                               .timeout = std::chrono::milliseconds(c.StateStoreTimeoutMs),
                               .connections = workers});
    challenges = std::make_shared<store::SharedChallenges>(stateStore_);
    captchaOptions.passMemory =
        std::make_shared<store::SharedPasses>(stateStore_, std::chrono::seconds(c.CaptchaCheckTTL));
  }

  auto splash = challenge::splashNew(c, std::move(challenges));
  if (!splash)
    return base::fail(splash.error().wrap("splashscreen"));
  splash_ = std::move(*splash);

  auto captcha = challenge::captchaNew(c, i18nBundle_, std::move(captchaOptions));
  if (!captcha)
    return base::fail(captcha.error().wrap("captcha"));
  captcha_ = std::move(*captcha);

  // One serving thread per ipset socket: each decides one request at a time, so no
  // decision ever waits for a socket and the sockets bound the decisions at once.
  server_ = std::make_unique<Server>(*this, workers, std::chrono::milliseconds(c.RequestTimeout),
                                     c.MaxConnections, std::chrono::milliseconds(c.KeepaliveIdle));
  countrySets_ =
      std::make_unique<firewall::CountrySets>(std::chrono::seconds(c.CountryCheckInterval));
  // The HTTP endpoints before the socket: once the socket answers, everything does.
  if (auto endpoints = startHttpEndpoints(c, workers); !endpoints)
    return endpoints;
  // The keep-alive socket first: a failure leaves the main one, inherited, to close with
  // the daemon, as at any failed start.
  std::optional<UnixListener> keepalive;
  // One path for both: the second bind would take the first one's file away.
  if (!c.KeepaliveSocket.empty() && c.KeepaliveSocket == c.Socket)
    return base::fail("listen: keepalive_socket: the same path as socket, " + c.Socket);
  if (!c.KeepaliveSocket.empty()) {
    auto kept = serveOrListen(c, c.KeepaliveSocket, std::move(inheritedKeepalive));
    if (!kept)
      return base::fail(kept.error().wrap("listen"));
    keepalive = std::move(*kept);
  } else if (inheritedKeepalive) {
    inheritedKeepalive->closeAndRemove();
  }
  auto listener = serveOrListen(c, c.Socket, std::move(inherited));
  if (!listener)
    return base::fail(listener.error().wrap("listen"));
  if (auto served = server_->Serve(std::move(*listener), std::move(keepalive)); !served) {
    return base::fail(served.error().wrap("listen"));
  }
  return {};
}

base::Status Daemon::startHttpEndpoints(const config::Config& c, int workers) {
  if (!c.MetricsListen.empty()) {
    auto listener = listenOn(c.MetricsListen);
    if (!listener)
      return base::fail(listener.error().wrap("metrics"));
    auto server = HttpServer::start(
        std::move(*listener), c.MetricsListen,
        [this](const HttpRequest& request) { return metricsPage(request); },
        {.threads = 1, .maxConnections = 64, .idleTimeoutSeconds = 10, .headerBytes = 16 * 1024});
    if (!server)
      return base::fail(server.error().wrap("metrics"));
    metricsServer_ = std::move(*server);
  }
  if (!c.AuthListen.empty()) {
    auto trusted = parseTrustedNetworks(c.AuthTrusted);
    if (!trusted)
      return base::fail(trusted.error().wrap("auth"));
    ForwardAuthSettings settings{c.SplashCookieName, c.CaptchaCheckArg, std::move(*trusted)};
    auto listener = listenOn(c.AuthListen);
    if (!listener)
      return base::fail(listener.error().wrap("auth"));
    // Half the deciding threads, so that forward-auth callers hold few of the ipset sockets
    // that the daemon's own socket needs; and one more. A captcha verification holds its
    // thread for as long as the outside service takes (captcha_verify_timeout_ms), and
    // libmicrohttpd serves every connection of a thread on it: as many threads as
    // verifications may wait at once (half the deciding threads) would let a client's
    // captcha answers stall every other caller. The extra one never waits on the service.
    const unsigned threads = static_cast<unsigned>(std::max(1, workers / 2)) + 1;
    auto server = HttpServer::start(
        std::move(*listener), c.AuthListen,
        [this, settings = std::move(settings)](const HttpRequest& request) {
          return forwardAuthAnswer(answer(forwardAuthRequest(request, settings)), request);
        },
        {.threads = threads,
         .maxConnections = static_cast<unsigned>(std::min(c.MaxConnections, 4096)),
         .idleTimeoutSeconds = 10,
         .headerBytes = 64 * 1024});
    if (!server)
      return base::fail(server.error().wrap("auth"));
    authServer_ = std::move(*server);
  }
  return {};
}

HttpAnswer Daemon::metricsPage(const HttpRequest& request) {
  if (request.path != "/metrics")
    return {.status = 404, .headers = {}, .body = "not found\n"};
  if (request.method != "GET" && request.method != "HEAD")
    return {.status = 405, .headers = {{"Allow", "GET, HEAD"}}, .body = "method not allowed\n"};
  metrics::Gauges gauges;
  gauges.openConnections = server_ ? server_->openConnections() : 0;
  if (countrySets_) {
    if (const auto countries = countrySets_->Get())
      gauges.countrySets = static_cast<std::int64_t>(countries->size());
  }
  if (const auto hook = report::installedHook())
    gauges.reportsDropped = hook->DroppedEvents();
  return {.status = 200,
          .headers = {},
          .body = metrics::exposition(
              metrics::registry(), gauges,
              [](int action) -> std::string_view {
                static const auto names = [] {
                  std::array<std::string, metrics::kActions> all;
                  for (std::size_t a = 0; a < all.size(); ++a)
                    all[a] = wire::Response_Action_Name(static_cast<wire::Response_Action>(a));
                  return all;
                }();
                return names[static_cast<std::size_t>(action)];
              },
              WEBGATED_VERSION),
          .contentType = "text/plain; version=0.0.4; charset=utf-8"};
}

std::optional<UnixListener> Daemon::takeListener() {
  return server_ ? server_->releaseListener() : std::nullopt;
}

std::optional<UnixListener> Daemon::takeKeepaliveListener() {
  return server_ ? server_->releaseKeepaliveListener() : std::nullopt;
}

void Daemon::Stop() {
  // The HTTP endpoints first: a forward-auth decision needs the pool closed below.
  authServer_.reset();
  metricsServer_.reset();
  if (server_) {
    server_->closeListeners();
    server_->drainConnections(kDrainLimit);
  }
  if (factory_)
    factory_->Close();
  if (server_) {
    server_->closeConnections();
    server_->waitConnections();
  }
  if (countrySets_)
    countrySets_->Stop();
  if (sets_)
    sets_->stopRefresh();
  if (captcha_)
    captcha_->Stop();
  if (stateStore_)
    stateStore_->Stop();
}

base::Status Daemon::loadLists() {
  if (!cfg_)
    return base::fail("Cannot load lists: daemon has no paths configured");
  if (proxyList_.Loaded())
    proxyList_.AddCustom(cfg_->CustomProxiesPath);
  auto domains = loadListFromFile(cfg_->WhiteListDomainsPath, /*missingIsEmpty=*/true,
                                  /*firstWordOnly=*/true);
  if (!domains) {
    std::lock_guard lock(domainsLock_);
    WhiteListDomains_ = nullptr;
    return base::fail(domains.error().wrap(
        fmt::format("can't load white domains list from {}", cfg_->WhiteListDomainsPath)));
  }
  auto fresh = std::make_shared<const StringSet>(std::move(*domains));
  std::lock_guard lock(domainsLock_);
  WhiteListDomains_ = std::move(fresh);
  return {};
}

std::uint32_t Daemon::RequestId() {
  return requestId_.fetch_add(1) + 1;
}

bool Daemon::whitelistedDomain(const std::string& host) const {
  std::shared_ptr<const StringSet> domains;
  {
    std::lock_guard lock(domainsLock_);
    domains = WhiteListDomains_;
  }
  return domains && domains->contains(host);
}

}  // namespace webgate::daemon
