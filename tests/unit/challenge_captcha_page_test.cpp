#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/log_capture.h"
#include "../support/pow_solver.h"
#include "base/ip_address.h"
#include "base/logger.h"
#include "challenge/captcha.h"
#include "challenge/captcha_verify.h"
#include "challenge/html.h"
#include "challenge/i18n.h"
#include "config/config.h"

namespace webgate::challenge {
namespace {

using std::chrono::seconds;
using testing::HasSubstr;

const std::string kFixtures = WEBGATE_FIXTURES_DIR "/challenge/captcha";

config::Config captchaConfig() {
  config::Config config;
  config.CaptchaInvisible = false;
  config.CaptchaSiteKey = "site\"key";
  config.CaptchaIndexFile = kFixtures + "/index.tpl";
  config.CaptchaHeadFile = kFixtures + "/head.tpl";
  config.CaptchaBodyFile = kFixtures + "/body.tpl";
  config.CaptchaCheckPath = "/captchacheck";
  config.CaptchaCheckArg = "captcha_value";
  config.CaptchaCheckTTL = 3600;
  config.CaptchaServer = "https://verify.example/siteverify";
  config.CaptchaSecret = "s3cr&t";
  return config;
}

std::shared_ptr<const Bundle> translations() {
  auto bundle = Bundle::load(kFixtures + "/translations");
  EXPECT_TRUE(bundle) << bundle.error().text();
  return bundle ? *bundle : Bundle::english();
}

base::IpAddress address(std::string_view text) {
  return *base::IpAddress::parse(text);
}

class CaptchaTest : public testing::Test {
 protected:
  std::unique_ptr<Captcha> make(config::Config config, HttpPost post = {}) {
    auto made = captchaNew(config, translations(), {.httpPost = std::move(post)});
    EXPECT_TRUE(made) << made.error().text();
    return made ? std::move(*made) : nullptr;
  }

