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

}  // namespace

Captcha::Captcha(const config::Config& config, std::shared_ptr<const Bundle> bundle,
                 TemplateSet templates, CaptchaOptions options)
    : config_(config),
      bundle_(std::move(bundle)),
      indexTempl_(std::move(templates)),
      httpPost_(options.httpPost ? std::move(options.httpPost)
                                 : curlHttpPost(options.verifyTimeout)),
      maxVerifications_(options.maxVerifications > 0
                            ? options.maxVerifications
                            : std::max(1, static_cast<int>(config.IPSetWorkersNum / 2))),
      passes_(options.passMemory ? std::move(options.passMemory)
                                 : std::make_shared<LocalPassMemory>(
                                       std::chrono::seconds(config.CaptchaCheckTTL))) {}

Captcha::~Captcha() {
  Stop();
}

void Captcha::Stop() {
  passes_->Stop();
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

base::Result<std::string> Captcha::genCaptchaPage(std::string_view ip, std::string_view domain,
                                                  std::string_view locale,
                                                  std::string_view acceptLanguages) {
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

  const TemplateData args =
      TemplateData::record("captchaPageArgs", {{"Invisible", config_.CaptchaInvisible},
                                               {"Domain", htmlEscape(domain)},
                                               {"SiteKey", htmlEscape(config_.CaptchaSiteKey)},
                                               {"CheckPath", htmlEscape(config_.CaptchaCheckPath)},
                                               {"CheckArg", htmlEscape(config_.CaptchaCheckArg)},
                                               {"Locale", notice->tag},
                                               {"NoticeMsg", std::move(notice->text)},
                                               {"ConfirmMsg", std::move(confirm->text)},
                                               {"UnblockedMsg", std::move(unblocked->text)},
                                               {"ProtectedByMsg", std::move(protectedBy->text)}});
  return indexTempl_.execute("captcha_index", args);
}

void Captcha::showCaptcha(const base::IpAddress& ip, const wire::Request& request,
                          const Headers& headers, wire::Response& response) {
  const std::string ipText = ip.toString();
  base::logDebug("generating captcha page...", {{"ip", ipText}});
  if (!acceptsHtml(headers)) {
    response.Action = wire::Response_Action::CAPTCHA_BADATYPES;
    base::logWarning("unsupported captcha accept types", {{"ip", ipText}});
    return;
  }
  const auto language = headers.find("accept_language");
  const std::string acceptLanguages =
      language == headers.end() ? std::string("en") : language->second;

  auto page = genCaptchaPage(ipText, request.Host, request.Locale, acceptLanguages);
  if (!page) {
    response.Status = wire::Response_Status::FAIL;
    base::logError("captcha generation failed: " + page.error().text(), {{"ip", ipText}});
    return;
  }
  response.Header.push_back(
      wire::Header{"Cache-Control", "no-cache, no-store, must-revalidate, max-age=0"});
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

  if (verifying_.fetch_add(1) >= maxVerifications_) {
    verifying_.fetch_sub(1);
    base::logWarning("captcha check postponed: verification service busy", {{"ip", ipText}});
    return false;
  }
  struct SlotRelease {
    std::atomic<int>& count;
    ~SlotRelease() { count.fetch_sub(1); }
  } slot{verifying_};

  base::QueryValues form;
  form.set("remoteip", ipText);
  form.set("response", request.Captcha);
  form.set("secret", config_.CaptchaSecret);
  const auto reply = httpPost_(config_.CaptchaServer, form.encode());

  // The service failing must not lock clients out: such answers pass, unremembered.
  if (!reply) {
    response.Action = wire::Response_Action::CAPTCHA_PASS;
    base::logError("captcha check failed: " + reply.error().text(),
                   {{"ip", ipText}, {"captcha", request.Captcha}});
    return true;
  }
  if (reply->status != 200) {
    response.Action = wire::Response_Action::CAPTCHA_PASS;
    base::logWarning("captcha check failed with http status: " + describeReply(*reply),
                     {{"ip", ipText}, {"captcha", request.Captcha}});
    return true;
  }
  const auto status = parseCaptchaStatus(reply->body);
  if (!status) {
    response.Action = wire::Response_Action::CAPTCHA_PASS;
    base::logWarning("captcha check failed due to malformed json: " + status.error().text(),
                     {{"ip", ipText}, {"captcha", request.Captcha}});
    return true;
  }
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
  return std::make_unique<Captcha>(config, std::move(bundle), std::move(templates),
                                   std::move(options));
}

}  // namespace webgate::challenge
