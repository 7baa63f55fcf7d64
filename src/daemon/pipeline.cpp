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
#include "firewall/country_sets.h"
#include "ipset/batch.h"
#include "ipset/error.h"
#include "ipset/request.h"
#include "metrics/metrics.h"

namespace webgate::daemon {

namespace {

constexpr std::string_view kMissingAgent = "missing_agent";

using metrics::ListHit;

metrics::IpsetError batchErrorKind(const base::Error& error) {
  if (ipset::isTimeout(error))
    return metrics::IpsetError::Timeout;
  if (ipset::isClosed(error))
    return metrics::IpsetError::Closed;
  return metrics::IpsetError::Socket;
}

// A TEST's answer other than "member" or "not a member": a set that is gone, or any other
// refusal of the kernel.
void countTestError(const base::Error& error) {
  if (ipset::isIPSetError(error, ipset::kErrExist))
    return;
  const bool missing = error.code() == std::errc::no_such_file_or_directory;
  metrics::registry().ipsetError(missing ? metrics::IpsetError::MissingSet
                                         : metrics::IpsetError::Kernel);
}

// Frames the response; an answer too large for the 2-byte length is replaced by a FAIL
// without its page, so that no frame ever disagrees with its body.
std::string frameResponse(wire::Response& response) {
  if (auto frame = wire::FrameResponse(response))
    return std::move(*frame);
  base::logError("response too large to frame",
                 {{"ip", response.Ip}, {"len", response.Marshal().size()}});
  response.Status = wire::Response_Status::FAIL;
  response.Splashscreen.clear();
  response.Captchapage.clear();
  // Should even that not fit, the answer is no frame at all.
  return wire::FrameResponse(response).value_or(std::string());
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

std::string Daemon::getIpFromHeaders(const std::string& peer,
                                     const std::vector<wire::Header>& rawHeaders) const {
  if (!proxyList_.Loaded())
    return {};
  auto labels = proxyList_.FindLabels(peer);
  if (!labels)
    return {};
  const HeaderMap headers = normalizeHeaders(rawHeaders);
  for (const std::string& name : cfg_->HeaderList) {
    const auto header = headers.find(name);
    if (header == headers.end())
      continue;
    std::string candidate = getIpFromHeader(header->second);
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

bool Daemon::ProcessIPSetCheck(ipset::IPSetSocketBatch& batch, const std::vector<IPSetProto>& sets,
                               const base::IpAddress& addr, int family) {
  if (sets.empty())
    return false;
  for (const IPSetProto& set : sets) {
    if (set.Family == family)
      batch.req.push_back(ipset::newIpsetTestRequest(set.Name, addr));
  }
  metrics::registry().ipsetTests.inc(batch.req.size());
  if (auto executed = batch.Execute(); !executed) {
    metrics::registry().ipsetError(batchErrorKind(executed.error()));
    batch.Reset();
    return false;
  }
  for (const auto& error : batch.Errors) {
    if (!error)
      return true;
    countTestError(*error);
  }
  batch.Reset();
  return false;
}

std::string Daemon::ProcessClientRequest(const wire::Request& request) {
  wire::Response response = answer(request);
  return frameResponse(response);
}

wire::Response Daemon::answer(const wire::Request& request) {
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

void Daemon::decide(ipset::IPSetSocketBatch& batch, const wire::Request& request,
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
  const int family = addr->family();
  const std::string ip = addr->toString();

  if (cfg.ResponseTimeout != 0) {
    batch.SetDeadline(std::chrono::steady_clock::now() +
                      std::chrono::milliseconds(cfg.ResponseTimeout));
  }

  if (ProcessIPSetCheck(batch, *sets_->current(ListKind::White), *addr, family)) {
    response.Action = wire::Response_Action::PASS;
    base::logInfo("whitelisted ip found", {{"ip", ip}});
    counts.hit(ListHit::White);
    return;
  }
  if (const auto countries = countrySets_->Get();
      countries && ProcessIPSetCheck(batch, *countries, *addr, family)) {
    response.Action = wire::Response_Action::COUNTRY_BLACK_DENY;
    base::logInfo("country blacklisted ip found", {{"ip", ip}});
    counts.hit(ListHit::Country);
    return;
  }
  if (ProcessIPSetCheck(batch, *sets_->current(ListKind::Black), *addr, family)) {
    response.Action = wire::Response_Action::DENY;
    base::logInfo("blacklisted ip found", {{"ip", ip}});
    counts.hit(ListHit::Black);
    return;
  }

  auto url = base::parseUrl(request.Url);
  if (!url) {
    response.Status = wire::Response_Status::FAIL;
    base::logError("bad url", {{"ip", ip}, {"url", request.Url}});
    return;
  }
  const std::string host = url->Host.substr(0, url->Host.find(':'));
  if (whitelistedDomain(host)) {
    response.Action = wire::Response_Action::PASS;
    base::logInfo("whitelisted domain found", {{"ip", ip}, {"host", host}});
    counts.hit(ListHit::WhitelistedDomain);
    return;
  }

  if (ProcessIPSetCheck(batch, *sets_->current(ListKind::Gray), *addr, family)) {
    base::logInfo("graylisted ip found", {{"ip", ip}});
    counts.hit(ListHit::Gray);
    if (captcha_->hasCaptchaPassed(ip, cfg.CaptchaCacheTime)) {
      response.Action = wire::Response_Action::PASS;
      base::logInfo("captcha was passed earlier", {{"ip", ip}});
    } else if (url->Path == cfg.CaptchaCheckPath) {
      // With every verification slot waiting on the service, the client is asked again.
      if (!checkCaptchaCounted(*addr, ip, request, response))
        showCaptchaCounted(*addr, request, response);
    } else {
      showCaptchaCounted(*addr, request, response);
    }
    return;
  }

  const std::string ua = request.Ua.empty() ? std::string(kMissingAgent) : request.Ua;
  if (cfg.SplashEnabled &&
      ProcessIPSetCheck(batch, *sets_->current(ListKind::Splash), *addr, family)) {
    base::logInfo("splashscreen ip found", {{"ip", ip}});
    counts.hit(ListHit::Splash);
    if (url->Path == cfg.SplashValidatePath) {
      splash_->checkSplashChallenge(*addr, *url, ua, response);
      countSplashAnswer(response.Action);
    } else if (!challenge::checkUIDCookie(cfg, request.Uid, ip, ua)) {
      splash_->showSplash(*addr, *url, ua, request, normalizeHeaders(request.Header), response);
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
