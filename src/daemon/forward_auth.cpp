#include "daemon/forward_auth.h"

#include <algorithm>

#include "base/ip_address.h"
#include "base/strings.h"
#include "base/url.h"
#include "daemon/daemon.h"

namespace webgate::daemon {

namespace {

constexpr std::string_view kPageCacheControl = "no-cache, no-store, must-revalidate, max-age=0";

bool sameName(std::string_view a, std::string_view b) {
  return base::toLowerAscii(a) == base::toLowerAscii(b);
}

// The value of cookie `name` in a Cookie header ("a=1; b=2"), or empty.
std::string cookieValue(const HttpRequest& http, std::string_view name) {
  if (name.empty())
    return {};
  for (const auto& [key, value] : http.headers) {
    if (!sameName(key, "Cookie"))
      continue;
    for (std::string_view pair : base::split(value, ';')) {
      pair = base::trimSpace(pair);
      const std::size_t eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name)
        return std::string(pair.substr(eq + 1));
    }
  }
  return {};
}

bool inNetwork(const proxylist::Network& net, const std::array<std::uint8_t, 16>& bytes,
               int family) {
  if (net.family != family)
    return false;
  const std::size_t offset = family == base::kFamilyIPv4 ? 12 : 0;
  for (unsigned bit = 0; bit < net.prefixLen; ++bit) {
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
    if ((net.bytes[bit / 8] & mask) != (bytes[offset + bit / 8] & mask))
      return false;
  }
  return true;
}

// Where a client goes after its captcha answer: the Referer when it is on the same host.
std::string captchaBack(const HttpRequest& http, std::string_view host) {
  const std::string* referer = http.header("Referer");
  if (referer == nullptr || host.empty())
    return "/";
  const auto url = base::parseUrl(*referer);
  if (!url || (url->Scheme != "http" && url->Scheme != "https") ||
      base::toLowerAscii(url->Host) != base::toLowerAscii(host)) {
    return "/";
  }
  return *referer;
}

bool safeHeader(const wire::Header& h) {
  const auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  return !h.Name.empty() && std::none_of(h.Name.begin(), h.Name.end(), bad) &&
         std::none_of(h.Value.begin(), h.Value.end(), bad);
}

}  // namespace

base::Result<std::vector<proxylist::Network>> parseTrustedNetworks(
    const std::vector<std::string>& entries) {
  std::vector<proxylist::Network> networks;
  for (const std::string& entry : entries) {
    auto net = proxylist::parseNetwork(base::trimSpace(entry));
    if (!net)
      return base::fail(net.error().wrap("auth_trusted: " + base::quoted(entry)));
    networks.push_back(*net);
  }
  return networks;
}

bool inNetworks(const std::vector<proxylist::Network>& networks, std::string_view text) {
  const auto addr = base::IpAddress::parse(text);
  if (!addr)
    return false;
  const auto bytes = addr->bytes16();
  return std::any_of(networks.begin(), networks.end(), [&](const proxylist::Network& net) {
    return inNetwork(net, bytes, addr->family());
  });
}

