// The captcha for gray-listed clients: the page rendered from the three template files in the
// client's language, the verification of its answer with the reCAPTCHA service, and the
// memory of which addresses passed and when.
//
// Which addresses passed is kept by a PassMemory (pass_memory.h): this daemon's own table by
// default, or a store shared with other daemons.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ip_address.h"
#include "challenge/captcha_verify.h"
#include "challenge/headers.h"
#include "challenge/i18n.h"
#include "challenge/pass_memory.h"
#include "challenge/template.h"
#include "config/config.h"
#include "wire/message.h"

namespace webgate::challenge {

struct CaptchaOptions {
  // The longest a verification may take; a service that does not answer within it counts as
  // unreachable (the answer passes, the address is not remembered).
  std::chrono::milliseconds verifyTimeout = std::chrono::seconds(10);
  // The HTTP client; empty for libcurl with verifyTimeout.
  HttpPost httpPost;
  // How many verifications may wait for the service at once; 0: half of ipset_workers_num,
  // at least 1. Each one holds a serving thread, so a service that hangs can hold at most
  // these and the other threads go on answering everyone else.
  int maxVerifications = 0;
  // Where passes are remembered; empty for a table of this daemon's own, swept every
  // captcha_check_ttl seconds.
  std::shared_ptr<PassMemory> passMemory = nullptr;
};

class Captcha {
 public:
  using Clock = std::chrono::steady_clock;

  Captcha(const config::Config& config, std::shared_ptr<const Bundle> bundle, TemplateSet templates,
          CaptchaOptions options);
  ~Captcha();
  Captcha(const Captcha&) = delete;
  Captcha& operator=(const Captcha&) = delete;

  // Whether `ip` (address text) passed a captcha at most `maxAge` ago.
  bool hasCaptchaPassed(const std::string& ip, std::chrono::seconds maxAge);
  bool hasCaptchaPassed(const std::string& ip, Clock::duration maxAge, Clock::time_point now);
  // Records a pass of `ip` now, replacing an earlier one.
  void setCaptchaPassed(const std::string& ip);
  void setCaptchaPassed(const std::string& ip, Clock::time_point now);

  // The page for a client: texts localized for `locale` (when not empty) then
  // `acceptLanguages`, the "captcha_index" template run on captchaPageArgs. Fails on a
  // localization or template execution error.
  base::Result<std::string> genCaptchaPage(std::string_view ip, std::string_view domain,
                                           std::string_view locale,
                                           std::string_view acceptLanguages);

  // Answers with a page (CAPTCHA, with a Cache-Control header) when the client's Accept
  // header admits HTML, CAPTCHA_BADATYPES when it does not, FAIL when no page could be made.
  void showCaptcha(const base::IpAddress& ip, const wire::Request& request, const Headers& headers,
                   wire::Response& response);

  // Verifies the request's captcha answer: BADREQ when it is empty or the service refuses
  // it; CAPTCHA_PASS when the service accepts it (the address is remembered) and also when
  // the service cannot be reached or answers unusably (the address is not remembered).
  // Blocks for the HTTP exchange. Returns false, leaving `response` alone, when
  // maxVerifications are already waiting for the service: the caller shows the captcha
  // again rather than waiting or letting the answer through unchecked.
  bool checkCaptcha(const base::IpAddress& ip, const wire::Request& request,
                    wire::Response& response);

  // Ends the pass memory's background work; returns once it has ended.
  void Stop();

 private:
  const config::Config config_;
  const std::shared_ptr<const Bundle> bundle_;
  const TemplateSet indexTempl_;
  const HttpPost httpPost_;
  const int maxVerifications_;
  std::atomic<int> verifying_{0};
  const std::shared_ptr<PassMemory> passes_;
};

// Reads the three template files named by captcha_index_file, captcha_head_file and
// captcha_body_file (in this order, each whole) and parses them as the templates
// "captcha_index", "head" and "body" of one set; the first read or parse error is returned.
// Then starts the expiry task of its own pass memory, unless options name a shared one.
base::Result<std::unique_ptr<Captcha>> captchaNew(const config::Config& config,
                                                  std::shared_ptr<const Bundle> bundle,
                                                  CaptchaOptions options = {});

}  // namespace webgate::challenge
