#include "challenge/captcha.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <vector>

#include "base/fd.h"
#include "base/file.h"
#include "base/logger.h"
#include "base/url.h"
#include "challenge/html.h"
#include "config/defaults.h"

namespace webgate::challenge {

namespace {

bool acceptsHtml(const Headers& headers) {
  const auto accept = headers.find("accept");
  if (accept == headers.end())
    return false;
  return accept->second.starts_with("text/") || accept->second == "*/*";
}

std::string describeReply(const HttpReply& reply) {
  return reply.statusLine.empty() ? std::to_string(reply.status) : reply.statusLine;
}

// The user agent a challenge is bound to, as the decision pipeline names it.
std::string_view userAgent(const wire::Request& request) {
  return request.Ua.empty() ? std::string_view("missing_agent") : std::string_view(request.Ua);
}

bool powInUse(const config::Config& config) {
  return config.CaptchaProvider == config::CaptchaService::Pow ||
         config.CaptchaFailover == config::CaptchaService::Pow;
}

std::chrono::milliseconds verifyTimeout(const config::Config& config,
                                        std::chrono::milliseconds given) {
  if (given.count() > 0)
    return given;
  // A limit of 0 would mean none at all to libcurl.
  return std::chrono::milliseconds(config.CaptchaVerifyTimeout > 0
                                       ? config.CaptchaVerifyTimeout
                                       : config::defaults::kCaptchaVerifyTimeoutMs);
}

void markChallenge(wire::Response& response) {
  response.Header.push_back(wire::Header{std::string(kChallengeHeader), "captcha"});
}

}  // namespace

Captcha::Captcha(const config::Config& config, std::shared_ptr<const Bundle> bundle,
                 TemplateSet templates, CaptchaOptions options, std::string_view powKey)
    : config_(config),
      bundle_(std::move(bundle)),
      indexTempl_(std::move(templates)),
      httpPost_(options.httpPost ? std::move(options.httpPost)
                                 : curlHttpPost(verifyTimeout(config, options.verifyTimeout))),
      maxVerifications_(options.maxVerifications > 0
                            ? options.maxVerifications
                            : std::max(1, static_cast<int>(config.IPSetWorkersNum / 2))),
      passes_(options.passMemory ? std::move(options.passMemory)
                                 : std::make_shared<LocalPassMemory>(
                                       std::chrono::seconds(config.CaptchaCheckTTL))) {
  if (powInUse(config_))
    pow_ = std::make_unique<PowChallenges>(powKey, config_.PowDifficulty);
  if (pow_ && config_.CaptchaProvider != config::CaptchaService::Pow) {
    failover_ = std::make_unique<CaptchaFailover>(
        std::string(config::captchaServiceName(config_.CaptchaProvider)),
        std::string(config::captchaServiceName(config::CaptchaService::Pow)),
        std::chrono::seconds(config_.CaptchaFailoverCooldown));
  }
  if (pow_)
    powSweeper_ = std::jthread([this](std::stop_token stop) { sweepPow(stop); });
}

Captcha::~Captcha() {
  Stop();
}

void Captcha::Stop() {
  passes_->Stop();
  powSweeper_.request_stop();
  if (powSweeper_.joinable())
    powSweeper_.join();
}

void Captcha::sweepPow(std::stop_token stop) {
  // Spent challenges are kept until they expire; a sweep a minute keeps that memory small.
  std::unique_lock lock(stopLock_);
  while (!stop.stop_requested()) {
    stopWake_.wait_for(lock, stop, std::chrono::minutes(1), [] { return false; });
    if (stop.stop_requested())
      return;
    pow_->sweep(PowChallenges::Clock::now());
  }
}

bool Captcha::hasCaptchaPassed(const std::string& ip, std::chrono::seconds maxAge) {
  return hasCaptchaPassed(ip, maxAge, Clock::now());
}

bool Captcha::hasCaptchaPassed(const std::string& ip, Clock::duration maxAge,
                               Clock::time_point now) {
  return passes_->hasPassed(ip, maxAge, now);
}

void Captcha::setCaptchaPassed(const std::string& ip) {
  setCaptchaPassed(ip, Clock::now());
}

void Captcha::setCaptchaPassed(const std::string& ip, Clock::time_point now) {
  passes_->setPassed(ip, now);
}

config::CaptchaService Captcha::serving() {
  if (failover_ && failover_->fallbackActive(Clock::now()))
    return config::CaptchaService::Pow;
  return config_.CaptchaProvider;
}

base::Result<std::string> Captcha::genCaptchaPage(std::string_view ip, std::string_view domain,
                                                  std::string_view locale,
                                                  std::string_view acceptLanguages,
                                                  std::string_view ua) {
  std::vector<std::string_view> languages;
  if (!locale.empty())
    languages.push_back(locale);
  languages.push_back(acceptLanguages);
  const Localizer localizer(bundle_, languages);
  const TemplateData data = TemplateData::map({{"ClientIP", htmlEscape(ip)}});

  auto notice = localizer.localize(kNoticeMessage, data);
  if (!notice)
    return base::fail(notice.error());
  auto confirm = localizer.localize(kConfirmMessage);
  if (!confirm)
    return base::fail(confirm.error());
  base::logDebug(fmt::format("captcha locale '{}'", notice->tag));
  auto unblocked = localizer.localize(kUnblockedMessage, data);
  if (!unblocked)
    return base::fail(unblocked.error());
  auto protectedBy = localizer.localize(kProtectedByMessage);
  if (!protectedBy)
    return base::fail(protectedBy.error());
  auto noScript = localizer.localizeOrEnglish(kNoScriptMessage);
  if (!noScript)
    return base::fail(noScript.error());

  const config::CaptchaService service = serving();
  const bool pow = service == config::CaptchaService::Pow;
  std::string challenge, working, failed;
  if (pow) {
    auto issued = pow_->issue(ip, ua, PowChallenges::Clock::now());
    if (!issued)
      return base::fail(issued.error());
    challenge = std::move(*issued);
    auto powWorking = localizer.localizeOrEnglish(kPowWorkingMessage);
    if (!powWorking)
      return base::fail(powWorking.error());
    auto powFailed = localizer.localizeOrEnglish(kPowFailedMessage);
    if (!powFailed)
      return base::fail(powFailed.error());
    working = std::move(powWorking->text);
    failed = std::move(powFailed->text);
  }

  const TemplateData args = TemplateData::record(
      "captchaPageArgs", {{"Invisible", config_.CaptchaInvisible},
                          {"Domain", htmlEscape(domain)},
                          {"SiteKey", htmlEscape(config_.CaptchaSiteKey)},
                          {"CheckPath", htmlEscape(config_.CaptchaCheckPath)},
                          {"CheckArg", htmlEscape(config_.CaptchaCheckArg)},
                          {"Locale", notice->tag},
                          {"NoticeMsg", std::move(notice->text)},
                          {"ConfirmMsg", std::move(confirm->text)},
                          {"UnblockedMsg", std::move(unblocked->text)},
                          {"ProtectedByMsg", std::move(protectedBy->text)},
                          {"Provider", std::string(config::captchaServiceName(service))},
                          {"ReCaptcha", service == config::CaptchaService::ReCaptcha},
                          {"HCaptcha", service == config::CaptchaService::HCaptcha},
                          {"Turnstile", service == config::CaptchaService::Turnstile},
                          {"Pow", pow},
                          {"PowChallenge", htmlEscape(challenge)},
                          {"PowDifficulty", pow ? pow_->difficulty() : 0},
                          {"NoScriptMsg", std::move(noScript->text)},
                          {"PowWorkingMsg", std::move(working)},
                          {"PowFailedMsg", std::move(failed)}});
  return indexTempl_.execute("captcha_index", args);
}

void Captcha::showCaptcha(const base::IpAddress& ip, const wire::Request& request,
                          const Headers& headers, wire::Response& response) {
  const std::string ipText = ip.toString();
  base::logDebug("generating captcha page...", {{"ip", ipText}});
  if (!acceptsHtml(headers)) {
    response.Action = wire::Response_Action::CAPTCHA_BADATYPES;
    markChallenge(response);
    base::logWarning("unsupported captcha accept types", {{"ip", ipText}});
    return;
  }
  const auto language = headers.find("accept_language");
  const std::string acceptLanguages =
      language == headers.end() ? std::string("en") : language->second;

  auto page =
      genCaptchaPage(ipText, request.Host, request.Locale, acceptLanguages, userAgent(request));
  if (!page) {
    response.Status = wire::Response_Status::FAIL;
    base::logError("captcha generation failed: " + page.error().text(), {{"ip", ipText}});
    return;
  }
  response.Header.push_back(
      wire::Header{"Cache-Control", "no-cache, no-store, must-revalidate, max-age=0"});
  markChallenge(response);
  response.Action = wire::Response_Action::CAPTCHA;
  response.Captchapage = std::move(*page);
  base::logInfo("captcha page has been generated", {{"ip", ipText}});
}

bool Captcha::checkCaptcha(const base::IpAddress& ip, const wire::Request& request,
                           wire::Response& response) {
  const std::string ipText = ip.toString();
  base::logDebug("checking captcha...", {{"ip", ipText}, {"captcha", request.Captcha}});
  if (request.Captcha.empty()) {
    response.Action = wire::Response_Action::BADREQ;
    base::logDebug("empty captcha provided", {{"ip", ipText}, {"captcha", request.Captcha}});
    return true;
  }
  // Proof-of-work answers are told apart by their form: while an outside service is the
  // provider, pages issued during a failover are still answered after it.
  if (pow_ && (config_.CaptchaProvider == config::CaptchaService::Pow ||
               std::string_view(request.Captcha).starts_with(kPowPrefix))) {
    return checkPow(ipText, request, response);
  }
  if (failover_ && failover_->fallbackActive(Clock::now())) {
    base::logDebug("captcha answer not verified: the service is in its cool-down",
                   {{"ip", ipText}});
    return false;
  }
  return checkOutside(ipText, request, response);
}

bool Captcha::checkPow(const std::string& ip, const wire::Request& request,
                       wire::Response& response) {
  const PowVerdict verdict =
      pow_->verify(request.Captcha, ip, userAgent(request), PowChallenges::Clock::now());
  if (verdict == PowVerdict::Accepted) {
    response.Action = wire::Response_Action::CAPTCHA_PASS;
    setCaptchaPassed(ip);
    base::logInfo("captcha has passed", {{"ip", ip}, {"provider", "pow"}});
    return true;
  }
  response.Action = wire::Response_Action::BADREQ;
  base::logInfo(fmt::format("pow answer refused: {}", powVerdictName(verdict)),
                {{"ip", ip}, {"captcha", request.Captcha}});
  return true;
}

bool Captcha::checkOutside(const std::string& ipText, const wire::Request& request,
                           wire::Response& response) {
  if (verifying_.fetch_add(1) >= maxVerifications_) {
    verifying_.fetch_sub(1);
    base::logWarning("captcha check postponed: verification service busy", {{"ip", ipText}});
    return false;
  }
  struct SlotRelease {
    std::atomic<int>& count;
    ~SlotRelease() { count.fetch_sub(1); }
  } slot{verifying_};

  const auto reply =
      httpPost_(config_.CaptchaServer, verifyForm(config_.CaptchaProvider, ipText, request.Captcha,
                                                  config_.CaptchaSecret, config_.CaptchaSiteKey));
  auto failed = [this] {
    if (failover_)
      failover_->recordFailure(Clock::now());
  };

  // The service failing must not lock clients out: such answers pass, unremembered.
  if (!reply) {
    response.Action = wire::Response_Action::CAPTCHA_PASS;
    base::logError("captcha check failed: " + reply.error().text(),
                   {{"ip", ipText}, {"captcha", request.Captcha}});
    failed();
    return true;
  }
  if (reply->status != 200) {
    response.Action = wire::Response_Action::CAPTCHA_PASS;
    base::logWarning("captcha check failed with http status: " + describeReply(*reply),
                     {{"ip", ipText}, {"captcha", request.Captcha}});
    failed();
    return true;
  }
  const auto status = parseCaptchaStatus(reply->body);
  if (!status) {
    response.Action = wire::Response_Action::CAPTCHA_PASS;
    base::logWarning("captcha check failed due to malformed json: " + status.error().text(),
                     {{"ip", ipText}, {"captcha", request.Captcha}});
    failed();
    return true;
  }
  if (failover_)
    failover_->recordVerdict();
  if (status->Success) {
    response.Action = wire::Response_Action::CAPTCHA_PASS;
    setCaptchaPassed(ipText);
    base::logInfo("captcha has passed", {{"ip", ipText}});
    return true;
  }
  response.Action = wire::Response_Action::BADREQ;
  base::logInfo("captcha check failed with code: " +
                    (status->Errors.empty() ? std::string() : status->Errors.front()),
                {{"ip", ipText}, {"captcha", request.Captcha}});
  return true;
}

base::Result<std::unique_ptr<Captcha>> captchaNew(const config::Config& config,
                                                  std::shared_ptr<const Bundle> bundle,
                                                  CaptchaOptions options) {
  auto index = base::readWholeFile(config.CaptchaIndexFile);
  if (!index)
    return base::fail(index.error());
  auto head = base::readWholeFile(config.CaptchaHeadFile);
  if (!head)
    return base::fail(head.error());
  auto body = base::readWholeFile(config.CaptchaBodyFile);
  if (!body)
    return base::fail(body.error());

  TemplateSet templates;
  if (auto parsed = templates.parse("captcha_index", *index); !parsed) {
    return base::fail(parsed.error());
  }
  if (auto parsed = templates.parse("head", *head); !parsed)
    return base::fail(parsed.error());
  if (auto parsed = templates.parse("body", *body); !parsed)
    return base::fail(parsed.error());
  std::string powKey = config.PowKey;
  if (powInUse(config) && powKey.empty()) {
    auto random = randomPowKey();
    if (!random)
      return base::fail(random.error());
    powKey = std::move(*random);
  }
  return std::make_unique<Captcha>(config, std::move(bundle), std::move(templates),
                                   std::move(options), powKey);
}

}  // namespace webgate::challenge
