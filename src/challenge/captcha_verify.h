// The exchange with an outside site-verification service (reCAPTCHA, hCaptcha, Turnstile): one
// form POST per answer, and the JSON verdict it returns, which the three services shape alike.
// The HTTP client sits behind a function type so that the verdict handling can be tested
// without a network.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/captcha_service.h"
#include "http/client.h"

namespace webgate::challenge {

// The reply of the verification service, as the HTTP client gives it.
using HttpReply = http::Reply;

// Posts `form` (application/x-www-form-urlencoded) to `url`. An error means that no usable
// reply came back.
using HttpPost =
    std::function<base::Result<HttpReply>(const std::string& url, const std::string& form)>;

// The HTTP client (http/client.h) on a connection of its own for each post: the whole
// exchange bounded by `timeout`, replies cut off above `maxBody` bytes.
// Errors read like Go's: `Post "https://...": Timeout was reached: ...`.
HttpPost curlHttpPost(std::chrono::milliseconds timeout, std::size_t maxBody = 1 << 20);

// The form body of one verification, as `service` documents it: "secret", "response" (the
// client's token) and "remoteip" (the client address as text) for all three, and "sitekey"
// too for hCaptcha, which then refuses tokens of another site. Fields in ascending order.
std::string verifyForm(config::CaptchaService service, std::string_view ip,
                       std::string_view response, std::string_view secret,
                       std::string_view siteKey);

// The verification verdict; keys that are not listed here are ignored.
struct captchaStatus {
  bool Success = false;
  std::string Host;                 // "hostname"
  std::string ChallengeTs;          // "challenge_ts"
  std::vector<std::string> Errors;  // "error-codes"
};

// Decodes the first JSON value of `body` (text after it is ignored). Keys match without regard
// to letter case; null leaves a field empty. Anything but an object or null at the top, or a
// field of the wrong type, is an error.
base::Result<captchaStatus> parseCaptchaStatus(std::string_view body);

}  // namespace webgate::challenge
