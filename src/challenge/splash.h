// The splash challenge: a page whose script proves that the client runs JavaScript by
// answering a number hidden in two expressions, and the validation of that answer, which
// earns the client a redirect back to its URL together with a UID cookie.
//
// Challenge states: issued (stored by genSplashPage) -> consumed (removed by the first
// validation that presents its number), or forgotten once it outlives the table's bounds.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ip_address.h"
#include "base/url.h"
#include "challenge/challenge_store.h"
#include "challenge/headers.h"
#include "challenge/splash_token.h"
#include "config/config.h"
#include "wire/message.h"

namespace webgate::challenge {

class Splash {
 public:
  // `sessions` keeps the issued challenges: this daemon's own table, or a shared store.
  Splash(const config::Config& config, std::shared_ptr<ChallengeStore> sessions);

  // Issues a challenge for the client and returns its page: the language from the
  // "accept_language" header, the number from calcUserHash over the address, `when` and
  // `ua`, stored with `returnUrl` until it is answered.
  base::Result<std::string> genSplashPage(const std::array<std::uint8_t, 16>& address,
                                          std::string_view ua, std::string returnUrl,
                                          const Headers& headers, const ZonedTime& when);
  base::Result<std::string> genSplashPage(const std::array<std::uint8_t, 16>& address,
                                          std::string_view ua, std::string returnUrl,
                                          const Headers& headers);

  // The URL stored for the answer, removing it; empty when the number is unknown. Fails when
  // the answer is not a decimal number in the signed 32-bit range (a sign is allowed).
  base::Result<std::string> validateChallenge(std::string_view answer);

  // Answers a request on the validation path: BADREQ for a malformed answer, NOTFOUND for an
  // unknown one, SPLASH_PASS with the stored URL (see splashRedirectLocation) and a new
  // trusted UID cookie (made for this request's address, user agent and URL host) for a
  // known one.
  void checkSplashChallenge(const base::IpAddress& ip, const base::Url& url, const std::string& ua,
                            wire::Response& response);

  // Answers with a new splash page (SPLASH) whose solution returns to `url`; FAIL when no page
  // could be made.
  void showSplash(const base::IpAddress& ip, const base::Url& url, const std::string& ua,
                  const wire::Request& request, const Headers& headers, wire::Response& response);

 private:
  const config::Config config_;
  const std::shared_ptr<ChallengeStore> sessions_;
};

// Where a passed answer is sent: the URL stored with its challenge when that URL is on the
// host of the validating request (`requestHost`, compared without regard to case), else only
// the stored path and query, on the validating host. The stored URL is whatever host the
// client named when it got the page, so a full URL to another host would be an open redirect.
// The answer itself may come from any address and user agent.
std::string splashRedirectLocation(const std::string& stored, std::string_view requestHost);

// The splash state of one daemon start, keeping its challenges in `sessions` (a table of its
// own with the default bounds when null). The page is built in, so this cannot fail today;
// the result type leaves room for a page read from a file.
base::Result<std::unique_ptr<Splash>> splashNew(const config::Config& config,
                                                std::shared_ptr<ChallengeStore> sessions = nullptr);

}  // namespace webgate::challenge
