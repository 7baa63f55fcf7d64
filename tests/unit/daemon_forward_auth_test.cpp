#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "daemon/forward_auth.h"

namespace webgate::daemon {
namespace {

ForwardAuthSettings settings() {
  auto trusted = parseTrustedNetworks({"127.0.0.0/8", "::1/128", "10.1.0.0/16"});
  EXPECT_TRUE(trusted);
  return {"gfsplashuid", "captcha_value", trusted ? *trusted : std::vector<proxylist::Network>{}};
}

HttpRequest caddyRequest(std::string peer, std::vector<std::pair<std::string, std::string>> extra) {
  HttpRequest http{.method = "GET", .path = "/", .headers = {}, .peer = std::move(peer)};
  http.headers = {{"Host", "auth.internal"},
                  {"User-Agent", "Browser/1.0"},
                  {"X-Forwarded-Proto", "https"},
                  {"X-Forwarded-Host", "shop.example"},
                  {"X-Forwarded-Uri", "/captchacheck?captcha_value=a%2Bb&x=1"},
                  {"Cookie", "a=1; gfsplashuid=abc.123.1; z=9"}};
  http.headers.insert(http.headers.end(), extra.begin(), extra.end());
  return http;
}

std::string headerOf(const wire::Request& r, const std::string& name) {
  for (const auto& h : r.Header) {
    if (h.Name == name)
      return h.Value;
  }
  return "<none>";
}

TEST(ForwardAuthRequestTest, ClientAddressOnlyFromTrustedCallers) {
  struct Case {
    const char* name;
    std::string peer;
    bool unixPeer;
    std::string forwardedFor;  // empty: no header
    std::string ip;            // the address decided for
    std::string remaining;     // X-Forwarded-For handed on, or <none>
  };
  for (const Case& c : {
           Case{"trusted_single", "127.0.0.1", false, "198.51.100.7", "198.51.100.7", "<none>"},
           Case{"trusted_list_takes_last", "10.1.2.3", false, "203.0.113.9, 198.51.100.7",
                "198.51.100.7", "203.0.113.9"},
           Case{"trusted_v6_caller", "::1", false, "2001:db8::5", "2001:db8::5", "<none>"},
           Case{"unix_caller_is_trusted", "", true, "198.51.100.7", "198.51.100.7", "<none>"},
           Case{"untrusted_claims_ignored", "192.0.2.50", false, "127.0.0.1", "192.0.2.50",
                "<none>"},
           Case{"untrusted_mapped_v6_is_v4", "::ffff:192.0.2.50", false, "10.0.0.1",
                "::ffff:192.0.2.50", "<none>"},
           Case{"trusted_without_header", "127.0.0.1", false, "", "127.0.0.1", "<none>"},
       }) {
    auto http = caddyRequest(c.peer, {});
    http.unixPeer = c.unixPeer;
    if (!c.forwardedFor.empty())
      http.headers.emplace_back("X-Forwarded-For", c.forwardedFor);
    const wire::Request r = forwardAuthRequest(http, settings());
    EXPECT_EQ(r.Ip, c.ip) << c.name;
    EXPECT_EQ(headerOf(r, "X-Forwarded-For"), c.remaining) << c.name;
  }
}

TEST(ForwardAuthRequestTest, OriginalRequestFacts) {
  const wire::Request r = forwardAuthRequest(caddyRequest("127.0.0.1", {}), settings());
  EXPECT_EQ(r.Url, "https://shop.example/captchacheck?captcha_value=a%2Bb&x=1");
  EXPECT_EQ(r.Host, "shop.example");
  EXPECT_EQ(r.Ua, "Browser/1.0");
  EXPECT_EQ(r.Uid, "abc.123.1");
  EXPECT_EQ(r.Captcha, "a+b");
  EXPECT_EQ(headerOf(r, "User-Agent"), "Browser/1.0");

  // nginx auth_request: X-Original-URI and the Host header.
  HttpRequest nginx{.method = "GET", .path = "/auth", .headers = {}, .peer = "127.0.0.1"};
  nginx.headers = {{"Host", "Site.Example"}, {"X-Original-URI", "/a?b=c"}};
  const wire::Request n = forwardAuthRequest(nginx, settings());
  EXPECT_EQ(n.Url, "http://Site.Example/a?b=c");
  EXPECT_EQ(n.Uid, "");
  EXPECT_EQ(n.Captcha, "");
}

wire::Response answerOf(wire::Response_Action action) {
  wire::Response r;
  r.Action = action;
  r.RealIp = "198.51.100.7";
  r.Splashscreen = "<p>splash</p>";
  r.Captchapage = "<p>captcha</p>";
  return r;
}

std::string answerHeader(const HttpAnswer& a, const std::string& name) {
  for (const auto& [key, value] : a.headers) {
    if (key == name)
      return value;
  }
  return "<none>";
}

TEST(ForwardAuthAnswerTest, StatusPerAction) {
  using A = wire::Response_Action;
  struct Case {
    A action;
    unsigned status;
    std::string body;
  };
  const auto http = caddyRequest("127.0.0.1", {{"Referer", "https://shop.example/cart?x=1"}});
  for (const Case& c :
       {Case{A::PASS, 200, ""}, Case{A::DENY, 403, "forbidden\n"},
        Case{A::COUNTRY_BLACK_DENY, 403, "forbidden\n"}, Case{A::SPLASH, 401, "<p>splash</p>"},
        Case{A::CAPTCHA, 401, "<p>captcha</p>"}, Case{A::NOTFOUND, 404, "not found\n"},
        Case{A::BADREQ, 400, "bad request\n"},
        Case{A::CAPTCHA_BADATYPES, 406, "not acceptable\n"}}) {
    const HttpAnswer a = forwardAuthAnswer(answerOf(c.action), http);
    EXPECT_EQ(a.status, c.status) << static_cast<int>(c.action);
    EXPECT_EQ(a.body, c.body) << static_cast<int>(c.action);
  }
  const HttpAnswer pass = forwardAuthAnswer(answerOf(A::PASS), http);
  EXPECT_EQ(answerHeader(pass, "X-Real-IP"), "198.51.100.7");
  const HttpAnswer page = forwardAuthAnswer(answerOf(A::CAPTCHA), http);
  EXPECT_EQ(answerHeader(page, "Cache-Control"), "no-cache, no-store, must-revalidate, max-age=0");
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");

  auto failed = answerOf(A::PASS);
  failed.Status = wire::Response_Status::FAIL;
  EXPECT_EQ(forwardAuthAnswer(failed, http).status, 400u) << "a bad question never passes";
}

TEST(ForwardAuthAnswerTest, RedirectsStayOnTheSite) {
  using A = wire::Response_Action;
  auto splash = answerOf(A::SPLASH_PASS);
  splash.Splashredirect = wire::SplashRedirect{"https://shop.example/cart", "uid=x; Path=/"};
  const HttpAnswer s = forwardAuthAnswer(splash, caddyRequest("127.0.0.1", {}));
  EXPECT_EQ(s.status, 302u);
  EXPECT_EQ(answerHeader(s, "Location"), "https://shop.example/cart");
  EXPECT_EQ(answerHeader(s, "Set-Cookie"), "uid=x; Path=/");

  struct Case {
    const char* referer;
    const char* location;
  };
  for (const Case& c :
       {Case{"https://shop.example/cart?x=1", "https://shop.example/cart?x=1"},
        Case{"https://evil.example/", "/"}, Case{"javascript:alert(1)", "/"}, Case{"", "/"}}) {
    auto http = caddyRequest("127.0.0.1", {});
    if (*c.referer != '\0')
      http.headers.emplace_back("Referer", c.referer);
    const HttpAnswer a = forwardAuthAnswer(answerOf(A::CAPTCHA_PASS), http);
    EXPECT_EQ(a.status, 302u) << c.referer;
    EXPECT_EQ(answerHeader(a, "Location"), c.location) << c.referer;
  }
}

TEST(ForwardAuthAnswerTest, DaemonHeadersThatCouldSplitAreDropped) {
  auto r = answerOf(wire::Response_Action::PASS);
  r.Header = {{"X-Ok", "fine"},
              {"X-Bad", "a\r\nSet-Cookie: x=1"},
              {"", "empty name"},
              {std::string("X-Nul\0", 6), "v"}};
  const HttpAnswer a = forwardAuthAnswer(r, caddyRequest("127.0.0.1", {}));
  EXPECT_EQ(answerHeader(a, "X-Ok"), "fine");
  EXPECT_EQ(answerHeader(a, "X-Bad"), "<none>");
  EXPECT_EQ(answerHeader(a, ""), "<none>");
}

TEST(ForwardAuthSettingsTest, TrustedNetworksMustParse) {
  EXPECT_TRUE(parseTrustedNetworks({"127.0.0.0/8", " ::1 "}));
  const auto bad = parseTrustedNetworks({"127.0.0.0/8", "localhost"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("auth_trusted: \"localhost\""), std::string::npos);
}

}  // namespace
}  // namespace webgate::daemon