  const testing_support::LogCapture log_{base::Level::Debug};
};

TEST(HtmlEscapeTest, FiveCharacters) {
  EXPECT_EQ(htmlEscape("a&b'c<d>e\"f/g"), "a&amp;b&#39;c&lt;d&gt;e&#34;f/g");
  EXPECT_EQ(htmlEscape("caf\xc3\xa9"), "caf\xc3\xa9");
}

TEST(CaptchaStatusTest, Decoding) {
  struct Case {
    std::string body;
    bool ok;
    bool success;
    std::vector<std::string> errors;
  };
  for (const Case& c : {
           Case{R"({"success": true, "challenge_ts": "2024-01-01T00:00:00Z", "hostname": "h"})",
                true,
                true,
                {}},
           Case{R"({"success": false, "error-codes": ["invalid-input-response", "x"]})",
                true,
                false,
                {"invalid-input-response", "x"}},
           Case{R"({"success": false})", true, false, {}},
           Case{R"({"Success": true, "other": [1, {"a": null}]})", true, true, {}},
           Case{R"({"success": true, "error-codes": null, "hostname": null})", true, true, {}},
           Case{R"({"success": true} {"success": false} trailing)", true, true, {}},
           Case{"null", true, false, {}},
           Case{"", false, false, {}},
           Case{"<html>busy</html>", false, false, {}},
           Case{R"({"success": tru)", false, false, {}},
           Case{R"([true])", false, false, {}},
           Case{R"({"success": "true"})", false, false, {}},
           Case{R"({"success": true, "error-codes": "none"})", false, false, {}},
           Case{R"({"success": true, "error-codes": [7]})", false, false, {}},
           Case{R"({"success": true, "hostname": 1})", false, false, {}},
       }) {
    const auto status = parseCaptchaStatus(c.body);
    ASSERT_EQ(status.has_value(), c.ok) << c.body;
    if (!status)
      continue;
    EXPECT_EQ(status->Success, c.success) << c.body;
    EXPECT_EQ(status->Errors, c.errors) << c.body;
  }
}

TEST_F(CaptchaTest, NewReportsTheFirstBadFile) {
  struct Case {
    const char* name;
    std::string index, head, body;
    std::string error;
  };
  const std::string ok = kFixtures + "/body.tpl";
  const std::string missing = kFixtures + "/missing.tpl";
  for (const Case& c :
       {Case{"index_missing", missing, missing, missing,
             "open " + missing + ": no such file or directory"},
        Case{"head_missing", kFixtures + "/index.tpl", missing, missing,
             "open " + missing + ": no such file or directory"},
        Case{"body_is_a_directory", kFixtures + "/index.tpl", kFixtures + "/head.tpl", kFixtures,
             "read " + kFixtures + ": is a directory"},
        Case{"head_does_not_parse", kFixtures + "/index.tpl", kFixtures + "/bad_head.tpl", ok,
             "template: head:1: "}}) {
    config::Config config = captchaConfig();
    config.CaptchaIndexFile = c.index;
    config.CaptchaHeadFile = c.head;
    config.CaptchaBodyFile = c.body;
    const auto made = captchaNew(config, Bundle::english());
    ASSERT_FALSE(made) << c.name;
    EXPECT_TRUE(made.error().text().starts_with(c.error)) << c.name << ": " << made.error().text();
  }
}

struct AcceptCase {
  const char* name;
  std::optional<std::string> accept;
  wire::Response_Action action;
};

class CaptchaAcceptTest : public CaptchaTest, public testing::WithParamInterface<AcceptCase> {};

TEST_P(CaptchaAcceptTest, OnlyHtmlClientsGetThePage) {
  const AcceptCase& c = GetParam();
  auto captcha = make(captchaConfig());
  ASSERT_TRUE(captcha);
  Headers headers;
  if (c.accept)
    headers["accept"] = *c.accept;
  wire::Request request;
  request.Host = "example.com";
  wire::Response response;
  captcha->showCaptcha(address("192.0.2.1"), request, headers, response);
  EXPECT_EQ(response.Status, wire::Response_Status::OK);
  EXPECT_EQ(response.Action, c.action);
  if (c.action == wire::Response_Action::CAPTCHA) {
    EXPECT_EQ(response.Header,
              (std::vector<wire::Header>{
                  {"Cache-Control", "no-cache, no-store, must-revalidate, max-age=0"},
                  {"X-Webgate-Challenge", "captcha"}}));
    EXPECT_FALSE(response.Captchapage.empty());
  } else {
    // A script that asked for data is told that a challenge stands in the way.
    EXPECT_EQ(response.Header, (std::vector<wire::Header>{{"X-Webgate-Challenge", "captcha"}}));
    EXPECT_TRUE(response.Captchapage.empty());
    const auto line = log_.find("unsupported captcha accept types");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, base::Level::Warning);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptchaAcceptTest,
    testing::Values(
        AcceptCase{"html", "text/html,application/xhtml+xml", wire::Response_Action::CAPTCHA},
        AcceptCase{"plain_text", "text/plain", wire::Response_Action::CAPTCHA},
        AcceptCase{"any", "*/*", wire::Response_Action::CAPTCHA},
        AcceptCase{"json", "application/json", wire::Response_Action::CAPTCHA_BADATYPES},
        AcceptCase{"weighted_any", "*/*;q=0.8", wire::Response_Action::CAPTCHA_BADATYPES},
        AcceptCase{"html_not_first", "application/json, text/html",
                   wire::Response_Action::CAPTCHA_BADATYPES},
        AcceptCase{"upper_case", "TEXT/HTML", wire::Response_Action::CAPTCHA_BADATYPES},
        AcceptCase{"empty", "", wire::Response_Action::CAPTCHA_BADATYPES},
        AcceptCase{"missing", std::nullopt, wire::Response_Action::CAPTCHA_BADATYPES}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptchaTest, PageFieldsAreEscapedAndTextsAreNot) {
  config::Config config = captchaConfig();
  config.CaptchaInvisible = true;
  config.CaptchaCheckPath = "/check?a=1&b=2";
  config.CaptchaCheckArg = "v<1>";
  auto captcha = make(config);
  ASSERT_TRUE(captcha);
  const auto page = captcha->genCaptchaPage("<ip>", "<x>&'\".example", "", "en");
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(*page,
            "<html lang=\"en\">Domain=&lt;x&gt;&amp;&#39;&#34;.example;Locale=en|invisible;"
            "key=site&#34;key;path=/check?a=1&amp;b=2;arg=v&lt;1&gt;;"
            "N=We have noticed an unusual activity from your <b>IP &lt;ip&gt;</b> and blocked "
            "access to this website.;C=Please confirm that you are not a robot.;"
            "U=IP &lt;ip&gt; has been unblocked.;P=is protected by Calvexa</html>");
}

TEST_F(CaptchaTest, LanguageFromLocaleThenAcceptLanguage) {
  auto captcha = make(captchaConfig());
  ASSERT_TRUE(captcha);
  struct Case {
    const char* name;
    std::string locale;
    std::optional<std::string> acceptLanguage;
    std::string tag;
    std::string confirm;
  };
  for (const Case& c : {
           Case{"locale_first", "de", "fr", "de", "Bitte bestätigen Sie"},
           Case{"accept_language_without_locale", "", "fr-CH, de;q=0.5", "fr",
                "Veuillez confirmer"},
           Case{"weights_order_the_header", "", "de;q=0.4, fr;q=0.9", "fr", "Veuillez confirmer"},
           Case{"no_header_is_english", "", std::nullopt, "en", "Please confirm"},
           Case{"unknown_language_is_english", "", "ja", "en", "Please confirm"},
       }) {
    Headers headers{{"accept", "text/html"}};
    if (c.acceptLanguage)
      headers["accept_language"] = *c.acceptLanguage;
    wire::Request request;
    request.Host = "example.com";
    request.Locale = c.locale;
    wire::Response response;
    captcha->showCaptcha(address("2001:db8::5"), request, headers, response);
    ASSERT_EQ(response.Action, wire::Response_Action::CAPTCHA) << c.name;
    EXPECT_THAT(response.Captchapage, HasSubstr("Locale=" + c.tag + "|")) << c.name;
    EXPECT_THAT(response.Captchapage, HasSubstr("C=" + c.confirm)) << c.name;
    EXPECT_THAT(response.Captchapage, HasSubstr("IP 2001:db8::5")) << c.name;
  }
}

TEST_F(CaptchaTest, LocalizationOrTemplateErrorFails) {
  auto captcha = make(captchaConfig());
  ASSERT_TRUE(captcha);
  wire::Request request;
  request.Locale = "it";  // its file lacks "Confirm"
  wire::Response response;
  captcha->showCaptcha(address("192.0.2.1"), request, {{"accept", "text/html"}}, response);
  EXPECT_EQ(response.Status, wire::Response_Status::FAIL);
  EXPECT_TRUE(response.Captchapage.empty());
  EXPECT_TRUE(response.Header.empty());
  const auto line = log_.find("captcha generation failed: ");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, base::Level::Error);
  EXPECT_THAT(line->message, HasSubstr("\"Confirm\""));

  config::Config config = captchaConfig();
  config.CaptchaBodyFile = kFixtures + "/bad_field.tpl";
  auto broken = make(config);
  ASSERT_TRUE(broken);
  wire::Response failed;
  broken->showCaptcha(address("192.0.2.1"), {}, {{"accept", "*/*"}}, failed);
  EXPECT_EQ(failed.Status, wire::Response_Status::FAIL);
  EXPECT_TRUE(failed.Captchapage.empty());
}

// ---- verification --------------------------------------------------------------------------

struct VerifyCase {
  const char* name;
  std::string captcha;
  std::optional<base::Result<HttpReply>> reply;  // nullopt: the service must not be asked
  wire::Response_Action action;
  bool remembered;
  std::string logLine;
  base::Level level;
  bool logPrefixOnly = false;  // the message goes on with an error text
};

class CaptchaVerifyTest : public CaptchaTest, public testing::WithParamInterface<VerifyCase> {};

TEST_P(CaptchaVerifyTest, Outcome) {
  const VerifyCase& c = GetParam();
  std::vector<std::pair<std::string, std::string>> posts;
  auto captcha = make(captchaConfig(), [&](const std::string& url, const std::string& form) {
    posts.emplace_back(url, form);
    return c.reply ? *c.reply : base::fail("unexpected request");
  });
  ASSERT_TRUE(captcha);
  wire::Request request;
  request.Captcha = c.captcha;
  wire::Response response;
  captcha->checkCaptcha(address("::ffff:192.0.2.1"), request, response);

  EXPECT_EQ(response.Status, wire::Response_Status::OK);
  EXPECT_EQ(response.Action, c.action);
  EXPECT_EQ(captcha->hasCaptchaPassed("192.0.2.1", seconds(240)), c.remembered);
  if (c.reply) {
    ASSERT_EQ(posts.size(), 1U);
    EXPECT_EQ(posts[0].first, "https://verify.example/siteverify");
    EXPECT_EQ(posts[0].second,
              "remoteip=192.0.2.1&response=" + std::string("tok%2B%2F%3D") + "&secret=s3cr%26t");
  } else {
    EXPECT_TRUE(posts.empty());
  }
  const auto line = log_.find(c.logLine);
  ASSERT_TRUE(line) << c.logLine;
  if (!c.logPrefixOnly) {
    EXPECT_EQ(line->message, c.logLine);
  }
  EXPECT_EQ(line->level, c.level);
}

HttpReply reply(long status, std::string body) {
  return {status, "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Oops"),
          std::move(body)};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptchaVerifyTest,
    testing::Values(
        VerifyCase{"empty_answer", "", std::nullopt, wire::Response_Action::BADREQ, false,
                   "empty captcha provided", base::Level::Debug},
        VerifyCase{"accepted", "tok+/=", reply(200, R"({"success": true})"),
                   wire::Response_Action::CAPTCHA_PASS, true, "captcha has passed",
                   base::Level::Info},
        VerifyCase{"refused_with_code", "tok+/=",
                   reply(200, R"({"success": false, "error-codes": ["timeout-or-duplicate"]})"),
                   wire::Response_Action::BADREQ, false,
                   "captcha check failed with code: timeout-or-duplicate", base::Level::Info},
        VerifyCase{"refused_without_code", "tok+/=", reply(200, R"({"success": false})"),
                   wire::Response_Action::BADREQ, false,
                   "captcha check failed with code: ", base::Level::Info},
        VerifyCase{"unreachable_passes_unremembered",
                   "tok+/=", base::Result<HttpReply>(base::fail("Post \"x\": Timeout was reached")),
                   wire::Response_Action::CAPTCHA_PASS, false,
                   "captcha check failed: Post \"x\": Timeout was reached", base::Level::Error},
        VerifyCase{
            "server_error_passes_unremembered", "tok+/=", reply(500, R"({"success": false})"),
            wire::Response_Action::CAPTCHA_PASS, false,
            "captcha check failed with http status: HTTP/1.1 500 Oops", base::Level::Warning},
        VerifyCase{"malformed_passes_unremembered", "tok+/=", reply(200, "<html>"),
                   wire::Response_Action::CAPTCHA_PASS, false,
                   "captcha check failed due to malformed json: json: ", base::Level::Warning,
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

// A service that hangs may hold only maxVerifications serving threads: one more answer is not
// sent to it, gets no verdict (the caller shows the captcha again) and is not let through;
// once the held verification ends, its slot serves the next answer.
TEST_F(CaptchaTest, VerificationsBeyondTheSlotsAreNotSentOrPassed) {
  std::mutex mutex;
  std::condition_variable changed;
  int posts = 0;
  bool release = false;
  auto made = captchaNew(
      captchaConfig(), translations(),
      {.httpPost = [&](const std::string&, const std::string&) -> base::Result<HttpReply> {
         std::unique_lock lock(mutex);
         ++posts;
         changed.notify_all();
         changed.wait(lock, [&] { return release; });
         return reply(200, R"({"success": true})");
       },
       .maxVerifications = 1});
  ASSERT_TRUE(made);
  Captcha& captcha = **made;
  wire::Request request;
  request.Captcha = "tok";

  wire::Response held;
  std::thread first(
      [&] { EXPECT_TRUE(captcha.checkCaptcha(address("192.0.2.1"), request, held)); });
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, seconds(5), [&] { return posts == 1; }));
  }
  wire::Response busy;
  busy.Action = wire::Response_Action::PASS;
  EXPECT_FALSE(captcha.checkCaptcha(address("192.0.2.2"), request, busy));
  EXPECT_EQ(busy.Action, wire::Response_Action::PASS);  // untouched
  EXPECT_FALSE(captcha.hasCaptchaPassed("192.0.2.2", seconds(240)));
  EXPECT_TRUE(log_.find("captcha check postponed: verification service busy"));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(posts, 1);
    release = true;
  }
  changed.notify_all();
  first.join();
  EXPECT_EQ(held.Action, wire::Response_Action::CAPTCHA_PASS);

