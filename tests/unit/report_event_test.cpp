// Sentry event data: event IDs, the DSN, the event's JSON and its envelope, and how a scope
// joins an event.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "report/client.h"
#include "report/dsn.h"
#include "report/event.h"
#include "report/scope.h"
#include "report/uuid.h"

namespace webgate::report {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

struct UuidCase {
  std::string name;
  std::string text;
  std::optional<std::string> want;

  friend void PrintTo(const UuidCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }
};

class ParseUuidTest : public ::testing::TestWithParam<UuidCase> {};

TEST_P(ParseUuidTest, AcceptsTheThreeFormsOnly) {
  const UuidCase& c = GetParam();
  const auto id = parseUUID(c.text);
  ASSERT_EQ(id.has_value(), c.want.has_value());
  if (id) {
    EXPECT_EQ(noDashString(*id), *c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseUuidTest,
    ::testing::Values(
        UuidCase{"Plain32", "0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
        UuidCase{"Plain32Upper", "0123456789ABCDEF0123456789ABCDEF",
                 "0123456789abcdef0123456789abcdef"},
        UuidCase{"Dashed36", "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                 "6ba7b8109dad11d180b400c04fd430c8"},
        UuidCase{"UrnLower", "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                 "6ba7b8109dad11d180b400c04fd430c8"},
        UuidCase{"UrnMixedCase", "URN:Uuid:6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
                 "6ba7b8109dad11d180b400c04fd430c8"},
        UuidCase{"LeadingZeros", "00000000-0000-0001-0000-000000000000",
                 "00000000000000010000000000000000"},
        UuidCase{"DashOutOfPlace", "6ba7b81-09dad-11d1-80b4-00c04fd430c8", std::nullopt},
        UuidCase{"DashReplacedByDigit", "6ba7b810-9dad-11d1080b4-00c04fd430c8", std::nullopt},
        UuidCase{"NonHexIn32", "0123456789abcdef0123456789abcdeg", std::nullopt},
        UuidCase{"NonHexIn36", "6ba7b810-9dad-11d1-80b4-00c04fd430cz", std::nullopt},
        UuidCase{"SignInPair", "+123456789abcdef0123456789abcdef", std::nullopt},
        UuidCase{"WrongPrefix", "urn:uid::6ba7b810-9dad-11d1-80b4-00c04fd430c8", std::nullopt},
        UuidCase{"Braced38", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", std::nullopt},
        UuidCase{"Length31", "0123456789abcdef0123456789abcde", std::nullopt},
        UuidCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return info.param.name; });

struct DsnCase {
  std::string name;
  std::string text;
  std::string url;   // empty: invalid
  std::string auth;  // the header after "sentry_client=c, "

  friend void PrintTo(const DsnCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }
};

class DsnTest : public ::testing::TestWithParam<DsnCase> {};

TEST_P(DsnTest, ParsesEndpointAndKeys) {
  const DsnCase& c = GetParam();
  const auto dsn = Dsn::parse(c.text);
  if (c.url.empty()) {
    ASSERT_FALSE(dsn.has_value());
    EXPECT_THAT(dsn.error().text(), ::testing::StartsWith("invalid DSN: "));
    // The key must never reach an error text, which is logged.
    EXPECT_THAT(dsn.error().text(), Not(HasSubstr("pubkey")));
    EXPECT_THAT(dsn.error().text(), Not(HasSubstr("s3cret")));
    return;
  }
  ASSERT_TRUE(dsn.has_value()) << dsn.error().text();
  EXPECT_EQ(dsn->envelopeUrl(), c.url);
  EXPECT_EQ(dsn->authHeader("c"), "Sentry sentry_version=7, sentry_client=c, " + c.auth);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DsnTest,
    ::testing::Values(DsnCase{"Plain", "https://pubkey@o1.ingest.example.test/42",
                              "https://o1.ingest.example.test/api/42/envelope/",
                              "sentry_key=pubkey"},
                      DsnCase{"SecretPortAndPath", "http://pubkey:s3cret@127.0.0.1:9000/sentry/7",
                              "http://127.0.0.1:9000/sentry/api/7/envelope/",
                              "sentry_key=pubkey, sentry_secret=s3cret"},
                      DsnCase{"TrailingSlash", "https://pubkey@example.test/42/",
                              "https://example.test/api/42/envelope/", "sentry_key=pubkey"},
                      DsnCase{"Ipv6Host", "http://pubkey@[::1]:8080/3",
                              "http://[::1]:8080/api/3/envelope/", "sentry_key=pubkey"},
                      DsnCase{"Empty", "", "", ""},
                      DsnCase{"NoScheme", "pubkey@example.test/42", "", ""},
                      DsnCase{"OtherScheme", "ftp://pubkey:s3cret@example.test/42", "", ""},
                      DsnCase{"NoKey", "https://example.test/42", "", ""},
                      DsnCase{"NoProject", "https://pubkey:s3cret@example.test/", "", ""},
                      DsnCase{"NoPath", "https://pubkey:s3cret@example.test", "", ""},
                      DsnCase{"Query", "https://pubkey:s3cret@example.test/42?x=1", "", ""},
                      DsnCase{"Garbage", "https://pubkey:s3cret@exa mple.test/42", "", ""}),
    [](const auto& info) { return info.param.name; });

Clock::time_point at(std::int64_t micros) {
  return Clock::time_point(std::chrono::microseconds(micros));
}

TEST(EventJsonTest, LaysOutEveryPartAsTheProtocolNamesIt) {
  Event e;
  e.eventId = "6ba7b8109dad11d180b400c04fd430c8";
  e.timestamp = at(1700000000123456);
  e.level = "error";
  e.logger = "daemon";
  e.platform = "c";
  e.message = "bad ip addr";
  e.serverName = "edge-1";
  e.release = "6.2.2-1";
  e.sdkName = "webgated.report";
  e.sdkVersion = "6.2.2-1";
  e.tags = {{"name", "webgated"}};
  e.extra = {{"ip", "x"}, {"count", 2}};
  e.fingerprint = {"a"};
  e.user = User{.id = "N/A", .email = {}, .ipAddress = {}, .username = {}, .name = {}};
  e.request = Request{.url = "https://h/p",
                      .method = "GET",
                      .data = {},
                      .queryString = "q",
                      .cookies = {},
                      .headers = {{"Accept", "*/*"}},
                      .env = {}};
  e.breadcrumbs = {Breadcrumb{.type = "default",
                              .category = {},
                              .message = "earlier",
                              .level = "info",
                              .timestamp = at(1700000000000000)}};
  Frame frame{.function = "main",
              .package = "/usr/sbin/webgated",
              .filename = "main.cpp",
              .absPath = "/src/main.cpp",
              .lineno = 12,
              .instructionAddr = 0x401000,
              .inApp = true};
  e.exceptions = {
      Exception{.type = "errors.errorString", .value = "inner", .stacktrace = {}},
      Exception{
          .type = "fmt.wrapError", .value = "outer: inner", .stacktrace = Stacktrace{{frame}}}};
  e.threads = {
      Thread{.id = 77, .current = true, .crashed = false, .stacktrace = Stacktrace{{frame}}}};

  const json frameJson = {{"function", "main"},     {"package", "/usr/sbin/webgated"},
                          {"filename", "main.cpp"}, {"abs_path", "/src/main.cpp"},
                          {"lineno", 12},           {"instruction_addr", "0x401000"},
                          {"in_app", true}};
  const json want = {{"event_id", "6ba7b8109dad11d180b400c04fd430c8"},
                     {"timestamp", "2023-11-14T22:13:20.123456Z"},
                     {"level", "error"},
                     {"logger", "daemon"},
                     {"platform", "c"},
                     {"message", "bad ip addr"},
                     {"server_name", "edge-1"},
                     {"release", "6.2.2-1"},
                     {"sdk", {{"name", "webgated.report"}, {"version", "6.2.2-1"}}},
                     {"tags", {{"name", "webgated"}}},
                     {"extra", {{"ip", "x"}, {"count", 2}}},
                     {"fingerprint", {"a"}},
                     {"user", {{"id", "N/A"}}},
                     {"request",
                      {{"url", "https://h/p"},
                       {"method", "GET"},
                       {"query_string", "q"},
                       {"headers", {{"Accept", "*/*"}}}}},
                     {"breadcrumbs",
                      {{"values",
                        {{{"type", "default"},
                          {"message", "earlier"},
                          {"level", "info"},
                          {"timestamp", "2023-11-14T22:13:20.000000Z"}}}}}},
                     {"exception",
                      {{"values",
                        {{{"type", "errors.errorString"}, {"value", "inner"}},
                         {{"type", "fmt.wrapError"},
                          {"value", "outer: inner"},
                          {"stacktrace", {{"frames", {frameJson}}}}}}}}},
                     {"threads",
                      {{"values",
                        {{{"id", 77},
                          {"current", true},
                          {"crashed", false},
                          {"stacktrace", {{"frames", {frameJson}}}}}}}}}};
  EXPECT_EQ(toJson(e), want) << toJson(e).dump(2);
}

TEST(EventJsonTest, LeavesEmptyPartsOut) {
  Event e;
  e.eventId = "0123456789abcdef0123456789abcdef";
  e.timestamp = at(0);
  EXPECT_EQ(toJson(e), json({{"event_id", "0123456789abcdef0123456789abcdef"},
                             {"timestamp", "1970-01-01T00:00:00.000000Z"}}));
}

TEST(EventJsonTest, TextThatIsNotUtf8StillSerialises) {
  Event e;
  e.eventId = "0123456789abcdef0123456789abcdef";
  e.message = std::string("agent \xff\xfe end");
  e.extra = {{"ua", std::string("\xc3")}};
  std::string text;
  ASSERT_NO_THROW(text = dumpJson(toJson(e)));
  const json back = json::parse(text);
  EXPECT_EQ(back["message"], "agent \xEF\xBF\xBD\xEF\xBF\xBD end");
  EXPECT_EQ(back["extra"]["ua"], "\xEF\xBF\xBD");
}

TEST(EnvelopeTest, HeaderItemAndPayloadLines) {
  Event e;
  e.eventId = "0123456789abcdef0123456789abcdef";
  e.timestamp = at(1000000);
  e.message = "line one\nline two";
  const std::string envelope = eventEnvelope(e, at(2000000));
  ASSERT_EQ(envelope.back(), '\n');
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = envelope.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(envelope.substr(start, nl - start));
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(json::parse(lines[0]), json({{"event_id", "0123456789abcdef0123456789abcdef"},
                                         {"sent_at", "1970-01-01T00:00:02.000000Z"}}));
  const json item = json::parse(lines[1]);
  EXPECT_EQ(item["type"], "event");
  EXPECT_EQ(item["length"], lines[2].size());
  EXPECT_EQ(json::parse(lines[2])["message"], "line one\nline two");
}

TEST(NewEventIdTest, IsAVersionFourUuidWithoutDashes) {
  const std::string a = newEventId();
  const std::string b = newEventId();
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    ASSERT_EQ(id.size(), 32u);
    EXPECT_TRUE(parseUUID(id).has_value());
    EXPECT_EQ(id, noDashString(*parseUUID(id)));  // lower case already
    EXPECT_EQ(id[12], '4');
    EXPECT_THAT(std::string("89ab"), HasSubstr(std::string(1, id[16])));
  }
}

TEST(ScopeTest, CloneIsIndependentAndEventValuesWin) {
  Scope scope;
  scope.setTag("name", "webgated");
  scope.setTag("shared", "from scope");
  scope.setExtra("k", "scope");
  scope.setUser(User{.id = "N/A", .email = {}, .ipAddress = {}, .username = {}, .name = {}});
  scope.addBreadcrumb(
      Breadcrumb{
          .type = "default", .category = {}, .message = "one", .level = "info", .timestamp = at(1)},
      30);
  auto clone = scope.clone();
  clone->addBreadcrumb(Breadcrumb{.type = "error",
                                  .category = {},
                                  .message = "only in clone",
                                  .level = "error",
                                  .timestamp = at(2)},
                       30);
  EXPECT_EQ(scope.breadcrumbs().size(), 1u);
  EXPECT_EQ(clone->breadcrumbs().size(), 2u);

  Event event;
  event.tags = {{"shared", "from event"}};
  event.extra = {{"k", "event"}};
  clone->applyToEvent(event, 30);
  EXPECT_EQ(event.tags,
            (std::map<std::string, std::string>{{"name", "webgated"}, {"shared", "from event"}}));
  EXPECT_EQ(event.extra.at("k"), "event");
  ASSERT_TRUE(event.user.has_value());
  EXPECT_EQ(event.user->id, "N/A");
  ASSERT_EQ(event.breadcrumbs.size(), 2u);
  EXPECT_EQ(event.breadcrumbs[1].message, "only in clone");

  Event small;
  clone->applyToEvent(small, 1);
  ASSERT_EQ(small.breadcrumbs.size(), 1u);
  EXPECT_EQ(small.breadcrumbs[0].message, "only in clone");
}

class FailingTransport : public Transport {
 public:
  base::Status sendEvent(const Event& event) override {
    seen = event;
    return base::fail("down");
  }
  bool flush(std::chrono::milliseconds) override { return false; }
  Event seen;
};

TEST(ClientTest, FillsDefaultsAndReportsTheTransportError) {
  auto transport = std::make_unique<FailingTransport>();
  FailingTransport* t = transport.get();
  ClientOptions options;
  options.release = "6.2.2-1";
  options.environment = "production";
  Client client(options, std::move(transport));
  EXPECT_FALSE(client.options().serverName.empty());  // the host name
  EXPECT_EQ(client.maxBreadcrumbs(), kDefaultMaxBreadcrumbs);

  const auto result = client.captureEvent(Event{}, nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "down");
  EXPECT_EQ(t->seen.eventId.size(), 32u);
  EXPECT_NE(t->seen.timestamp, Clock::time_point{});
  EXPECT_EQ(t->seen.level, "error");
  EXPECT_EQ(t->seen.platform, "c");
  EXPECT_EQ(t->seen.release, "6.2.2-1");
  EXPECT_EQ(t->seen.environment, "production");
  EXPECT_EQ(t->seen.sdkName, "webgated.report");
  EXPECT_EQ(t->seen.serverName, client.options().serverName);
  EXPECT_FALSE(client.flush(std::chrono::milliseconds(150)));
}

TEST(ClientTest, CreateRefusesABadDsnWithoutShowingIt) {
  ClientOptions options;
  options.dsn = "gopher://pubkey:s3cret@example.test/1";
  const auto client = Client::create(options);
  ASSERT_FALSE(client.has_value());
  EXPECT_THAT(client.error().text(), Not(HasSubstr("s3cret")));
  EXPECT_THAT(client.error().text(), Not(HasSubstr("pubkey")));

  options.dsn = "https://pubkey@example.test/1";
  EXPECT_TRUE(Client::create(options).has_value());
}

}  // namespace
}  // namespace webgate::report
