// The error-report hook: which entries become events and breadcrumbs, how fields become the
// event's attributes and extra data, the exception chain and the stack traces.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "report/sentry_hook.h"
#include "report/stacktrace.h"
#include "report/uuid.h"

namespace webgate::report {
namespace {

using base::Entry;
using base::Error;
using base::Field;
using base::Fields;
using base::Level;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class RecordingTransport : public Transport {
 public:
  base::Status sendEvent(const Event& event) override {
    std::lock_guard lock(mutex);
    events.push_back(event);
    return {};
  }
  bool flush(std::chrono::milliseconds timeout) override {
    flushTimeout = timeout;
    return true;
  }

  std::mutex mutex;
  std::vector<Event> events;
  std::optional<std::chrono::milliseconds> flushTimeout;
};

struct Rig {
  explicit Rig(SentryHookConfiguration config = SentryHookConfiguration::defaults(),
               ClientOptions options = {}) {
    auto t = std::make_unique<RecordingTransport>();
    transport = t.get();
    options.release = "9.9.9-test";
    options.serverName = "test-host";
    client = std::make_shared<Client>(options, std::move(t));
    hook = *NewSentryHook(client, scope, std::move(config));
  }

  void log(Level level, std::string message, Fields fields = {}) {
    hook->Fire(Entry{clock, level, std::move(message), std::move(fields)});
    clock += std::chrono::seconds(1);
  }
  const std::vector<Event>& events() const { return transport->events; }
  std::vector<std::string> breadcrumbMessages() const {
    std::vector<std::string> out;
    for (const Breadcrumb& b : scope->breadcrumbs())
      out.push_back(b.message);
    return out;
  }

  Clock::time_point clock = Clock::time_point(std::chrono::seconds(1700000000));
  RecordingTransport* transport = nullptr;
  std::shared_ptr<Client> client;
  std::shared_ptr<Scope> scope = std::make_shared<Scope>();
  std::shared_ptr<SentryHook> hook;
};

TEST(SentryHookTest, NewSentryHookNeedsAClientAndFillsDefaults) {
  auto none = NewSentryHook(nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "no client provided");

  auto client = std::make_shared<Client>(ClientOptions{}, std::make_unique<RecordingTransport>());
  auto hook = NewSentryHook(client);
  ASSERT_TRUE(hook.has_value());
  EXPECT_TRUE((*hook)->Enabled());
  ASSERT_NE((*hook)->scope(), nullptr);
  const SentryHookConfiguration config = (*hook)->Configuration();
  EXPECT_THAT(config.Levels, ElementsAre(Level::Panic, Level::Fatal, Level::Error, Level::Warning,
                                         Level::Info, Level::Debug, Level::Trace));
  EXPECT_EQ(config.ReportLevels, Level::Error);
  EXPECT_EQ(config.BreadcrumbLevels, Level::Info);
  EXPECT_FALSE(config.IncludeErrorBreadcrumb);
  EXPECT_FALSE(config.StacktraceEnable);
  EXPECT_EQ(config.StacktraceLevel, Level::Error);
  for (Level level : config.Levels)
    EXPECT_TRUE((*hook)->admits(level));
}

TEST(SentryHookTest, AdmitsOnlyTheConfiguredLevels) {
  SentryHookConfiguration config = SentryHookConfiguration::defaults();
  config.Levels = {Level::Error, Level::Fatal};
  Rig rig(config);
  EXPECT_TRUE(rig.hook->admits(Level::Error));
  EXPECT_TRUE(rig.hook->admits(Level::Fatal));
  EXPECT_FALSE(rig.hook->admits(Level::Warning));
  EXPECT_FALSE(rig.hook->admits(Level::Panic));
}

struct DecisionCase {
  std::string name;
  Level level;
  Fields fields;
  bool sent;
  bool breadcrumb;