  wire::Response later;
  EXPECT_TRUE(captcha.checkCaptcha(address("192.0.2.2"), request, later));
  EXPECT_EQ(later.Action, wire::Response_Action::CAPTCHA_PASS);
  EXPECT_TRUE(captcha.hasCaptchaPassed("192.0.2.2", seconds(240)));
}

// ---- the memory of passes ------------------------------------------------------------------

TEST_F(CaptchaTest, StopEndsTheExpiryTaskAtOnce) {
  auto captcha = make(captchaConfig());  // a sweep only every hour
  ASSERT_TRUE(captcha);
  const auto start = std::chrono::steady_clock::now();
  captcha->Stop();
  captcha->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
}

}  // namespace
}  // namespace webgate::challenge

namespace webgate::challenge {
namespace {

// The templates shipped for installations render a complete page in both widget variants.
TEST(ShippedCaptchaTemplatesTest, RenderBothVariants) {
  const std::string dir = WEBGATE_SOURCE_DIR "/packaging/captcha";
  for (const bool invisible : {false, true}) {
    config::Config config = captchaConfig();
    config.CaptchaIndexFile = dir + "/index.html";
    config.CaptchaHeadFile = dir + "/head.tpl";
    config.CaptchaBodyFile = dir + "/body.tpl";
    config.CaptchaInvisible = invisible;
    config.CaptchaSiteKey = "6LeSiteKey";
    auto made = captchaNew(config, Bundle::english());
    ASSERT_TRUE(made) << made.error().text();
    const auto page = (*made)->genCaptchaPage("192.0.2.1", "shop.example", "", "en");
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_TRUE(page->starts_with("<!DOCTYPE html>\n<html lang=\"en\">")) << *page;
    for (const std::string part :
         {"<title>shop.example</title>", "name=\"viewport\"",
          "<form id=\"captcha-form\" method=\"GET\" action=\"/captchacheck\"",
          "<input type=\"hidden\" id=\"captcha-value\" name=\"captcha_value\">",
          "data-sitekey=\"6LeSiteKey\"", "data-callback=\"captchaSolved\"", "<b>IP 192.0.2.1</b>",
          "IP 192.0.2.1 has been unblocked.", "is protected by Calvexa",
          "https://www.google.com/recaptcha/api.js?hl=en"}) {
      EXPECT_THAT(*page, HasSubstr(part)) << invisible;
    }
    EXPECT_EQ(page->find("data-size=\"invisible\"") != std::string::npos, invisible);
    EXPECT_THAT(*page, HasSubstr(invisible ? "var captchaInvisible = true;"
                                           : "var captchaInvisible = false;"));
    EXPECT_EQ(page->find("{{"), std::string::npos);
  }
}

}  // namespace
}  // namespace webgate::challenge

