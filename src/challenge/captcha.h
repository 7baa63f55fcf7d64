// The captcha for gray-listed clients: the page rendered from the three template files in the
// client's language, the verification of its answer (with the outside service configured as
// captcha_provider, or the daemon's own proof of work), and the memory of which addresses
// passed and when. With captcha_failover = pow, an outside service that keeps failing is
// replaced by the proof of work for a cool-down (captcha_failover.h).
//
// Which addresses passed is kept by a PassMemory (pass_memory.h): this daemon's own table by
// default, or a store shared with other daemons.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/ip_address.h"
#include "challenge/captcha_failover.h"
#include "challenge/captcha_verify.h"
#include "challenge/headers.h"
#include "challenge/i18n.h"
#include "challenge/pass_memory.h"
#include "challenge/pow.h"
#include "challenge/template.h"
#include "config/config.h"
#include "wire/message.h"

namespace webgate::challenge {

struct CaptchaOptions {
  // The longest a verification may take; a service that does not answer within it counts as
  // unreachable (the answer passes, the address is not remembered). 0: the configuration's
  // captcha_verify_timeout_ms.
  std::chrono::milliseconds verifyTimeout{0};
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

  // `powKey` signs proof-of-work challenges; it is used only when the proof of work is the
  // provider or the failover, and must then not be empty.
  Captcha(const config::Config& config, std::shared_ptr<const Bundle> bundle, TemplateSet templates,
          CaptchaOptions options, std::string_view powKey = {});
  ~Captcha();
  Captcha(const Captcha&) = delete;
  Captcha& operator=(const Captcha&) = delete;

  // Whether `ip` (address text) passed a captcha at most `maxAge` ago.
  bool hasCaptchaPassed(const std::string& ip, std::chrono::seconds maxAge);
  bool hasCaptchaPassed(const std::string& ip, Clock::duration maxAge, Clock::time_point now);
  // Records a pass of `ip` now, replacing an earlier one.
  void setCaptchaPassed(const std::string& ip);
  void setCaptchaPassed(const std::string& ip, Clock::time_point now);

  // The service whose page a client gets now: captcha_provider, or the proof of work while
  // the failover serves it.
  config::CaptchaService serving();

  // The page for a client: texts localized for `locale` (when not empty) then
  // `acceptLanguages`, the "captcha_index" template run on captchaPageArgs for the service
  // serving now; a proof-of-work page carries a challenge for `ip` and `ua`. Fails on a
  // localization or template execution error, or when no challenge could be made.
  base::Result<std::string> genCaptchaPage(std::string_view ip, std::string_view domain,
                                           std::string_view locale,
                                           std::string_view acceptLanguages,
                                           std::string_view ua = "missing_agent");

  // Answers with a page (CAPTCHA, with Cache-Control and X-Webgate-Challenge headers) when
  // the client's Accept header admits HTML, CAPTCHA_BADATYPES (with X-Webgate-Challenge) when
  // it does not, FAIL when no page could be made.
  void showCaptcha(const base::IpAddress& ip, const wire::Request& request, const Headers& headers,
                   wire::Response& response);

  // Verifies the request's captcha answer: BADREQ when it is empty or refused; CAPTCHA_PASS
  // when it is accepted (the address is remembered).
  // - A proof-of-work answer (while the proof of work is provider or failover) is checked
  //   here; a malformed, foreign, expired, too easy, unsolved or replayed one is refused.
  // - Any other answer goes to the outside service; CAPTCHA_PASS also when the service
  //   cannot be reached or answers unusably (the address is not remembered). Blocks for the
  //   HTTP exchange.
  // Returns false, leaving `response` alone, when maxVerifications are already waiting for
  // the service, or while the failover serves the proof of work: the caller shows the page
  // again rather than waiting or letting the answer through unchecked.
  bool checkCaptcha(const base::IpAddress& ip, const wire::Request& request,
                    wire::Response& response);

  // Ends the pass memory's background work; returns once it has ended.
  void Stop();

 private:
  void sweepPow(std::stop_token stop);
  bool checkPow(const std::string& ip, const wire::Request& request, wire::Response& response);
  bool checkOutside(const std::string& ip, const wire::Request& request, wire::Response& response);

  const config::Config config_;
  const std::shared_ptr<const Bundle> bundle_;
  const TemplateSet indexTempl_;
  const HttpPost httpPost_;
  const int maxVerifications_;
  std::atomic<int> verifying_{0};
  // Set when the proof of work is the provider or the failover.
  std::unique_ptr<PowChallenges> pow_;
  // Set when an outside provider has the proof of work as failover.
  std::unique_ptr<CaptchaFailover> failover_;

  const std::shared_ptr<PassMemory> passes_;

  std::mutex stopLock_;  // for the spent-challenge sweep's waits
  std::condition_variable_any stopWake_;
  std::jthread powSweeper_;  // forgets spent proof-of-work challenges once they expire
};

// Reads the three template files named by captcha_index_file, captcha_head_file and
// captcha_body_file (in this order, each whole) and parses them as the templates
// "captcha_index", "head" and "body" of one set; the first read or parse error is returned.
// Takes pow_key, or a random key when it is empty, for the proof of work when it is the
// provider or the failover. Then starts the expiry task of its own pass memory, unless
// options name a shared one.
base::Result<std::unique_ptr<Captcha>> captchaNew(const config::Config& config,
                                                  std::shared_ptr<const Bundle> bundle,
                                                  CaptchaOptions options = {});

}  // namespace webgate::challenge
