#include "challenge/uid_cookie.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <vector>

#include "base/ip_address.h"
#include "base/logger.h"
#include "base/strings.h"
#include "challenge/decimal.h"
#include "challenge/digest.h"

namespace webgate::challenge {

namespace {

bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// An HTTP token character (RFC 7230 tchar).
bool isTokenChar(char c) {
  if (isLetter(c) || isDigit(c))
    return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// A host name fit for the Domain attribute: letters, digits, hyphens and dots, at least one
// letter, no empty label, no label over 63 bytes or starting or ending with a hyphen.
bool isCookieDomainName(std::string_view s) {
  if (s.empty() || s.size() > 255)
    return false;
  if (s.front() == '.')
    s.remove_prefix(1);
  char last = '.';
  bool hasLetter = false;
  std::size_t labelLength = 0;
  for (const char c : s) {
    if (isLetter(c)) {
      hasLetter = true;
      ++labelLength;
    } else if (isDigit(c)) {
      ++labelLength;
    } else if (c == '-') {
      if (last == '.')
        return false;
      ++labelLength;
    } else if (c == '.') {
      if (last == '.' || last == '-')
        return false;
      if (labelLength > 63 || labelLength == 0)
        return false;
      labelLength = 0;
    } else {
      return false;
    }
    last = c;
  }
  if (last == '-' || labelLength > 63)
    return false;
  return hasLetter;
}

std::int64_t unixSeconds(std::chrono::system_clock::time_point now) {
  return std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
}

std::vector<std::string_view> nonEmptyPieces(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  for (const std::string_view piece : base::split(text, sep)) {
    if (!piece.empty())
      pieces.push_back(piece);
  }
  return pieces;
}

}  // namespace

std::string genUIDHash(std::string_view ip, std::string_view ua, std::string_view key,
                       std::string_view expiry) {
  return base::hexLower(sha1({ip, ua, key, expiry}));
}

bool isCookieNameValid(std::string_view name) {
  if (name.empty())
    return false;
  for (const char c : name) {
    if (!isTokenChar(c))
      return false;
  }
  return true;
}

bool isValidCookieDomain(std::string_view domain) {
  if (isCookieDomainName(domain))
    return true;
  if (domain.find(':') != std::string_view::npos)
    return false;
  return base::IpAddress::parse(domain).has_value();
}

std::string genUIDCookie(const config::Config& config, std::string_view ip, std::string_view ua,
                         std::string_view domain, bool trusted,
                         std::chrono::system_clock::time_point now) {
  const std::string& key =
      trusted ? config.SplashCookieTrustedKey : config.SplashCookieUntrustedKey;
  const std::string keyType = trusted ? "1" : "0";
  const std::string expiry = std::to_string(unixSeconds(now) + config.SplashCookieValidTTL);
  const std::string hash = genUIDHash(ip, ua, key, expiry);
  if (base::Logger::instance().enabled(base::Level::Debug)) {
    base::logDebug(fmt::format("generatig uidCookie: ip={} ua={} trusted={} exp={} hash={}", ip, ua,
                               keyType, expiry, hash));
  }

  if (!isCookieNameValid(config.SplashCookieName))
    return {};
  std::string cookie = config.SplashCookieName + "=" + hash + "." + expiry + "." + keyType;
  cookie += "; Path=/";
  if (isValidCookieDomain(domain)) {
    cookie += "; Domain=";
    cookie += domain.starts_with('.') ? domain.substr(1) : domain;
  }
  if (config.SplashCookieAgeTTL > 0) {
    cookie += "; Max-Age=" + std::to_string(config.SplashCookieAgeTTL);
  } else if (config.SplashCookieAgeTTL < 0) {
    cookie += "; Max-Age=0";
  }
  cookie += "; HttpOnly; SameSite=Lax";
  return cookie;
}

std::string genUIDCookie(const config::Config& config, std::string_view ip, std::string_view ua,
                         std::string_view domain, bool trusted) {
  return genUIDCookie(config, ip, ua, domain, trusted, std::chrono::system_clock::now());
}

bool checkUIDCookie(const config::Config& config, std::string_view uid, std::string_view ip,
                    std::string_view ua, std::chrono::system_clock::time_point now) {
  const std::vector<std::string_view> parts = nonEmptyPieces(uid, '.');
  if (parts.size() != 3) {
    base::logDebug("bad UID format");
    return false;
  }
  const std::string_view hash = parts[0];
  const std::string_view expiry = parts[1];
  const std::string_view keyType = parts[2];
  if (hash.size() != 40 || keyType.size() != 1) {
    base::logDebug("bad UID parts len");
    return false;
  }
  const std::string* key = nullptr;
  if (keyType == "0") {
    key = &config.SplashCookieUntrustedKey;
  } else if (keyType == "1") {
    key = &config.SplashCookieTrustedKey;
  } else {
    base::logDebug("bad UID key type");
    return false;
  }
  const auto expires = parseDecimal(expiry, 64);
  if (!expires || *expires < unixSeconds(now)) {
    base::logDebug("expired UID");
    return false;
  }
  // The digest covers the expiry exactly as written, a leading "+" included.
  const std::string expected = genUIDHash(ip, ua, *key, expiry);
  if (base::Logger::instance().enabled(base::Level::Debug)) {
    base::logDebug(fmt::format("checking uidCookie: ip={} ua={} trusted={} exp={} hash={}", ip, ua,
                               keyType, expiry, expected));
  }
  // Compared in constant time, so that response timing tells nothing about the digest.
  const std::string given = base::toLowerAscii(hash);
  return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

bool checkUIDCookie(const config::Config& config, std::string_view uid, std::string_view ip,
                    std::string_view ua) {
  return checkUIDCookie(config, uid, ip, ua, std::chrono::system_clock::now());
}

}  // namespace webgate::challenge
