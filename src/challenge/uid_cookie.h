// The UID cookie that a client gets for a solved splash challenge. It binds the client's
// address and user agent to an expiry with a keyed SHA-1 digest, so the daemon can check it
// later without keeping any state. Value: "<40 hex digest>.<expiry unix seconds>.<key type>",
// key type "1" for the trusted key (the only kind issued) and "0" for the untrusted one.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "config/config.h"

namespace webgate::challenge {

// SHA-1 in lower-case hex over ip + ua + key + expiry, concatenated without separators.
std::string genUIDHash(std::string_view ip, std::string_view ua, std::string_view key,
                       std::string_view expiry);

// The complete Set-Cookie value of a new cookie for `ip` and `ua`, valid for
// splash_cookie_valid_ttl seconds from `now`:
//   NAME=HASH.EXPIRY.1; Path=/; Domain=HOST; Max-Age=AGE; HttpOnly; SameSite=Lax
// Domain only when `domain` is a valid cookie domain (a host name, or dotted IPv4; a single
// leading dot is dropped); Max-Age only when splash_cookie_age_ttl is not 0 ("Max-Age=0" when
// negative). An empty cookie name, or one that is not an HTTP token, gives "".
std::string genUIDCookie(const config::Config& config, std::string_view ip, std::string_view ua,
                         std::string_view domain, bool trusted,
                         std::chrono::system_clock::time_point now);
std::string genUIDCookie(const config::Config& config, std::string_view ip, std::string_view ua,
                         std::string_view domain, bool trusted);

// Whether `uid` is a cookie issued for `ip` and `ua` that has not expired at `now` (a cookie
// is still valid during its expiry second). Every refusal logs its reason at debug level:
// "bad UID format", "bad UID parts len", "bad UID key type" or "expired UID"; a digest that
// does not match is refused after the "checking uidCookie: ..." line.
bool checkUIDCookie(const config::Config& config, std::string_view uid, std::string_view ip,
                    std::string_view ua, std::chrono::system_clock::time_point now);
bool checkUIDCookie(const config::Config& config, std::string_view uid, std::string_view ip,
                    std::string_view ua);

// Cookie attribute rules, exposed for their tests.
bool isCookieNameValid(std::string_view name);
bool isValidCookieDomain(std::string_view domain);

}  // namespace webgate::challenge
