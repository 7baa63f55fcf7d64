#include "daemon/daemon.h"

#include <thread>

#include <fmt/format.h>

#include "base/logger.h"
#include "challenge/captcha.h"
#include "challenge/i18n.h"
#include "challenge/splash.h"
#include "challenge/uid_cookie.h"
#include "firewall/country_sets.h"
#include "ipset/batch.h"
#include "ipset/request.h"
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
base::Result<UnixListener> serveOrListen(const config::Config& c,
                                         std::optional<UnixListener> inherited) {
  auto gid = lookupGroup(c.UserName);
  if (!gid)
    return base::fail(gid.error());
  if (inherited && inherited->serves(c.Socket, *gid))
    return std::move(*inherited);
  // Closed before its path may be bound again; a socket moved elsewhere leaves no stale
  // file behind at the old path.
  if (inherited)
    inherited->closeAndRemove();
  return listenUnix(c.Socket, *gid);
}

}  // namespace

Daemon::Daemon() = default;

Daemon::~Daemon() {
  Stop();
}

base::Status Daemon::Start(std::shared_ptr<const config::Config> cfg,
                           std::optional<UnixListener> inherited) {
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
    sets_->startRefresh(factory_);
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
                                     c.MaxConnections);
  countrySets_ =
      std::make_unique<firewall::CountrySets>(std::chrono::seconds(c.CountryCheckInterval));
  auto listener = serveOrListen(c, std::move(inherited));
  if (!listener)
    return base::fail(listener.error().wrap("listen"));
  if (auto served = server_->Serve(std::move(*listener)); !served) {
    return base::fail(served.error().wrap("listen"));
  }
  return {};
}

std::optional<UnixListener> Daemon::takeListener() {
  return server_ ? server_->releaseListener() : std::nullopt;
}

void Daemon::Stop() {
  if (server_)
    server_->closeListeners();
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