  friend void PrintTo(const DecisionCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }
};

class SentryHookDecisionTest : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(SentryHookDecisionTest, EventAndBreadcrumbFollowLevelsAndOverrides) {
  const DecisionCase& c = GetParam();
  Rig rig;
  rig.log(c.level, "the entry", c.fields);
  EXPECT_EQ(rig.events().size(), c.sent ? 1u : 0u);
  EXPECT_EQ(rig.scope->breadcrumbs().size(), c.breadcrumb ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SentryHookDecisionTest,
    ::testing::Values(
        DecisionCase{"PanicSentAndKept", Level::Panic, {}, true, true},
        DecisionCase{"ErrorSentAndKept", Level::Error, {}, true, true},
        DecisionCase{"WarningOnlyKept", Level::Warning, {}, false, true},
        DecisionCase{"InfoOnlyKept", Level::Info, {}, false, true},
        DecisionCase{"DebugNeither", Level::Debug, {}, false, false},
        DecisionCase{"TraceNeither", Level::Trace, {}, false, false},
        DecisionCase{"InfoWithSentryTrueSent", Level::Info, {{"sentry", true}}, true, true},
        DecisionCase{"ErrorWithSentryFalseNotSent", Level::Error, {{"sentry", false}}, false, true},
        DecisionCase{
            "ErrorWithBreadcrumbFalse", Level::Error, {{"breadcrumb", false}}, true, false},
        DecisionCase{"DebugWithBreadcrumbTrue", Level::Debug, {{"breadcrumb", true}}, false, true},
        DecisionCase{"SentryAsTextIgnored", Level::Info, {{"sentry", "true"}}, false, true},
        DecisionCase{"SentryAsNumberIgnored", Level::Error, {{"sentry", 0}}, true, true},
        DecisionCase{"LastOfTwoSentryFieldsWins",
                     Level::Info,
                     {{"sentry", false}, {"sentry", true}},
                     true,
                     true}),
    [](const auto& info) { return info.param.name; });

TEST(SentryHookTest, LevelNamesFollowTheSentryTable) {
  Rig rig;
  const std::vector<std::pair<Level, std::string>> table = {
      {Level::Panic, "fatal"},     {Level::Fatal, "fatal"}, {Level::Error, "error"},
      {Level::Warning, "warning"}, {Level::Info, "info"},   {Level::Debug, "debug"},
      {Level::Trace, "debug"}};
  for (const auto& [level, name] : table) {
    rig.log(level, "x", {{"sentry", true}, {"breadcrumb", true}});
    ASSERT_FALSE(rig.events().empty());
    EXPECT_EQ(rig.events().back().level, name) << base::levelName(level);
    EXPECT_EQ(rig.scope->breadcrumbs().back().level, name) << base::levelName(level);
  }
}

TEST(SentryHookTest, DisabledHookSendsAndKeepsNothingUntilEnabledAgain) {
  Rig rig;
  rig.hook->SetEnabled(false);
  rig.log(Level::Error, "lost", {{"sentry", true}, {"breadcrumb", true}});
  EXPECT_THAT(rig.events(), IsEmpty());
  EXPECT_THAT(rig.scope->breadcrumbs(), IsEmpty());

  rig.hook->SetEnabled(true);
  rig.log(Level::Error, "seen");
  ASSERT_EQ(rig.events().size(), 1u);
  EXPECT_EQ(rig.events()[0].message, "seen");
}

TEST(SentryHookTest, FlushWaitsAtMost150Milliseconds) {
  Rig rig;
  EXPECT_TRUE(rig.hook->Flush());
  EXPECT_EQ(rig.transport->flushTimeout, std::chrono::milliseconds(150));
}

TEST(SentryHookTest, SettersMoveTheThresholds) {
  Rig rig;
  rig.hook->SetReportLevels(Level::Warning);
  rig.hook->SetBreadcrumbLevels(Level::Error);
  rig.log(Level::Warning, "now an event");
  rig.log(Level::Info, "now nothing");
  ASSERT_EQ(rig.events().size(), 1u);
  EXPECT_EQ(rig.events()[0].message, "now an event");
  EXPECT_THAT(rig.scope->breadcrumbs(), IsEmpty());
}

TEST(SentryHookTest, EventCarriesEarlierBreadcrumbsAndTheErrorCrumbButNotItsOwn) {
  SentryHookConfiguration config = SentryHookConfiguration::defaults();
  config.IncludeErrorBreadcrumb = true;
  Rig rig(config);
  rig.scope->setTag("name", "webgated");
  rig.log(Level::Info, "first info");
  rig.log(Level::Warning, "a warning");
  rig.log(Level::Error, "bad ip addr", {{"error", Error("no such address")}});

  ASSERT_EQ(rig.events().size(), 1u);
  const Event& event = rig.events()[0];
  std::vector<std::string> sent;
  for (const Breadcrumb& b : event.breadcrumbs)
    sent.push_back(b.type + ":" + b.message);
  EXPECT_THAT(sent,
              ElementsAre("default:first info", "default:a warning", "error:no such address"));
  EXPECT_EQ(event.tags.at("name"), "webgated");
  EXPECT_EQ(event.timestamp, Clock::time_point(std::chrono::seconds(1700000002)));
  EXPECT_EQ(event.release, "9.9.9-test");
  EXPECT_EQ(event.serverName, "test-host");
  EXPECT_EQ(event.eventId.size(), 32u);

  // Afterwards the hook's own scope holds the error crumb, then the entry's own.
  EXPECT_THAT(rig.breadcrumbMessages(),
              ElementsAre("first info", "a warning", "no such address", "bad ip addr"));
  const auto crumbs = rig.scope->breadcrumbs();
  EXPECT_EQ(crumbs[2].level, "error");
  EXPECT_EQ(crumbs[2].type, "error");
  EXPECT_EQ(crumbs[3].level, "error");
  EXPECT_EQ(crumbs[3].type, "default");
}

TEST(SentryHookTest, NoErrorCrumbWithoutIncludeErrorBreadcrumb) {
  Rig rig;
  rig.log(Level::Error, "failed", {{"error", Error("cause")}});
  ASSERT_EQ(rig.events().size(), 1u);
  EXPECT_THAT(rig.events()[0].breadcrumbs, IsEmpty());
  EXPECT_THAT(rig.breadcrumbMessages(), ElementsAre("failed"));
}

TEST(SentryHookTest, ScopeKeepsTheLatestThirtyBreadcrumbs) {
  Rig rig;
  for (int i = 1; i <= 31; ++i)
    rig.log(Level::Info, "entry " + std::to_string(i));
  const auto messages = rig.breadcrumbMessages();
  ASSERT_EQ(messages.size(), 30u);
  EXPECT_EQ(messages.front(), "entry 2");
  EXPECT_EQ(messages.back(), "entry 31");
}

TEST(SentryHookTest, ClientMaxBreadcrumbsBoundsTheScope) {
  ClientOptions options;
  options.maxBreadcrumbs = 3;
  Rig rig(SentryHookConfiguration::defaults(), options);
  for (int i = 1; i <= 5; ++i)
    rig.log(Level::Info, "entry " + std::to_string(i));
  EXPECT_THAT(rig.breadcrumbMessages(), ElementsAre("entry 3", "entry 4", "entry 5"));
}

TEST(SentryHookTest, ExceptionChainRunsInnermostFirst) {
  Rig rig;
  const Error innermost("connection refused");
  const Error chain = innermost.wrap("dial").wrap("refresh sets");
  rig.log(Level::Error, "refresh failed", {{"error", chain}});
  ASSERT_EQ(rig.events().size(), 1u);
  const auto& ex = rig.events()[0].exceptions;
  ASSERT_EQ(ex.size(), 3u);
  EXPECT_EQ(ex[0].type, "errors.errorString");
  EXPECT_EQ(ex[0].value, "connection refused");
  EXPECT_EQ(ex[1].type, "fmt.wrapError");
  EXPECT_EQ(ex[1].value, "dial: connection refused");
  EXPECT_EQ(ex[2].value, "refresh sets: dial: connection refused");
  for (const Exception& e : ex)
    EXPECT_FALSE(e.stacktrace.has_value());
}

TEST(SentryHookTest, ExceptionChainIsCutAfterTenLinks) {
  Error error("link 0");
  for (int i = 1; i < 12; ++i)
    error = error.wrap("link " + std::to_string(i));
  Event event;
  eventSetException(event, error, /*stacktrace=*/false, Stacktrace{});
  ASSERT_EQ(event.exceptions.size(), 10u);
  // The ten outermost links stay; the logged error itself comes last.
  EXPECT_THAT(event.exceptions.front().value, ::testing::StartsWith("link 2: "));
  EXPECT_THAT(event.exceptions.back().value, ::testing::StartsWith("link 11: "));
}

TEST(SentryHookTest, SystemErrorKeepsItsKind) {
  Event event;
  eventSetException(event, Error::fromErrno(ENOENT).wrap("open /x"), false, Stacktrace{});
  ASSERT_EQ(event.exceptions.size(), 2u);
  EXPECT_EQ(event.exceptions[0].type, "syscall.Errno");
  EXPECT_EQ(event.exceptions[0].value, "no such file or directory");
}

struct TraceCase {
  std::string name;
  bool stacktraceEnable;
  bool attachStacktrace;
  Level level;
  Fields fields;
  bool expectTrace;

