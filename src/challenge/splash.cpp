#include "challenge/splash.h"

#include "base/logger.h"
#include "base/strings.h"
#include "challenge/challenge_table.h"
#include "challenge/decimal.h"
#include "challenge/splash_locale.h"
#include "challenge/splash_page.h"
#include "challenge/uid_cookie.h"

namespace webgate::challenge {

namespace {

std::string addressText(const std::array<std::uint8_t, 16>& address) {
  return base::IpAddress::fromBytes16(address).toString();
}

}  // namespace

std::string splashRedirectLocation(const std::string& stored, std::string_view requestHost) {
  const auto parsed = base::parseUrl(stored);
  if (!parsed)
    return "/";
  const bool web = parsed->Scheme == "http" || parsed->Scheme == "https";
  if (web && !parsed->Host.empty() &&
      base::toLowerAscii(parsed->Host) == base::toLowerAscii(requestHost)) {
    return stored;
  }
  // Leading slashes and backslashes collapse to one: "//evil.example/" in a Location is a
  // reference to another host, and browsers take a backslash there for a slash.
  const std::string path = parsed->EscapedPath();
  const std::size_t rest = path.find_first_not_of("/\\");
  std::string location = "/" + (rest == std::string::npos ? std::string() : path.substr(rest));
  if (!parsed->RawQuery.empty())
    location += "?" + parsed->RawQuery;
  return location;
}

Splash::Splash(const config::Config& config, std::shared_ptr<ChallengeStore> sessions)
    : config_(config), sessions_(std::move(sessions)) {}

base::Result<std::string> Splash::genSplashPage(const std::array<std::uint8_t, 16>& address,
                                                std::string_view ua, std::string returnUrl,
                                                const Headers& headers, const ZonedTime& when) {
  const std::string ip = addressText(address);
  const auto language = headers.find("accept_language");
  const std::string lang =
      language == headers.end() ? std::string("en") : getLocaleFromHeader(language->second);
  base::logDebug("generating splashscreen...", {{"ip", ip}, {"lang", lang}});

  const ChallengeHalves halves = splitChallenge(calcUserHash(address, when, ua));
  sessions_->put(halves.number(), std::move(returnUrl), ChallengeStore::Clock::now());
  base::logDebug("generated new challenge", {{"ip", ip}, {"challenge", halves.number()}});

  const localeFragment& fragment = splashFragments().at(lang);
  return renderSplashPage({std::string(fragment.title), std::string(fragment.message),
                           config_.SplashValidatePath, config_.SplashValidateArg,
                           genToken(halves.west), genToken(halves.east)});
}

base::Result<std::string> Splash::genSplashPage(const std::array<std::uint8_t, 16>& address,
                                                std::string_view ua, std::string returnUrl,
                                                const Headers& headers) {
  return genSplashPage(address, ua, std::move(returnUrl), headers, localNow());
}

base::Result<std::string> Splash::validateChallenge(std::string_view answer) {
  const auto number = parseDecimal(answer, 32);
  if (!number)
    return base::fail(number.error());
  return sessions_->take(*number, ChallengeStore::Clock::now());
}

void Splash::checkSplashChallenge(const base::IpAddress& ip, const base::Url& url,
                                  const std::string& ua, wire::Response& response) {
  const std::string ipText = ip.toString();
  const std::string answer = url.Query().get(config_.SplashValidateArg);
  base::logInfo("validating splash challenge...", {{"ip", ipText}, {"challenge", answer}});

  const auto location = validateChallenge(answer);
  if (!location) {
    response.Action = wire::Response_Action::BADREQ;
    base::logWarning("splash challenge validation failed: " + location.error().text(),
                     {{"ip", ipText}, {"challenge", answer}});
    return;
  }
  if (location->empty()) {
    response.Action = wire::Response_Action::NOTFOUND;
    base::logWarning("splash challenge not found", {{"ip", ipText}, {"challenge", answer}});
    return;
  }
  response.Action = wire::Response_Action::SPLASH_PASS;
  response.Splashredirect = wire::SplashRedirect{splashRedirectLocation(*location, url.Host),
                                                 genUIDCookie(config_, ipText, ua, url.Host, true)};
  base::logInfo("splash challenge has been accepted", {{"ip", ipText}, {"challenge", answer}});
}

void Splash::showSplash(const base::IpAddress& ip, const base::Url& url, const std::string& ua,
                        const wire::Request& request, const Headers& headers,
                        wire::Response& response) {
  const std::string ipText = ip.toString();
  auto page = genSplashPage(ip.bytes16(), ua, url.String(), headers);
  if (!page) {
    response.Status = wire::Response_Status::FAIL;
    base::logError("splash generation failed: " + page.error().text(),
                   {{"ip", ipText}, {"uid", request.Uid}});
    return;
  }
  response.Header.push_back(wire::Header{std::string(kChallengeHeader), "splash"});
  response.Action = wire::Response_Action::SPLASH;
  response.Splashscreen = std::move(*page);
  base::logInfo("splashscreen has been generated", {{"ip", ipText}});
}

base::Result<std::unique_ptr<Splash>> splashNew(const config::Config& config,
                                                std::shared_ptr<ChallengeStore> sessions) {
  if (!sessions)
    sessions = std::make_shared<ChallengeTable>();
  return std::make_unique<Splash>(config, std::move(sessions));
}

}  // namespace webgate::challenge
