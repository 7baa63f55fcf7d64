#include "config/captcha_service.h"

#include <array>
#include <utility>

#include "config/config.h"

namespace webgate::config {

namespace {

constexpr std::array<std::pair<CaptchaService, std::string_view>, 4> kNames{{
    {CaptchaService::ReCaptcha, "recaptcha"},
    {CaptchaService::HCaptcha, "hcaptcha"},
    {CaptchaService::Turnstile, "turnstile"},
    {CaptchaService::Pow, "pow"},
}};

}  // namespace

std::string_view captchaServiceName(CaptchaService service) {
  for (const auto& [known, name] : kNames) {
    if (known == service)
      return name;
  }
  return "recaptcha";
}

std::optional<CaptchaService> parseCaptchaService(std::string_view name) {
  for (const auto& [service, known] : kNames) {
    if (known == name)
      return service;
  }
  return std::nullopt;
}

std::string_view defaultVerifyUrl(CaptchaService service) {
  switch (service) {
    case CaptchaService::ReCaptcha:
      return defaultCaptchaServer();
    case CaptchaService::HCaptcha:
      return "https://api.hcaptcha.com/siteverify";
    case CaptchaService::Turnstile:
      return "https://challenges.cloudflare.com/turnstile/v0/siteverify";
    case CaptchaService::Pow:
      break;
  }
  return {};
}

}  // namespace webgate::config