  friend void PrintTo(const TraceCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }
};

class SentryHookTraceTest : public ::testing::TestWithParam<TraceCase> {};

TEST_P(SentryHookTraceTest, StackTracesFollowTheDecision) {
  const TraceCase& c = GetParam();
  SentryHookConfiguration config = SentryHookConfiguration::defaults();
  config.StacktraceEnable = c.stacktraceEnable;
  ClientOptions options;
  options.attachStacktrace = c.attachStacktrace;
  Rig rig(config, options);
  Fields fields = c.fields;
  fields.emplace_back("sentry", true);
  fields.emplace_back("error", Error("inner").wrap("outer"));
  rig.log(c.level, "with or without trace", fields);
  ASSERT_EQ(rig.events().size(), 1u);
  const Event& event = rig.events()[0];
  const bool stacktrace = c.expectTrace && !c.attachStacktrace;
  ASSERT_EQ(event.exceptions.size(), 2u);
  EXPECT_FALSE(event.exceptions[0].stacktrace.has_value());
  EXPECT_EQ(event.exceptions[1].stacktrace.has_value(), stacktrace);
  EXPECT_EQ(event.threads.size(), c.expectTrace ? 1u : 0u);
  if (!event.threads.empty()) {
    EXPECT_TRUE(event.threads[0].current);
    EXPECT_FALSE(event.threads[0].crashed);
    ASSERT_TRUE(event.threads[0].stacktrace.has_value());
    EXPECT_FALSE(event.threads[0].stacktrace->frames.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SentryHookTraceTest,
    ::testing::Values(
        TraceCase{"OffByDefault", false, false, Level::Error, {}, false},
        TraceCase{"EnabledAtError", true, false, Level::Error, {}, true},
        TraceCase{"EnabledButBelowLevel", true, false, Level::Warning, {}, false},
        TraceCase{"FieldForcesOn", false, false, Level::Info, {{"stacktrace", true}}, true},
        TraceCase{"FieldForcesOff", true, false, Level::Error, {{"stacktrace", false}}, false},
        TraceCase{
            "FieldOfWrongTypeIgnored", true, false, Level::Error, {{"stacktrace", "no"}}, true},
        TraceCase{"ClientAttachesThreadOnly", false, true, Level::Error, {}, true}),
    [](const auto& info) { return info.param.name; });

[[gnu::noinline]] Stacktrace traceFromHere(int depth) {
  if (depth > 0) {
    Stacktrace inner = traceFromHere(depth - 1);
    asm volatile("" ::: "memory");  // keeps the call from becoming a jump
    return inner;
  }
  Stacktrace trace = currentStacktrace();
  asm volatile("" ::: "memory");
  return trace;
}

TEST(StacktraceTest, NewestFrameIsTheCallerAndFramesAreNamed) {
  const Stacktrace trace = traceFromHere(2);
  ASSERT_GE(trace.frames.size(), 4u);
  // Oldest first: the last three frames are the three calls of traceFromHere.
  const auto n = trace.frames.size();
  for (std::size_t i = n - 3; i < n; ++i) {
    EXPECT_THAT(trace.frames[i].function, HasSubstr("traceFromHere")) << i;
    EXPECT_TRUE(trace.frames[i].inApp);
    EXPECT_EQ(trace.frames[i].filename, "report_hook_test.cpp");
    EXPECT_GT(trace.frames[i].lineno, 0);
    EXPECT_NE(trace.frames[i].instructionAddr, 0u);
  }
  EXPECT_THAT(trace.frames[n - 4].function, HasSubstr("NewestFrameIsTheCallerAndFramesAreNamed"));
  for (const Frame& f : trace.frames) {
    EXPECT_THAT(f.function, ::testing::Not(HasSubstr("currentStacktrace")));
  }
}

TEST(SentryHookTest, StackTraceOfAnEventEndsInTheLoggingCode) {
  SentryHookConfiguration config = SentryHookConfiguration::defaults();
  config.StacktraceEnable = true;
  Rig rig(config);
  rig.log(Level::Error, "traced");
  ASSERT_EQ(rig.events().size(), 1u);
  ASSERT_EQ(rig.events()[0].threads.size(), 1u);
  const auto& frames = rig.events()[0].threads[0].stacktrace->frames;
  ASSERT_FALSE(frames.empty());
  // The hook's own frames are left out: the newest frame is the code that logged.
  EXPECT_THAT(frames.back().function, HasSubstr("Rig::log"));
}

TEST(SentryHookTest, SpecialFieldsSetTheEventAndStayOutOfExtra) {
  Rig rig;
  rig.log(Level::Error, "special",
          {{"logger", "daemon"},
           {"server_name", "edge-7"},
           {"event_id", "urn:uuid:6BA7B810-9DAD-11D1-80B4-00C04FD430C8"},
           tagsField({{"list", "black"}, {"family", "inet6"}}),
           fingerprintField({"ipset", "{{ default }}"}),
           httpRequestField(Request{.url = "https://example.test/a",
                                    .method = "GET",
                                    .data = {},
                                    .queryString = "q=1",
                                    .cookies = {},
                                    .headers = {{"User-Agent", "curl"}},
                                    .env = {}}),
           userField(
               User{.id = "u1", .email = {}, .ipAddress = "192.0.2.1", .username = {}, .name = {}}),
           {"user_id", "ignored-for-user"},
           {"breadcrumb", true},
           {"stacktrace", false},
           {"sentry", true},
           {"error", Error("x")},
           {"ip", "192.0.2.9"}});
  ASSERT_EQ(rig.events().size(), 1u);
  const Event& e = rig.events()[0];
  EXPECT_EQ(e.logger, "daemon");
  EXPECT_EQ(e.serverName, "edge-7");
  EXPECT_EQ(e.eventId, "6ba7b8109dad11d180b400c04fd430c8");
  EXPECT_EQ(e.tags.at("list"), "black");
  EXPECT_EQ(e.tags.at("family"), "inet6");
  EXPECT_THAT(e.fingerprint, ElementsAre("ipset", "{{ default }}"));
  ASSERT_TRUE(e.request.has_value());
  EXPECT_EQ(e.request->url, "https://example.test/a");
  EXPECT_EQ(e.request->headers.at("User-Agent"), "curl");
  ASSERT_TRUE(e.user.has_value());
  EXPECT_EQ(e.user->id, "u1");
  EXPECT_EQ(e.user->ipAddress, "192.0.2.1");
  std::vector<std::string> extraKeys;
  for (const auto& [key, value] : e.extra)
    extraKeys.push_back(key);
  EXPECT_THAT(extraKeys, ElementsAre("ip", "user_id"));
}

struct WrongTypeCase {
  std::string name;
  Fields fields;

  friend void PrintTo(const WrongTypeCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }
};

class SentryHookWrongTypeTest : public ::testing::TestWithParam<WrongTypeCase> {};

TEST_P(SentryHookWrongTypeTest, FieldOfAnotherTypeIsIgnored) {
  Rig rig;
  rig.log(Level::Error, "typed", GetParam().fields);
  ASSERT_EQ(rig.events().size(), 1u);
  const Event& e = rig.events()[0];
  EXPECT_EQ(e.logger, "");
  EXPECT_EQ(e.serverName, "test-host");
  EXPECT_THAT(e.tags, IsEmpty());
  EXPECT_THAT(e.fingerprint, IsEmpty());
  EXPECT_FALSE(e.request.has_value());
  EXPECT_FALSE(e.user.has_value());
  EXPECT_THAT(e.exceptions, IsEmpty());
  EXPECT_THAT(e.extra, IsEmpty());
  EXPECT_EQ(e.eventId.size(), 32u);
  EXPECT_NE(e.eventId, "0123456789abcdef0123456789abcdef");
}

INSTANTIATE_TEST_SUITE_P(
    Table, SentryHookWrongTypeTest,
    ::testing::Values(WrongTypeCase{"LoggerNumber", {{"logger", 7}}},
                      WrongTypeCase{"ServerNameBool", {{"server_name", true}}},
                      WrongTypeCase{"EventIdNumber", {{"event_id", 42}}},
                      WrongTypeCase{"EventIdDashOutOfPlace",
                                    {{"event_id", "01234567-89ab-cdef0-123-456789abcdef"}}},
                      WrongTypeCase{"TagsPlainText", {{"tags", "list=black"}}},
                      WrongTypeCase{"TagsWithNumber", {{"tags", R"({"list": 1})"}}},
                      WrongTypeCase{"TagsArray", {{"tags", R"(["a"])"}}},
                      WrongTypeCase{"FingerprintObject", {{"fingerprint", R"({"a": "b"})"}}},
                      WrongTypeCase{"FingerprintNumbers", {{"fingerprint", "[1, 2]"}}},
                      WrongTypeCase{"RequestText", {{"http_request", "GET /"}}},
                      WrongTypeCase{"RequestHeadersNotText",
                                    {{"http_request", R"({"headers": {"a": 1}})"}}},
                      WrongTypeCase{"UserNumber", {{"user", 12}}},
                      WrongTypeCase{"UserIdNotText", {{"user", R"({"id": 12})"}}},
                      WrongTypeCase{"ErrorAsText", {{"error", "not an error value"}}}),
    [](const auto& info) { return info.param.name; });

TEST(SentryHookTest, UserPartsMakeTheUserWhenNoRecordIsGiven) {
  Rig rig;
  rig.log(Level::Error, "who",
          {{"user", "not a record"},
           {"user_id", "7"},
           {"user_email", "ops@example.test"},
           {"user_ip", "198.51.100.4"},
           {"user_name", "ops"}});
  ASSERT_EQ(rig.events().size(), 1u);
  const Event& e = rig.events()[0];
  ASSERT_TRUE(e.user.has_value());
  EXPECT_EQ(*e.user, (User{.id = "7",
                           .email = "ops@example.test",
                           .ipAddress = "198.51.100.4",
                           .username = "ops",
                           .name = {}}));
  // The parts are extra data too.
  EXPECT_EQ(e.extra.at("user_id"), "7");
  EXPECT_EQ(e.extra.at("user_email"), "ops@example.test");
  EXPECT_EQ(e.extra.at("user_ip"), "198.51.100.4");
  EXPECT_EQ(e.extra.at("user_name"), "ops");
}

TEST(SentryHookTest, EmptyUserPartsMakeNoUser) {
  Rig rig;
  rig.log(Level::Error, "nobody", {{"user_id", ""}, {"user_email", ""}});
  ASSERT_EQ(rig.events().size(), 1u);
  EXPECT_FALSE(rig.events()[0].user.has_value());
}

TEST(SentryHookTest, EventUserWinsOverTheScopeUser) {
  Rig rig;
  rig.scope->setUser(User{.id = "N/A", .email = {}, .ipAddress = {}, .username = {}, .name = {}});
  rig.log(Level::Error, "scope user");
  rig.log(Level::Error, "own user", {{"user_id", "42"}});
  ASSERT_EQ(rig.events().size(), 2u);
  EXPECT_EQ(rig.events()[0].user->id, "N/A");
  EXPECT_EQ(rig.events()[1].user->id, "42");
}

TEST(FormatExtraDataTest, SkipsSpecialAndIgnoredFieldsAndAppliesFilters) {
  const Fields fields = {{"ip", "192.0.2.1"},
                         {"count", 3},
                         {"bytes", std::uint64_t{18446744073709551615u}},
                         {"ratio", 0.5},
                         {"ok", false},
                         {"cause", Error("inner").wrap("outer")},
                         {"error", Error("special")},
                         {"tags", "{}"},
                         {"secret", "hunter2"},
                         {"Secret", "kept: names compare exactly"},
                         {"ua", "Mozilla"},
                         {"dropped", "x"},
                         {"user_ip", "198.51.100.1"}};
  std::map<std::string, ExtraFilter> filters = {
      {"ua", [](const base::FieldValue& v) { return nlohmann::json("ua:" + base::fieldText(v)); }},
      {"dropped", [](const base::FieldValue&) { return nlohmann::json(); }}};
  const auto extra = formatExtraData(fields, {"secret"}, filters);
  const nlohmann::json got(extra);
  EXPECT_EQ(got, nlohmann::json::parse(R"({
    "ip": "192.0.2.1", "count": 3, "bytes": 18446744073709551615, "ratio": 0.5, "ok": false,
    "cause": "outer: inner", "Secret": "kept: names compare exactly", "ua": "ua:Mozilla",
    "user_ip": "198.51.100.1"})"));
}

TEST(FormatExtraDataTest, IgnoreListAndSpecialNamesAreExact) {
  EXPECT_TRUE(inIgnoreList("token", {"a", "token"}));
  EXPECT_FALSE(inIgnoreList("Token", {"token"}));
  EXPECT_FALSE(inIgnoreList("tok", {"token"}));
  for (const char* name : {"event_id", "fingerprint", "logger", "server_name", "tags",
                           "http_request", "user", "sentry", "breadcrumb", "stacktrace", "error"}) {
    EXPECT_TRUE(isSpecialField(name)) << name;
  }
  for (const char* name : {"user_id", "user_email", "user_ip", "user_name", "Error", "ip"}) {
    EXPECT_FALSE(isSpecialField(name)) << name;
  }
}

TEST(RequestFromHttpTest, SplitsTheQueryAndDropsPrivateHeaders) {
  const Request r =
      requestFromHttp(HttpRequest{.method = "POST",
                                  .url = "https://shop.example.test/cart?item=3&x=y#frag",
                                  .headers = {{"Host", "shop.example.test"},
                                              {"cookie", "uid=secret"},
                                              {"Authorization", "Bearer t"},
                                              {"X-Forwarded-For", "203.0.113.1"},
                                              {"X-Real-IP", "203.0.113.1"},
                                              {"Accept", "*/*"}}});
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "https://shop.example.test/cart");
  EXPECT_EQ(r.queryString, "item=3&x=y");
  EXPECT_EQ(r.cookies, "");
  EXPECT_EQ(r.headers,
            (std::map<std::string, std::string>{{"Accept", "*/*"}, {"Host", "shop.example.test"}}));
  // The record travels through its field unchanged.
  EXPECT_EQ(requestFrom(httpRequestField(r).value), r);
}

}  // namespace
}  // namespace webgate::report
