// What leaves the process in an event: URLs without their queries, no cookies, credentials,
// request bodies or challenge answers, while the local log keeps every line as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "../support/log_capture.h"
#include "report/scrub.h"
#include "report/sentry_hook.h"

namespace webgate::report {
namespace {

using base::Error;
using base::Level;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

struct TextCase {
  std::string name;
  std::string in;
  std::string out;

  friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
};

class ScrubUrlTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ScrubUrlTest, QueryFragmentAndUserInformationAreFiltered) {
  EXPECT_EQ(scrubUrl(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScrubUrlTest,
    ::testing::Values(TextCase{"QueryAndFragment",
                               "https://shop.example.test/cart?item=3&sid=abc#frag",
                               "https://shop.example.test/cart?[Filtered]#[Filtered]"},
                      TextCase{"NoQueryUnchanged", "https://shop.example.test/cart",
                               "https://shop.example.test/cart"},
                      TextCase{"EmptyQueryUnchanged", "https://shop.example.test/cart?",
                               "https://shop.example.test/cart?"},
                      TextCase{"QueryWithoutPath", "https://shop.example.test?sid=1",
                               "https://shop.example.test?[Filtered]"},
                      TextCase{"PathOnly", "/captcha/check?g-recaptcha-response=tok",
                               "/captcha/check?[Filtered]"},
                      TextCase{"UserAndPassword", "http://user:pw@shop.example.test:8080/p?q=1",
                               "http://[Filtered]@shop.example.test:8080/p?[Filtered]"},
                      TextCase{"AtInThePathIsNoUser", "https://shop.example.test/@team?q=1",
                               "https://shop.example.test/@team?[Filtered]"},
                      TextCase{"SchemeInTheQueryIsNoAuthority", "/next?to=http://a:b@c.test/",
                               "/next?[Filtered]"},
                      TextCase{"SchemeRelative", "//cdn.example.test/x.js?v=1",
                               "//cdn.example.test/x.js?[Filtered]"},
                      TextCase{"QuestionMarkInsideTheFragment",
                               "https://shop.example.test/#/route?token=x",
                               "https://shop.example.test/#[Filtered]"},
                      TextCase{"NotAUrl", "not a url at all", "not a url at all"}),
    [](const auto& info) { return info.param.name; });

class ScrubTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ScrubTextTest, UrlsAndHeaderValuesInTextAreFiltered) {
  EXPECT_EQ(scrubText(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScrubTextTest,
    ::testing::Values(
        TextCase{"QuotedUrlInAnErrorText",
                 R"(Post "https://verify.example.test/siteverify?secret=k&response=t": timeout)",
                 R"(Post "https://verify.example.test/siteverify?[Filtered]": timeout)"},
        TextCase{"EscapedQuoteInsideTheQueryStaysInside",
                 R"(parse "http://a.test/x?q=1\"tail": invalid URL escape)",
                 R"(parse "http://a.test/x?[Filtered]": invalid URL escape)"},
        TextCase{"TwoUrls", "from http://a.test/?x=1 to https://b.test/p?y=2 done",
                 "from http://a.test/?[Filtered] to https://b.test/p?[Filtered] done"},
        TextCase{"UpperCaseScheme", "see HTTPS://A.TEST/?SID=1", "see HTTPS://A.TEST/?[Filtered]"},
        TextCase{"UrlEndsAtAControlByte", std::string("\x0a\x1ahttp://a.test/?sid=1\x12\x04rest"),
                 std::string("\x0a\x1ahttp://a.test/?[Filtered]\x12\x04rest")},
        TextCase{"UrlWithoutQueryUnchanged", "GET http://a.test/path failed",
                 "GET http://a.test/path failed"},
        TextCase{"CookieLine", "Cookie: uid=abc; sid=def\r\nAccept: */*",
                 "Cookie: [Filtered]\r\nAccept: */*"},
        TextCase{"SetCookieLine", "set-cookie: s=1; Path=/", "set-cookie: [Filtered]"},
        TextCase{"AuthorizationLines",
                 "Authorization: Bearer t0k\nProxy-Authorization: Basic Zm9v\nHost: h",
                 "Authorization: [Filtered]\nProxy-Authorization: [Filtered]\nHost: h"},
        TextCase{"NameInsideAnotherValue", "Cookie: a=1; Authorization: b", "Cookie: [Filtered]"},
        TextCase{"OtherHeaderNamesKept", "X-Cookie-Policy: strict", "X-Cookie-Policy: strict"},
        TextCase{"EmptyValueUnchanged", "Cookie:", "Cookie:"},
        TextCase{"PlainTextUnchanged", "bad ip addr: 300.1.2.3", "bad ip addr: 300.1.2.3"}),
    [](const auto& info) { return info.param.name; });

struct ValueCase {
  std::string name;
  std::string key;
  json in;
  json out;

  friend void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }
};

class ScrubValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ScrubValueTest, ValueUnderItsKey) {
  json value = GetParam().in;
  scrubValue(GetParam().key, value);
  EXPECT_EQ(value, GetParam().out) << value.dump();
}

// A request frame as the daemon receives it: protobuf bytes with the URL, a Cookie header
// and the UID cookie.
const std::string kRawRequest = std::string("\x0a\x09") + "192.0.2.7" + "\x12\x21" +
                                "https://shop.example.test/?sid=42" + "\x1a\x06" + "Cookie" +
                                "\x22\x0b" + "uid=SECRET1";

INSTANTIATE_TEST_SUITE_P(
    Table, ScrubValueTest,
    ::testing::Values(
        ValueCase{"RawRequestData", "data", kRawRequest, "[Filtered]"},
        ValueCase{"PayloadOfAnyType", "Body", json{{"a", 1}}, "[Filtered]"},
        ValueCase{"LengthKept", "len", 120, 120},
        ValueCase{"UrlKeyWithScheme", "url", "https://shop.example.test/a?b=c",
                  "https://shop.example.test/a?[Filtered]"},
        ValueCase{"UrlKeyWithoutScheme", "url", "/a?b=c", "/a?[Filtered]"},
        ValueCase{"UrlKeyThatDoesNotParse", "url", "http://shop.example.test/%zz?b=c",
                  "http://shop.example.test/%zz?[Filtered]"},
        ValueCase{"NameEndingInUrl", "return_url", "/back?token=t", "/back?[Filtered]"},
        ValueCase{"RefererHeaderName", "Referer", "https://r.test/?q=s",
                  "https://r.test/?[Filtered]"},
        ValueCase{"UidCookieValue", "uid", "0123456789abcdef", "[Filtered]"},
        ValueCase{"CaptchaAnswer", "captcha", "03AGdBq24", "[Filtered]"},
        ValueCase{"SplashAnswer", "challenge", "1234567", "[Filtered]"},
        ValueCase{"CookieHeaderName", "Set-Cookie", "s=1", "[Filtered]"},
        ValueCase{"ProxyAuthorizationWithUnderscore", "proxy_authorization", "Basic x",
                  "[Filtered]"},
        ValueCase{"AddressKept", "ip", "192.0.2.1", "192.0.2.1"},
        ValueCase{"PathKept", "process_path", "/usr/sbin/nginx", "/usr/sbin/nginx"},
        ValueCase{"UrlInsideOtherText", "error", R"(Post "http://v.test/?secret=k": timeout)",
                  R"(Post "http://v.test/?[Filtered]": timeout)"},
        ValueCase{
            "HeadersAsJsonText", "headers",
            R"({"Cookie":"a=1","Accept":"*/*","Referer":"https://r.test/?q=s"})",
            R"({"Accept":"*/*","Cookie":"[Filtered]","Referer":"https://r.test/?[Filtered]"})"},
        ValueCase{"HeadersAsObject", "headers", json{{"Authorization", "Bearer t"}, {"Host", "h"}},
                  json{{"Authorization", "[Filtered]"}, {"Host", "h"}}},
        ValueCase{
            "HeadersAsPairs", "headers",
            json::array({json::array({"Authorization", "Bearer t"}), json::array({"Host", "h"})}),
            json::array({json::array({"Authorization", "[Filtered]"}),
                         json::array({"Host", "h"})})},
        ValueCase{"HeadersAsNameValueObjects", "headers",
                  json::array({json{{"name", "Set-Cookie"}, {"value", "s=1"}}}),
                  json::array({json{{"name", "Set-Cookie"}, {"value", "[Filtered]"}}})},
        ValueCase{"HeadersAsLines", "headers", "Cookie: a=1\nHost: h",
                  "Cookie: [Filtered]\nHost: h"},
        ValueCase{"NestedObjectsAndLists", "context",
                  json{{"request", "GET /?a=1"},
                       {"links", json::array({"http://a.test/?x=1", "plain"})},
                       {"count", 2}},
                  json{{"request", "[Filtered]"},
                       {"links", json::array({"http://a.test/?[Filtered]", "plain"})},
                       {"count", 2}}},
        ValueCase{"NullStaysNull", "data", nullptr, nullptr}),
    [](const auto& info) { return info.param.name; });

TEST(ScrubRequestTest, RecordKeepsItsShapeButNoSecrets) {
  Request request{.url = "https://shop.example.test/cart?sid=1",
                  .method = "POST",
                  .data = "card=4111",
                  .queryString = "sid=1",
                  .cookies = "uid=SECRET",
                  .headers = {{"Cookie", "uid=SECRET"},
                              {"authorization", "Bearer SECRET"},
                              {"Proxy-Authorization", "Basic SECRET"},
                              {"Set-Cookie", "s=SECRET"},
                              {"Referer", "https://r.test/?token=SECRET"},
                              {"Accept", "*/*"}},
                  .env = {{"HTTP_COOKIE", "uid=SECRET"},
                          {"QUERY_STRING", "sid=1"},
                          {"REQUEST_URI", "/cart?sid=1"},
                          {"REMOTE_ADDR", "192.0.2.7"}}};
  scrubRequest(request);
  EXPECT_EQ(request, (Request{.url = "https://shop.example.test/cart?[Filtered]",
                              .method = "POST",
                              .data = "[Filtered]",
                              .queryString = "[Filtered]",
                              .cookies = "[Filtered]",
                              .headers = {{"Cookie", "[Filtered]"},
                                          {"authorization", "[Filtered]"},
                                          {"Proxy-Authorization", "[Filtered]"},
                                          {"Set-Cookie", "[Filtered]"},
                                          {"Referer", "https://r.test/?[Filtered]"},
                                          {"Accept", "*/*"}},
                              .env = {{"HTTP_COOKIE", "[Filtered]"},
                                      {"QUERY_STRING", "[Filtered]"},
                                      {"REQUEST_URI", "/cart?[Filtered]"},
                                      {"REMOTE_ADDR", "192.0.2.7"}}}));

  Request empty;
  scrubRequest(empty);
  EXPECT_EQ(empty, Request{}) << "nothing is invented where nothing was";
}

class RecordingTransport : public Transport {
 public:
  base::Status sendEvent(const Event& event) override {
    std::lock_guard lock(mutex);
    envelopes.push_back(eventEnvelope(event, Clock::now()));
    events.push_back(event);
    return {};
  }
  bool flush(std::chrono::milliseconds) override { return true; }

  std::mutex mutex;
  std::vector<Event> events;
  std::vector<std::string> envelopes;
};

// The log entries of the daemon that carry request data, in the shapes it logs them, through
// the hook and the client: no secret may reach the transport, while what a report needs
// (message, lengths, process facts) stays.
class ScrubHookTest : public ::testing::Test {
 protected:
  ScrubHookTest() {
    auto t = std::make_unique<RecordingTransport>();
    transport_ = t.get();
    SentryHookConfiguration config = SentryHookConfiguration::defaults();
    config.IncludeErrorBreadcrumb = true;
    hook_ = *NewSentryHook(std::make_shared<Client>(ClientOptions{}, std::move(t)),
                           std::make_shared<Scope>(), config);
  }

  void log(Level level, std::string message, base::Fields fields) {
    hook_->Fire(base::Entry{Clock::now(), level, std::move(message), std::move(fields)});
  }

  const Event& lastEvent() const { return transport_->events.back(); }
  void expectNoSecretLeft() const {
    for (const std::string& envelope : transport_->envelopes)
      EXPECT_THAT(envelope, Not(HasSubstr("SECRET"))) << envelope;
  }

  RecordingTransport* transport_ = nullptr;
  std::shared_ptr<SentryHook> hook_;
};

TEST_F(ScrubHookTest, UndecodableRequestFrameLosesItsBytes) {
  const std::string body = kRawRequest + "&token=SECRET";
  log(Level::Error, "parse request: proto: illegal wireType 7",
      {{"error", Error("proto: illegal wireType 7")},
       {"data", body},
       {"len", body.size()},
       {"process_name", "nginx"},
       {"process_path", "/usr/sbin/nginx"}});
  ASSERT_EQ(transport_->events.size(), 1u);
  const Event& e = lastEvent();
  EXPECT_EQ(e.message, "parse request: proto: illegal wireType 7");
  EXPECT_EQ(e.extra.at("data"), "[Filtered]");
  EXPECT_EQ(e.extra.at("len"), body.size());
  EXPECT_EQ(e.extra.at("process_name"), "nginx");
  EXPECT_EQ(e.extra.at("process_path"), "/usr/sbin/nginx");
  expectNoSecretLeft();
}

TEST_F(ScrubHookTest, BadUrlKeepsPathButLosesQuery) {
  log(Level::Error, "bad url",
      {{"ip", "192.0.2.7"}, {"url", "https://shop.example.test/a%zz?token=SECRET"}});
  ASSERT_EQ(transport_->events.size(), 1u);
  EXPECT_EQ(lastEvent().extra.at("url"), "https://shop.example.test/a%zz?[Filtered]");
  EXPECT_EQ(lastEvent().extra.at("ip"), "192.0.2.7");
  expectNoSecretLeft();
}

TEST_F(ScrubHookTest, ChallengeFieldsLoseTheirValues) {
  log(Level::Error, "splash generation failed: template: no such page", {{"uid", "SECRET-uid"}});
  log(Level::Error,
      R"(captcha check failed: Post "https://verify.example.test/siteverify?secret=SECRET": timeout)",
      {{"ip", "192.0.2.7"},
       {"captcha", "SECRET-token"},
       {"error",
        Error(R"(Post "https://verify.example.test/siteverify?secret=SECRET": timeout)")}});
  ASSERT_EQ(transport_->events.size(), 2u);
  EXPECT_EQ(transport_->events[0].extra.at("uid"), "[Filtered]");
  const Event& e = transport_->events[1];
  EXPECT_EQ(e.extra.at("captcha"), "[Filtered]");
  EXPECT_EQ(
      e.message,
      R"(captcha check failed: Post "https://verify.example.test/siteverify?[Filtered]": timeout)");
  ASSERT_EQ(e.exceptions.size(), 1u);
  EXPECT_EQ(e.exceptions[0].value,
            R"(Post "https://verify.example.test/siteverify?[Filtered]": timeout)");
  // The error breadcrumb of the same entry carries the same text.
  ASSERT_FALSE(e.breadcrumbs.empty());
  EXPECT_THAT(e.breadcrumbs.back().message, HasSubstr("?[Filtered]"));
  expectNoSecretLeft();
}

TEST_F(ScrubHookTest, BreadcrumbsScopeTagsAndRequestRecordAreScrubbedToo) {
  hook_->scope()->setTag("server_ip", R"(Get "https://ip.example.test/?key=SECRET": refused)");
  hook_->scope()->setExtra("last_request", json{{"headers", {{"Cookie", "uid=SECRET"}}}});
  log(Level::Info, "redirecting to https://shop.example.test/?session=SECRET", {});
  log(Level::Error, "request failed",
      {httpRequestField(
           Request{.url = "https://shop.example.test/p?sid=SECRET",
                   .method = "GET",
                   .data = "SECRET",
                   .queryString = "sid=SECRET",
                   .cookies = "uid=SECRET",
                   .headers = {{"Cookie", "uid=SECRET"}, {"Host", "shop.example.test"}},
                   .env = {}}),
       tagsField({{"referer", "https://r.test/?q=SECRET"}}),
       fingerprintField({"request failed", "https://shop.example.test/?sid=SECRET"})});
  ASSERT_EQ(transport_->events.size(), 1u);
  const Event& e = lastEvent();
  ASSERT_EQ(e.breadcrumbs.size(), 1u);
  EXPECT_EQ(e.breadcrumbs[0].message, "redirecting to https://shop.example.test/?[Filtered]");
  ASSERT_TRUE(e.request.has_value());
  EXPECT_EQ(e.request->url, "https://shop.example.test/p?[Filtered]");
  EXPECT_EQ(e.request->headers.at("Host"), "shop.example.test");
  EXPECT_EQ(e.tags.at("referer"), "https://r.test/?[Filtered]");
  EXPECT_EQ(e.extra.at("last_request"), (json{{"headers", {{"Cookie", "[Filtered]"}}}}));
  expectNoSecretLeft();
  // The hook's own scope is not changed: only what leaves is scrubbed.
  EXPECT_THAT(hook_->scope()->breadcrumbs().front().message, HasSubstr("session=SECRET"));
}

TEST_F(ScrubHookTest, LocalLogLineKeepsWhatTheReportLoses) {
  testing_support::LogCapture log;
  base::Logger::instance().clearHooks();
  base::Logger::instance().addHook(hook_);
  base::logError("bad url", {{"url", "https://shop.example.test/?token=SECRET"}});
  base::Logger::instance().clearHooks();
  EXPECT_THAT(log.text(), HasSubstr("url=\"https://shop.example.test/?token=SECRET\""));
  ASSERT_EQ(transport_->events.size(), 1u);
  expectNoSecretLeft();
}

}  // namespace
}  // namespace webgate::report