wire::Request forwardAuthRequest(const HttpRequest& http, const ForwardAuthSettings& settings) {
  wire::Request request;
  const bool trusted = http.unixPeer || inNetworks(settings.trusted, http.peer);
  const std::string* forwardedFor = http.header("X-Forwarded-For");
  // The proxy appends the address it saw last; pieces before it are the client's own claims,
  // which stay in the headers for the proxy list to judge, as the nginx module sends them.
  std::string remainingFor;
  if (trusted && forwardedFor != nullptr) {
    request.Ip = getIpFromHeader(*forwardedFor);
    const std::size_t comma = forwardedFor->rfind(',');
    if (comma != std::string::npos)
      remainingFor = std::string(base::trimSpace(std::string_view(*forwardedFor).substr(0, comma)));
  } else {
    request.Ip = http.peer;
  }

  const std::string* proto = http.header("X-Forwarded-Proto");
  const std::string* host = http.header("X-Forwarded-Host");
  if (host == nullptr)
    host = http.header("Host");
  const std::string* uri = http.header("X-Forwarded-Uri");
  if (uri == nullptr)
    uri = http.header("X-Original-URI");
  const std::string scheme = proto != nullptr && *proto == "https" ? "https" : "http";
  request.Host = host != nullptr ? *host : "";
  std::string target = uri != nullptr && !uri->empty() ? *uri : "/";
  if (!target.starts_with('/'))
    target = "/" + target;
  request.Url = scheme + "://" + request.Host + target;

  if (const std::string* ua = http.header("User-Agent"))
    request.Ua = *ua;
  request.Uid = cookieValue(http, settings.cookieName);
  if (const std::size_t q = target.find('?');
      q != std::string::npos && !settings.captchaArg.empty())
    request.Captcha = base::parseQuery(target.substr(q + 1)).values.get(settings.captchaArg);

  for (const auto& [name, value] : http.headers) {
    if (sameName(name, "X-Forwarded-For")) {
      if (trusted && !remainingFor.empty())
        request.Header.push_back({name, remainingFor});
      continue;
    }
    request.Header.push_back({name, value});
  }
  return request;
}

HttpAnswer forwardAuthAnswer(const wire::Response& response, const HttpRequest& http) {
  HttpAnswer answer;
  if (response.Status == wire::Response_Status::FAIL) {
    answer.status = 400;
    answer.body = "bad request\n";
    return answer;
  }
  for (const auto& h : response.Header) {
    if (safeHeader(h))
      answer.headers.emplace_back(h.Name, h.Value);
  }
  const auto page = [&](const std::string& body) {
    answer.status = 401;
    answer.body = body;
    answer.contentType = "text/html; charset=utf-8";
    const bool hasCacheControl =
        std::any_of(answer.headers.begin(), answer.headers.end(),
                    [](const auto& h) { return sameName(h.first, "Cache-Control"); });
    if (!hasCacheControl)
      answer.headers.emplace_back("Cache-Control", kPageCacheControl);
  };
  switch (response.Action) {
    case wire::Response_Action::PASS: {
      answer.status = 200;
      const bool hasRealIp =
          std::any_of(answer.headers.begin(), answer.headers.end(),
                      [](const auto& h) { return sameName(h.first, "X-Real-IP"); });
      if (!hasRealIp && !response.RealIp.empty())
        answer.headers.emplace_back("X-Real-IP", response.RealIp);
      break;
    }
    case wire::Response_Action::DENY:
    case wire::Response_Action::COUNTRY_BLACK_DENY:
      answer.status = 403;
      answer.body = "forbidden\n";
      break;
    case wire::Response_Action::SPLASH:
      page(response.Splashscreen);
      break;
    case wire::Response_Action::CAPTCHA:
      page(response.Captchapage);
      break;
    case wire::Response_Action::SPLASH_PASS:
      answer.status = 302;
      if (response.Splashredirect) {
        answer.headers.emplace_back("Location", response.Splashredirect->Location);
        if (!response.Splashredirect->Cookie.empty())
          answer.headers.emplace_back("Set-Cookie", response.Splashredirect->Cookie);
      } else {
        answer.headers.emplace_back("Location", "/");
      }
      answer.headers.emplace_back("Cache-Control", kPageCacheControl);
      break;
    case wire::Response_Action::CAPTCHA_PASS: {
      const std::string* host = http.header("X-Forwarded-Host");
      if (host == nullptr)
        host = http.header("Host");
      answer.status = 302;
      answer.headers.emplace_back("Location", captchaBack(http, host ? *host : ""));
      answer.headers.emplace_back("Cache-Control", kPageCacheControl);
      break;
    }
    case wire::Response_Action::NOTFOUND:
      answer.status = 404;
      answer.body = "not found\n";
      break;
    case wire::Response_Action::BADREQ:
      answer.status = 400;
      answer.body = "bad request\n";
      break;
    case wire::Response_Action::CAPTCHA_BADATYPES:
      answer.status = 406;
      answer.body = "not acceptable\n";
      break;
  }
  return answer;
}

}  // namespace webgate::daemon
