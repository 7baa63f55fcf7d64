// The decision for one request: which address it is about, then the lists in a fixed
// order (white, blocked countries, black, whitelisted domain, gray, splash); the first
// match decides, and the default is PASS with the address in X-Real-IP.
#include <chrono>

#include <fmt/format.h>

#include "base/logger.h"
#include "base/strings.h"
#include "base/url.h"
#include "challenge/captcha.h"
#include "challenge/splash.h"
#include "challenge/uid_cookie.h"
#include "config/config.h"
#include "daemon/daemon.h"
#include "daemon/ipset_checks.h"
#include "daemon/request_url.h"
#include "firewall/country_sets.h"
#include "ipset/batch.h"
#include "metrics/metrics.h"

namespace webgate::daemon {

namespace {

constexpr std::string_view kMissingAgent = "missing_agent";

using metrics::ListHit;

// The lists in the order they are asked, as numbered by IPSetChecks.
enum AskedList : std::size_t { kWhite, kCountry, kBlack, kGray, kSplash };

// Queues the lists after the white one. Gray and splash go only to a request that can
// reach them: past a good URL of a domain not whitelisted, and for splash only when it is
// enabled; the others would ask the kernel for nothing.
void addListsAfterWhite(IPSetChecks& checks, const SetCatalogue& sets, SetList countries,
                        bool grayReached, bool splashEnabled) {
  checks.add(std::move(countries));
  checks.add(sets.current(ListKind::Black));
  if (!grayReached)
    return;
  checks.add(sets.current(ListKind::Gray));
  if (splashEnabled)
    checks.add(sets.current(ListKind::Splash));
}

// Frames the response; an answer too large for the 2-byte length is replaced by a bare FAIL,
// so that no frame ever disagrees with its body and every question gets a frame.
std::string frameResponse(wire::Response& response) {
  std::size_t tooLong = 0;
  std::string frame = wire::FrameResponseOrRefusal(response, tooLong);
  if (tooLong != 0)
    base::logError("response too large to frame", {{"ip", response.Ip}, {"len", tooLong}});
  return frame;
}

void countSplashAnswer(wire::Response_Action action) {
  auto& counts = metrics::registry();
  switch (action) {
    case wire::Response_Action::SPLASH_PASS:
      return counts.splash(metrics::SplashEvent::Solved);
    case wire::Response_Action::NOTFOUND:
      return counts.splash(metrics::SplashEvent::NotFound);
    default:
      return counts.splash(metrics::SplashEvent::Bad);
  }
}

}  // namespace

void Daemon::showCaptchaCounted(const base::IpAddress& addr, const wire::Request& request,
                                wire::Response& response) {
  captcha_->showCaptcha(addr, request, normalizeHeaders(request.Header), response);
  if (response.Action == wire::Response_Action::CAPTCHA)
    metrics::registry().captchaPages.inc();
}

bool Daemon::checkCaptchaCounted(const base::IpAddress& addr, const std::string& ip,
                                 const wire::Request& request, wire::Response& response) {
  const auto begin = std::chrono::steady_clock::now();
  const bool checked = captcha_->checkCaptcha(addr, request, response);
  const auto took = std::chrono::steady_clock::now() - begin;
  using metrics::CaptchaResult;
  CaptchaResult result = CaptchaResult::Busy;
  if (checked && response.Action == wire::Response_Action::BADREQ) {
    result = CaptchaResult::Refused;
  } else if (checked) {
    // CAPTCHA_PASS both when the service said yes and when it could not be asked; only a
    // yes is remembered.
    result = captcha_->hasCaptchaPassed(ip, cfg_->CaptchaCacheTime) ? CaptchaResult::Passed
                                                                    : CaptchaResult::Failed;
  }
  metrics::registry().captcha(result, took);
  return checked;
}

HeaderMap normalizeHeaders(const std::vector<wire::Header>& headers) {
  HeaderMap map;
  for (const auto& header : headers)
    map[config::prepareHeaderKey(header.Name)] = header.Value;
  return map;
}

std::string getIpFromHeader(std::string_view value) {
  const std::size_t comma = value.rfind(',');
  if (comma == std::string_view::npos)
    return std::string(value);
  return std::string(base::trimSpace(value.substr(comma + 1)));
}

std::string Daemon::getIpFromHeaders(std::string_view peer,
                                     const std::vector<wire::HeaderView>& rawHeaders) const {
  if (!proxyList_.Loaded())
    return {};
  auto labels = proxyList_.FindLabels(peer);
  if (!labels)
    return {};
  for (const std::string& name : cfg_->HeaderList) {
    // As normalizeHeaders would have it, without building the map: the last header of
    // that name counts. But a name written with "_" never names the client: the proxy
    // sets X-Forwarded-For and hands a client's own X_Forwarded_For on untouched, after
    // its own once a Go proxy has sorted them, where it would win. nginx drops such names
    // by default for the same reason (underscores_in_headers).
    const wire::HeaderView* header = nullptr;
    for (const auto& raw : rawHeaders) {
      if (raw.Name.find('_') == std::string_view::npos && config::isHeaderKey(raw.Name, name))
        header = &raw;
    }
    if (header == nullptr)
      continue;
    std::string candidate = getIpFromHeader(header->Value);
    if (candidate.empty())
      continue;
    const auto trusted = cfg_->HeaderHash.find(name);
    if (trusted == cfg_->HeaderHash.end())
      continue;
    if (trusted->second == "*")
      return candidate;
    for (const std::string& label : *labels) {
      if (label == trusted->second)
        return candidate;
    }
  }
  return {};
}

std::string Daemon::ProcessClientRequest(const wire::RequestView& request) {
  wire::Response response = answer(request);
  return frameResponse(response);
}

wire::Response Daemon::answer(const wire::RequestView& request) {
  wire::Response response;
  response.Ip = request.Ip;
  response.Status = wire::Response_Status::OK;
  response.Action = wire::Response_Action::PASS;

  const auto begin = std::chrono::steady_clock::now();
  if (auto lease = factory_->AcquireLease(); lease) {
    decide(**lease, request, response);
  } else {
    response.Action = wire::Response_Action::NOTFOUND;
  }
  auto& counts = metrics::registry();
  counts.request(static_cast<int>(response.Action), static_cast<int>(response.Status));
  counts.decisionSeconds.observe(std::chrono::steady_clock::now() - begin);
  return response;
}

void Daemon::decide(ipset::IPSetSocketBatch& batch, const wire::RequestView& request,
                    wire::Response& response) {
  // Each list's sets and the header map are taken when a step needs them: most requests
  // end at the first lists, and only challenges read the headers.
  const config::Config& cfg = *cfg_;

  response.RealIp = request.Ip;
  auto& counts = metrics::registry();
  if (std::string found = getIpFromHeaders(request.Ip, request.Header); !found.empty()) {
    base::logInfo("proxied client found", {{"ip", request.Ip}, {"realIP", found}});
    response.RealIp = std::move(found);
    counts.hit(ListHit::ProxyHeader);
  }

  const auto addr = base::IpAddress::parse(response.RealIp);
  if (!addr) {
    response.Status = wire::Response_Status::FAIL;
    base::logError("bad ip addr", {{"ip", "<nil>"}});
    return;
  }
  const std::string ip = addr->toString();

  if (cfg.ResponseTimeout != 0) {
    batch.SetDeadline(std::chrono::steady_clock::now() +
                      std::chrono::milliseconds(cfg.ResponseTimeout));
  }

  // The URL and the domain are only judged after the black list, but they are known now,
  // and they tell which lists the request can reach.
  auto url = parseRequestUrl(request.Url);
  const std::string host = url ? url->Host.substr(0, url->Host.find(':')) : std::string();
  const bool domainWhitelisted = url && whitelistedDomain(host);
  const bool grayReached = url && !domainWhitelisted;
  IPSetChecks checks(batch, *addr);
  checks.add(sets_->current(ListKind::White));
  // A firewall read that the country list is due for comes after the white TESTs, as it
  // always has: a white-listed client never waits for it, and its time counts against the
  // deadline of the later lists only. So then the white list goes out on its own.
  SetList countries = countrySets_->GetIfFresh();
  if (countries)
    addListsAfterWhite(checks, *sets_, countries, grayReached, cfg.SplashEnabled);

  if (checks.ProcessIPSetCheck(kWhite)) {
    response.Action = wire::Response_Action::PASS;
    base::logInfo("whitelisted ip found", {{"ip", ip}});
    counts.hit(ListHit::White);
    return;
  }
  if (!countries) {
    countries = countrySets_->Get();
    addListsAfterWhite(checks, *sets_, countries, grayReached, cfg.SplashEnabled);
  }
  if (checks.ProcessIPSetCheck(kCountry)) {
    response.Action = wire::Response_Action::COUNTRY_BLACK_DENY;
    base::logInfo("country blacklisted ip found", {{"ip", ip}});
    counts.hit(ListHit::Country);
    return;
  }
  if (checks.ProcessIPSetCheck(kBlack)) {
    response.Action = wire::Response_Action::DENY;
    base::logInfo("blacklisted ip found", {{"ip", ip}});
    counts.hit(ListHit::Black);
    return;
  }

  if (!url) {
    response.Status = wire::Response_Status::FAIL;
    base::logError("bad url", {{"ip", ip}, {"url", request.Url}});
    return;
  }
  if (domainWhitelisted) {
    response.Action = wire::Response_Action::PASS;
    base::logInfo("whitelisted domain found", {{"ip", ip}, {"host", host}});
    counts.hit(ListHit::WhitelistedDomain);
    return;
  }

  if (checks.ProcessIPSetCheck(kGray)) {
    base::logInfo("graylisted ip found", {{"ip", ip}});
    counts.hit(ListHit::Gray);
    if (captcha_->hasCaptchaPassed(ip, cfg.CaptchaCacheTime)) {
      response.Action = wire::Response_Action::PASS;
      base::logInfo("captcha was passed earlier", {{"ip", ip}});
    } else if (url->Path == cfg.CaptchaCheckPath) {
      // With every verification slot waiting on the service, the client is asked again.
      const wire::Request whole = request.toRequest();
      if (!checkCaptchaCounted(*addr, ip, whole, response))
        showCaptchaCounted(*addr, whole, response);
    } else {
      showCaptchaCounted(*addr, request.toRequest(), response);
    }
    return;
  }

  const std::string ua(request.Ua.empty() ? kMissingAgent : request.Ua);
  if (cfg.SplashEnabled && checks.ProcessIPSetCheck(kSplash)) {
    base::logInfo("splashscreen ip found", {{"ip", ip}});
    counts.hit(ListHit::Splash);
    if (url->Path == cfg.SplashValidatePath) {
      splash_->checkSplashChallenge(*addr, *url, ua, response);
      countSplashAnswer(response.Action);
    } else if (!challenge::checkUIDCookie(cfg, request.Uid, ip, ua)) {
      const wire::Request whole = request.toRequest();
      splash_->showSplash(*addr, *url, ua, whole, normalizeHeaders(whole.Header), response);
      if (response.Action == wire::Response_Action::SPLASH)
        counts.splash(metrics::SplashEvent::Issued);
    }
    return;
  }

  if (base::Logger::instance().enabled(base::Level::Debug))
    base::logDebug("Access allowed", {{"ip", ip}});
  response.Header.push_back({"X-Real-IP", response.RealIp});
  response.Action = wire::Response_Action::PASS;
}

}  // namespace webgate::daemon
