// The services that can answer for a gray-listed client: three outside captcha services that
// share one site-verify exchange (with their own URLs and fields), and the daemon's own proof
// of work, which needs no outside call at all.
#pragma once

#include <optional>
#include <string_view>

namespace webgate::config {

enum class CaptchaService { ReCaptcha, HCaptcha, Turnstile, Pow };

// The INI name: "recaptcha", "hcaptcha", "turnstile" or "pow".
std::string_view captchaServiceName(CaptchaService service);
// The service of an INI name, compared exactly; nothing for any other text.
std::optional<CaptchaService> parseCaptchaService(std::string_view name);
// The site-verify URL a service answers on, the default of captcha_server: the build setting
// for reCAPTCHA, the documented endpoints of hCaptcha and Turnstile, empty for the proof of
// work (nothing is asked).
std::string_view defaultVerifyUrl(CaptchaService service);

}  // namespace webgate::config