namespace webgate::challenge {
namespace {

// ---- the services --------------------------------------------------------------------------

config::Config shippedConfig(config::CaptchaService provider) {
  const std::string dir = WEBGATE_SOURCE_DIR "/packaging/captcha";
  config::Config config = captchaConfig();
  config.CaptchaIndexFile = dir + "/index.html";
  config.CaptchaHeadFile = dir + "/head.tpl";
  config.CaptchaBodyFile = dir + "/body.tpl";
  config.CaptchaProvider = provider;
  config.CaptchaServer = std::string(config::defaultVerifyUrl(provider));
  config.PowDifficulty = 8;
  return config;
}

struct ServiceCase {
  const char* name;
  config::CaptchaService provider;
  std::string script;         // the widget library the page loads
  std::string widget;         // the widget's class
  std::string responseField;  // the field the widget fills
  std::string verifyUrl;
  std::string form;

  friend void PrintTo(const ServiceCase& c, std::ostream* os) { *os << c.name; }
};

class CaptchaServiceTest : public CaptchaTest, public testing::WithParamInterface<ServiceCase> {};

// The page loads the service's own widget and no other service's; the answer is posted to the
// service's site-verify URL with its fields; the verdicts mean what they mean for reCAPTCHA.
TEST_P(CaptchaServiceTest, PageAndVerification) {
  const ServiceCase& c = GetParam();
  std::vector<std::pair<std::string, std::string>> posts;
  HttpReply next = reply(200, R"({"success": true})");
  auto captcha =
      make(shippedConfig(c.provider), [&](const std::string& url, const std::string& form) {
        posts.emplace_back(url, form);
        return base::Result<HttpReply>(next);
      });
  ASSERT_TRUE(captcha);
  const auto page = captcha->genCaptchaPage("192.0.2.1", "shop.example", "", "en");
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_THAT(*page, HasSubstr("<script src=\"" + c.script));
  EXPECT_THAT(*page, HasSubstr("class=\"" + c.widget + "\" data-sitekey=\"site&#34;key\""));
  EXPECT_THAT(*page, HasSubstr("data-response-field=\"" + c.responseField + "\""));
  EXPECT_THAT(*page, HasSubstr("var captchaProvider = \"" + std::string(c.name) + "\";"));
  EXPECT_THAT(*page, HasSubstr("<noscript><p>" + std::string(kNoScriptMessage.other)));
  for (const char* other : {"google.com/recaptcha", "hcaptcha.com", "challenges.cloudflare.com"}) {
    if (c.script.find(other) == std::string::npos) {
      EXPECT_EQ(page->find(other), std::string::npos) << other;
    }
  }
  EXPECT_EQ(page->find("data-challenge=\""), std::string::npos);

  struct Verdict {
    HttpReply reply;
    wire::Response_Action action;
    bool remembered;
  };
  const Verdict verdicts[] = {
      {reply(200, R"({"success": true, "hostname": "shop.example"})"),
       wire::Response_Action::CAPTCHA_PASS, true},
      {reply(200, R"({"success": false, "error-codes": ["invalid-input-response"]})"),
       wire::Response_Action::BADREQ, false},
      {reply(502, "Bad Gateway"), wire::Response_Action::CAPTCHA_PASS, false},
  };
  int client = 1;
  for (const Verdict& v : verdicts) {
    const std::string ip = "192.0.2." + std::to_string(client++);
    next = v.reply;
    posts.clear();
    wire::Request request;
    request.Captcha = "tok";
    wire::Response response;
    ASSERT_TRUE(captcha->checkCaptcha(address(ip), request, response));
    EXPECT_EQ(response.Action, v.action) << v.reply.body;
    EXPECT_EQ(captcha->hasCaptchaPassed(ip, seconds(60)), v.remembered) << v.reply.body;
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].first, c.verifyUrl);
    std::string form = c.form;
    form.replace(form.find("@IP@"), 4, ip);
    EXPECT_EQ(posts[0].second, form);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Services, CaptchaServiceTest,
    testing::Values(
        ServiceCase{"recaptcha", config::CaptchaService::ReCaptcha,
                    "https://www.google.com/recaptcha/api.js?hl=en&amp;onload=captchaReady",
                    "g-recaptcha", "g-recaptcha-response",
                    std::string(config::defaultCaptchaServer()),
                    "remoteip=@IP@&response=tok&secret=s3cr%26t"},
        ServiceCase{"hcaptcha", config::CaptchaService::HCaptcha,
                    "https://js.hcaptcha.com/1/api.js?hl=en&amp;onload=captchaReady", "h-captcha",
                    "h-captcha-response", "https://api.hcaptcha.com/siteverify",
                    "remoteip=@IP@&response=tok&secret=s3cr%26t&sitekey=site%22key"},
        ServiceCase{"turnstile", config::CaptchaService::Turnstile,
                    "https://challenges.cloudflare.com/turnstile/v0/api.js?onload=captchaReady",
                    "cf-turnstile", "cf-turnstile-response",
                    "https://challenges.cloudflare.com/turnstile/v0/siteverify",
                    "remoteip=@IP@&response=tok&secret=s3cr%26t"}),
    [](const auto& info) { return std::string(info.param.name); });

// The challenge of a proof-of-work page, read back from the page.
std::string pageChallenge(const std::string& page) {
  const std::string attribute = "data-challenge=\"";
  const auto at = page.find(attribute);
  if (at == std::string::npos)
    return {};
  const auto from = at + attribute.size();
  return page.substr(from, page.find('"', from) - from);
}

// The proof of work asks nothing outside: its page loads no script from anywhere, carries a
// challenge for the client and the difficulty, and the solved answer passes once, for that
// client only.
TEST_F(CaptchaTest, ProofOfWorkPageAndAnswer) {
  auto captcha =
      make(shippedConfig(config::CaptchaService::Pow), [](const std::string&, const std::string&) {
        ADD_FAILURE() << "the proof of work asked a service";
        return base::Result<HttpReply>(base::fail("no"));
      });
  ASSERT_TRUE(captcha);
  wire::Request request;
  request.Host = "shop.example";
  request.Ua = "UA/1";
  wire::Response shown;
  captcha->showCaptcha(address("2001:db8::9"), request,
                       {{"accept", "text/html"}, {"accept_language", "de"}}, shown);
  ASSERT_EQ(shown.Action, wire::Response_Action::CAPTCHA);
  const std::string& page = shown.Captchapage;
  EXPECT_EQ(page.find("<script src="), std::string::npos);
  EXPECT_THAT(page, HasSubstr("data-bits=\"8\""));
  EXPECT_THAT(page, HasSubstr("new Worker("));
  EXPECT_THAT(page, HasSubstr("crypto.subtle"));
  // The test's German file predates the proof of work's texts: those come in English, the
  // rest of the page stays German.
  EXPECT_THAT(page, HasSubstr("<html lang=\"de\">"));
  EXPECT_THAT(page, HasSubstr(std::string(kPowWorkingMessage.other)));
  EXPECT_THAT(page, HasSubstr(std::string(kPowFailedMessage.other)));
  EXPECT_THAT(page, HasSubstr("id=\"captcha-failed\" class=\"failed\" role=\"alert\" hidden>"));
  const std::string challenge = pageChallenge(page);
  ASSERT_TRUE(challenge.starts_with("pow1.")) << page;
  const auto answer = testing_support::solvePow(challenge, 8);
  ASSERT_TRUE(answer);

  struct Try {
    const char* name;
    std::string ip;
    std::string ua;
    wire::Response_Action action;
  };
  for (const Try& t :
       {Try{"other_address", "2001:db8::10", "UA/1", wire::Response_Action::BADREQ},
        Try{"other_agent", "2001:db8::9", "UA/2", wire::Response_Action::BADREQ},
        Try{"the_client", "2001:db8::9", "UA/1", wire::Response_Action::CAPTCHA_PASS},
        Try{"replayed", "2001:db8::9", "UA/1", wire::Response_Action::BADREQ}}) {
    wire::Request check;
    check.Captcha = *answer;
    check.Ua = t.ua;
    wire::Response response;
    EXPECT_TRUE(captcha->checkCaptcha(address(t.ip), check, response)) << t.name;
    EXPECT_EQ(response.Action, t.action) << t.name;
  }
  EXPECT_TRUE(captcha->hasCaptchaPassed("2001:db8::9", seconds(60)));
  EXPECT_FALSE(captcha->hasCaptchaPassed("2001:db8::10", seconds(60)));
  EXPECT_TRUE(log_.find("pow answer refused: replayed"));

  // An answer of an outside service is not one of the daemon's own.
  wire::Request foreign;
  foreign.Captcha = "03AFcWeA-token";
  wire::Response refused;
  EXPECT_TRUE(captcha->checkCaptcha(address("2001:db8::11"), foreign, refused));
  EXPECT_EQ(refused.Action, wire::Response_Action::BADREQ);
  EXPECT_TRUE(log_.find("pow answer refused: malformed"));
}

// An outside service that keeps failing gives way to the proof of work: its pages, its
// answers (checked here), while answers for the service are not sent to it.
TEST_F(CaptchaTest, FailoverServesTheProofOfWork) {
  config::Config config = shippedConfig(config::CaptchaService::Turnstile);
  config.CaptchaFailover = config::CaptchaService::Pow;
  config.CaptchaFailoverCooldown = 3600;
  int posts = 0;
  auto captcha = make(config, [&](const std::string&, const std::string&) {
    ++posts;
    return base::Result<HttpReply>(base::fail("Post: Timeout was reached"));
  });
  ASSERT_TRUE(captcha);
  wire::Request outside;
  outside.Captcha = "0.turnstile-token";
  for (int i = 0; i < CaptchaFailover::kFailuresToSwitch; ++i) {
    EXPECT_EQ(captcha->serving(), config::CaptchaService::Turnstile);
    wire::Response response;
    EXPECT_TRUE(captcha->checkCaptcha(address("192.0.2.1"), outside, response));
    EXPECT_EQ(response.Action, wire::Response_Action::CAPTCHA_PASS);  // fails open
  }
  EXPECT_EQ(posts, CaptchaFailover::kFailuresToSwitch);
  EXPECT_EQ(captcha->serving(), config::CaptchaService::Pow);

  wire::Response held;
  held.Action = wire::Response_Action::PASS;
  EXPECT_FALSE(captcha->checkCaptcha(address("192.0.2.1"), outside, held));
  EXPECT_EQ(held.Action, wire::Response_Action::PASS);  // untouched: the caller shows the page
  EXPECT_EQ(posts, CaptchaFailover::kFailuresToSwitch);

  const auto page = captcha->genCaptchaPage("192.0.2.1", "shop.example", "", "en", "UA/1");
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->find("challenges.cloudflare.com"), std::string::npos);
  const auto answer = testing_support::solvePow(pageChallenge(*page), 8);
  ASSERT_TRUE(answer);
  wire::Request solved;
  solved.Captcha = *answer;
  solved.Ua = "UA/1";
  wire::Response passed;
  EXPECT_TRUE(captcha->checkCaptcha(address("192.0.2.1"), solved, passed));
  EXPECT_EQ(passed.Action, wire::Response_Action::CAPTCHA_PASS);
  EXPECT_TRUE(captcha->hasCaptchaPassed("192.0.2.1", seconds(60)));
}

// Without the failover, a proof-of-work answer is nothing the daemon accepts: it would let a
// client skip the outside service with a little arithmetic.
TEST_F(CaptchaTest, ProofOfWorkAnswersNeedTheProofOfWork) {
  int posts = 0;
  auto captcha = make(shippedConfig(config::CaptchaService::ReCaptcha), [&](const std::string&,
                                                                            const std::string&) {
    ++posts;
    return base::Result<HttpReply>(reply(200, R"({"success": false, "error-codes": ["bad"]})"));
  });
  ASSERT_TRUE(captcha);
  PowChallenges elsewhere("any key at all, thirty-two bytes", 1);
  const auto challenge = elsewhere.issue("192.0.2.1", "missing_agent", PowChallenges::Clock::now());
  ASSERT_TRUE(challenge);
  wire::Request request;
  request.Captcha = testing_support::solvePow(*challenge, 1).value_or("");
  wire::Response response;
  EXPECT_TRUE(captcha->checkCaptcha(address("192.0.2.1"), request, response));
  EXPECT_EQ(response.Action, wire::Response_Action::BADREQ);
  EXPECT_EQ(posts, 1);
  EXPECT_FALSE(captcha->hasCaptchaPassed("192.0.2.1", seconds(60)));
}

}  // namespace
}  // namespace webgate::challenge
