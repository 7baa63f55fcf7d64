// The reporter against fake Sentry and public-address servers on the loopback of the test's
// own network namespace: what reaches Sentry (endpoint, authentication, envelope, event,
// nothing of the requests' secrets), the time limits of both exchanges, the server's rate
// limits, and a server that never answers, which must hold up no logging thread.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../support/log_capture.h"
#include "base/fd.h"
#include "base/strings.h"
#include "report/reporter.h"
#include "report/send_queue.h"

namespace webgate::report {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A logging call that waits for a report server that does not answer takes the whole send
// limit, 30 s. One that does not wait takes a few milliseconds (the stack trace), a few tens
// when the machine is loaded and the thread loses its core for a while; sanitizer builds
// run it 5 to 15 times slower. The bounds sit between the two, far from both.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 10;
#else
constexpr int kSlowdown = 1;
#endif
constexpr auto kCallBound = kSlowdown * std::chrono::milliseconds(250);
constexpr auto kTwentyCallsBound = kSlowdown * std::chrono::seconds(1);

struct Captured {
  std::string requestLine;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A one-connection-at-a-time HTTP/1.1 server on 127.0.0.1. Each request is recorded and
// answered with `reply`, or, when `hang` is set, held open unanswered until the server ends.
class FakeHttpServer {
 public:
  struct Reply {
    int status = 200;
    std::string headers;  // extra "Name: value\r\n" lines
    std::string body;
    bool hang = false;
  };

  explicit FakeHttpServer(Reply reply) : reply_(std::move(reply)) {
    listener_ = base::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(listener_) << "socket";
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.get(), 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }

  ~FakeHttpServer() {
    thread_.request_stop();
    thread_.join();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int port() const { return port_; }

  std::vector<Captured> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve(std::stop_token stop) {
    std::vector<std::jthread> connections;
    while (!stop.stop_requested()) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0)
        continue;
      base::Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn)
        continue;
      connections.emplace_back(
          [this, stop, fd = std::move(conn)]() mutable { handle(std::move(fd), stop); });
    }
    // Each connection thread sees the same stop request; the vector joins them.
  }

  // A kept-alive connection may carry several requests.
  void handle(base::Fd conn, std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::optional<Captured> request = readRequest(conn.get(), stop);
      if (!request)
        return;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(*request));
      }
      if (reply_.hang) {
        while (!stop.stop_requested())
          std::this_thread::sleep_for(10ms);
        return;
      }
      const std::string out =
          "HTTP/1.1 " + std::to_string(reply_.status) + " X\r\n" + reply_.headers +
          "Content-Length: " + std::to_string(reply_.body.size()) + "\r\n\r\n" + reply_.body;
      if (::send(conn.get(), out.data(), out.size(), MSG_NOSIGNAL) < 0)
        return;
    }
  }

  // One request, or nothing when the peer closed or the server stops.
  static std::optional<Captured> readRequest(int fd, const std::stop_token& stop) {
    std::string data;
    std::size_t headerEnd = std::string::npos;
    std::size_t contentLength = 0;
    while (!stop.stop_requested()) {
      if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + contentLength)
        break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0)
        continue;
      char buf[8192];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0)
        return std::nullopt;
      data.append(buf, static_cast<std::size_t>(n));
      if (headerEnd == std::string::npos &&
          (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
        const std::string head = base::toLowerAscii(data.substr(0, headerEnd));
        if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
          contentLength = std::stoul(head.substr(at + 17));
        }
      }
    }
    if (headerEnd == std::string::npos)
      return std::nullopt;
    Captured c;
    const std::string head = data.substr(0, headerEnd);
    auto lines = base::split(head, '\n');
    c.requestLine = std::string(base::trimSpace(lines[0]));
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const auto colon = lines[i].find(':');
      if (colon == std::string_view::npos)
        continue;
      c.headers[base::toLowerAscii(base::trimSpace(lines[i].substr(0, colon)))] =
          std::string(base::trimSpace(lines[i].substr(colon + 1)));
    }
    c.body = data.substr(headerEnd + 4, contentLength);
    return c;
  }

  Reply reply_;
  base::Fd listener_;
  int port_ = 0;
  std::mutex mutex_;  // guards requests_
  std::vector<Captured> requests_;
  std::jthread thread_;
};

using testing_support::LogCapture;

std::string fixture(const std::string& name) {
  return std::string(WEBGATE_FIXTURES_DIR) + "/report/" + name;
}

// The event inside an envelope body, after checking the envelope's three lines.
json eventOf(const std::string& envelope) {
  const auto lines = base::split(envelope, '\n');
  EXPECT_EQ(lines.size(), 4u);  // three lines and the empty rest after the last newline
  if (lines.size() < 3)
    return {};
  const json header = json::parse(lines[0]);
  const json item = json::parse(lines[1]);
  EXPECT_EQ(item["type"], "event");
  EXPECT_EQ(item["length"], lines[2].size());
  json event = json::parse(lines[2]);
  EXPECT_EQ(header["event_id"], event["event_id"]);
  return event;
}

ReporterSettings settingsFor(const FakeHttpServer& sentry, const FakeHttpServer* ipService) {
  ReporterSettings settings;
  settings.dsn = "http://pubkey:s3cret@127.0.0.1:" + std::to_string(sentry.port()) + "/42";
  settings.publicIpUrl = ipService != nullptr ? ipService->url("/ip") : "";
  settings.serverIdFile = fixture("absent-server.json");
  settings.osReleaseFile = fixture("os-release-quoted");
  return settings;
}

// Events leave from the client's queue, on a thread of their own: waits until the queue is
// empty and no send is in progress (at most 10 s), so that what arrived can be counted.
void waitUntilSent(SentryHook& hook) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!hook.Flush() && std::chrono::steady_clock::now() < deadline) {
  }
}

std::string dsnFor(const FakeHttpServer& sentry) {
  return "http://pubkey@127.0.0.1:" + std::to_string(sentry.port()) + "/42";
}

// A client that sends in the calling thread, for what one exchange does.
std::shared_ptr<Client> syncClient(const FakeHttpServer& sentry,
                                   std::chrono::milliseconds timeout = 30s) {
  ClientOptions options;
  options.dsn = dsnFor(sentry);
  return std::make_shared<Client>(
      options, std::make_unique<HttpSyncTransport>(*Dsn::parse(options.dsn), timeout,
                                                   "webgated.report/test"));
}

[[gnu::noinline]] void logFromDaemonCode(std::string_view message) {
  base::logError(std::string(message),
                 {{"error", base::Error("invalid address").wrap("parse")}, {"ip", "300.1.2.3"}});
  asm volatile("" ::: "memory");  // keeps this frame on the stack
}

TEST(ReporterTest, AnErrorArrivesAsAnEventWithHostFactsBreadcrumbsAndTrace) {
  FakeHttpServer sentry({.status = 200, .headers = {}, .body = R"({"id":"x"})", .hang = false});
  FakeHttpServer ipService({.status = 200, .headers = {}, .body = "198.51.100.23", .hang = false});
  LogCapture log;
  auto scope = std::make_shared<Scope>();
  auto hook = NewSentryLogger("webgated", kRelease, settingsFor(sentry, &ipService), scope);
  ASSERT_TRUE(hook.has_value()) << hook.error().text();
  ASSERT_EQ(ipService.requests().size(), 1u);
  EXPECT_EQ(ipService.requests()[0].requestLine, "GET /ip HTTP/1.1");

  base::Logger::instance().clearHooks();
  base::Logger::instance().addHook(*hook);
  base::logInfo("listening");
  base::logWarning("SIGWINCH Received, reload config");
  base::logDebug("not a breadcrumb at the default level");
  logFromDaemonCode("bad ip addr");
  base::Logger::instance().clearHooks();
  waitUntilSent(**hook);

  const auto requests = sentry.requests();
  ASSERT_EQ(requests.size(), 1u);
  const Captured& r = requests[0];
  EXPECT_EQ(r.requestLine, "POST /api/42/envelope/ HTTP/1.1");
  EXPECT_EQ(r.headers.at("content-type"), "application/x-sentry-envelope");
  EXPECT_EQ(r.headers.at("x-sentry-auth"),
            "Sentry sentry_version=7, sentry_client=webgated.report/6.2.2-1, sentry_key=pubkey, "
            "sentry_secret=s3cret");

  const json event = eventOf(r.body);
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["message"], "bad ip addr");
  EXPECT_EQ(event["platform"], "c");
  EXPECT_EQ(event["release"], "6.2.2-1");
  EXPECT_EQ(event["event_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(event["tags"], json({{"name", "webgated"},
                                 {"version", "6.2.2-1"},
                                 {"server_ip", "198.51.100.23"},
                                 {"os.version", "Debian GNU/Linux 12 (bookworm)"}}));
  EXPECT_EQ(event["user"], json({{"id", "N/A"}}));
  EXPECT_EQ(event["extra"], json({{"ip", "300.1.2.3"}}));

  std::vector<std::string> crumbs;
  for (const json& b : event["breadcrumbs"]["values"]) {
    crumbs.push_back(b["level"].get<std::string>() + ":" + b["message"].get<std::string>());
  }
  EXPECT_THAT(crumbs, ElementsAre("info:listening", "warning:SIGWINCH Received, reload config",
                                  "error:parse: invalid address"));

  const json& exceptions = event["exception"]["values"];
  ASSERT_EQ(exceptions.size(), 2u);
  EXPECT_EQ(exceptions[0]["value"], "invalid address");
  EXPECT_FALSE(exceptions[0].contains("stacktrace"));
  EXPECT_EQ(exceptions[1]["type"], "fmt.wrapError");
  EXPECT_EQ(exceptions[1]["value"], "parse: invalid address");
  const json& frames = exceptions[1]["stacktrace"]["frames"];
  ASSERT_FALSE(frames.empty());
  EXPECT_THAT(frames.back()["function"].get<std::string>(), HasSubstr("logFromDaemonCode"));
  EXPECT_EQ(frames.back()["in_app"], true);
  EXPECT_THAT(frames.back()["instruction_addr"].get<std::string>(), StartsWith("0x"));

  const json& threads = event["threads"]["values"];
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0]["current"], true);
  EXPECT_EQ(threads[0]["crashed"], false);
  EXPECT_EQ(threads[0]["stacktrace"], exceptions[1]["stacktrace"]);

  // The key travels only in the authentication header, never in a log line or the event.
  EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("pubkey")));
  EXPECT_THAT(r.body, ::testing::Not(HasSubstr("pubkey")));
}

TEST(ReporterTest, SwitchedOffNothingArrives) {
  FakeHttpServer sentry({.status = 200, .headers = {}, .body = {}, .hang = false});
  LogCapture log;
  auto hook = NewSentryLogger("webgated", kRelease, settingsFor(sentry, nullptr),
                              std::make_shared<Scope>());
  ASSERT_TRUE(hook.has_value());
  base::Logger::instance().clearHooks();
  base::Logger::instance().addHook(*hook);
  applySentrySwitch(*hook, "off");
  base::logError("not reported");
  applySentrySwitch(*hook, "on");
  base::logError("reported");
  base::Logger::instance().clearHooks();
  waitUntilSent(**hook);
  const auto requests = sentry.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(eventOf(requests[0].body)["message"], "reported");
}

TEST(ReporterTest, PublicAddressBodyIsTakenUnchangedWhateverTheStatus) {
  FakeHttpServer ipService(
      {.status = 503, .headers = {}, .body = "  busy, try later\n", .hang = false});
  const auto ip = getOwnIP(ipService.url("/"));
  ASSERT_TRUE(ip.has_value()) << ip.error().text();
  EXPECT_EQ(*ip, "  busy, try later\n");
}

TEST(ReporterTest, EmptyAddressBodyLeavesNoServerIpTag) {
  FakeHttpServer sentry({.status = 200, .headers = {}, .body = {}, .hang = false});
  FakeHttpServer ipService({.status = 200, .headers = {}, .body = "", .hang = false});
  LogCapture log;
  auto scope = std::make_shared<Scope>();
  ASSERT_TRUE(NewSentryLogger("webgated", kRelease, settingsFor(sentry, &ipService), scope));
  EXPECT_EQ(scope->tags().count("server_ip"), 0u);
  EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("failed to retrieve server IP")));
}

TEST(ReporterTest, SilentAddressServiceDelaysStartByAboutTwoSeconds) {
  FakeHttpServer sentry({.status = 200, .headers = {}, .body = {}, .hang = false});
  FakeHttpServer ipService({.status = 200, .headers = {}, .body = {}, .hang = true});
  LogCapture log;
  auto scope = std::make_shared<Scope>();
  const auto start = std::chrono::steady_clock::now();
  // The build's 2-second limit, not a test override.
  const auto hook = NewSentryLogger("webgated", kRelease, settingsFor(sentry, &ipService), scope);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(hook.has_value());
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3500ms);
  const std::string tag = scope->tags()["server_ip"];
  EXPECT_THAT(tag, StartsWith("Get \"" + ipService.url("/ip") + "\": "));
  EXPECT_THAT(tag, HasSubstr("timed out"));
  EXPECT_THAT(log.text(), HasSubstr("msg=\"failed to retrieve server IP: Get \\\""));
}

TEST(ReporterTest, UnreachableAddressServiceFailsAtOnce) {
  // A port with no listener: the connection is refused, nothing waits for the limit.
  int port = 0;
  {
    FakeHttpServer closed({.status = 200, .headers = {}, .body = {}, .hang = false});
    port = closed.port();
  }
  const auto start = std::chrono::steady_clock::now();
  const auto ip = getOwnIP("http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(ip.has_value());
  EXPECT_THAT(ip.error().text(), HasSubstr("127.0.0.1"));
}

TEST(ReporterTest, SendStopsAtItsTimeLimit) {
  FakeHttpServer sentry({.status = 200, .headers = {}, .body = {}, .hang = true});
  auto client = syncClient(sentry, 300ms);
  const auto start = std::chrono::steady_clock::now();
  const auto sent = client->captureEvent(Event{}, nullptr);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(sent.has_value());
  EXPECT_THAT(sent.error().text(), HasSubstr("timed out"));
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(sentry.requests().size(), 1u);
}

TEST(ReporterTest, TheBuildsSendLimitIsThirtySeconds) {
  EXPECT_EQ(ReporterSettings::fromBuild().sendTimeout, 30s);
  EXPECT_EQ(ReporterSettings::fromBuild().publicIpTimeout, 2s);
  EXPECT_EQ(ClientOptions{}.sendTimeout, 30s);
}

struct RateLimitCase {
  std::string name;
  int status;
  std::string headers;
  bool heldBack;

  friend void PrintTo(const RateLimitCase& c, std::ostream* os) { *os << c.name; }
};

class RateLimitTest : public ::testing::TestWithParam<RateLimitCase> {};

TEST_P(RateLimitTest, ServerBackOffHoldsErrorEventsBack) {
  const RateLimitCase& c = GetParam();
  FakeHttpServer sentry({.status = c.status, .headers = c.headers, .body = {}, .hang = false});
  auto client = syncClient(sentry);
  (void)client->captureEvent(Event{}, nullptr);
  const auto second = client->captureEvent(Event{}, nullptr);
  if (c.heldBack) {
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().text(), "sentry: rate limited, event dropped");
    EXPECT_EQ(sentry.requests().size(), 1u);
  } else {
    EXPECT_EQ(sentry.requests().size(), 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RateLimitTest,
    ::testing::Values(RateLimitCase{"TooManyWithRetryAfter", 429, "Retry-After: 60\r\n", true},
                      RateLimitCase{"TooManyWithoutRetryAfter", 429, "", true},
                      RateLimitCase{"TooManyRetryAfterZero", 429, "Retry-After: 0\r\n", false},
                      RateLimitCase{"LimitsForAllCategories", 200,
                                    "X-Sentry-Rate-Limits: 60::organization\r\n", true},
                      RateLimitCase{"LimitsForErrors", 200,
                                    "X-Sentry-Rate-Limits: 60:transaction;error:key\r\n", true},
                      RateLimitCase{"LimitsForOthersOnly", 429,
                                    "X-Sentry-Rate-Limits: 60:transaction:key\r\n", false},
                      RateLimitCase{"ServerError", 500, "", false}),
    [](const auto& info) { return info.param.name; });

TEST(ReporterTest, ServerErrorStatusIsASendError) {
  FakeHttpServer sentry({.status = 403, .headers = {}, .body = "bad key", .hang = false});
  const auto sent = syncClient(sentry)->captureEvent(Event{}, nullptr);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().text(), "sentry: server answered HTTP 403");
}

TEST(ReporterTest, ConcurrentErrorsAreAllSent) {
  FakeHttpServer sentry({.status = 200, .headers = {}, .body = {}, .hang = false});
  ClientOptions options;
  options.dsn = dsnFor(sentry);
  auto hook = *NewSentryHook(*Client::create(options));
  constexpr int kThreads = 4;
  constexpr int kEach = 5;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&hook, t] {
        for (int i = 0; i < kEach; ++i) {
          hook->Fire(base::Entry{std::chrono::system_clock::now(),
                                 base::Level::Error,
                                 "thread " + std::to_string(t),
                                 {}});
        }
      });
    }
  }
  waitUntilSent(*hook);
  EXPECT_EQ(sentry.requests().size(), static_cast<std::size_t>(kThreads * kEach));
  // Each Fire also recorded its breadcrumb; the scope keeps the latest 30 at most.
  EXPECT_EQ(hook->scope()->breadcrumbs().size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(ReporterTest, LoggingDoesNotWaitForASentryServerThatNeverAnswers) {
  FakeHttpServer sentry({.status = 200, .headers = {}, .body = {}, .hang = true});
  LogCapture log;
  // The reporter as the daemon builds it: the build's 30-second send limit, stack traces.
  const auto settings = settingsFor(sentry, nullptr);
  ASSERT_EQ(settings.sendTimeout, 30s);
  auto hook = NewSentryLogger("webgated", kRelease, settings, std::make_shared<Scope>());
  ASSERT_TRUE(hook.has_value());
  base::Logger::instance().clearHooks();
  base::Logger::instance().addHook(*hook);

  // Errors that web clients can provoke, logged by a deciding thread while the first
  // report's send hangs: more than the queue holds.
  constexpr int kErrors = 150;
  // Each call is bounded, and so are the first twenty together: a few errors must not add
  // up to a stall either. (The sum of all of them would measure the machine's load more
  // than the hook: each call builds a stack trace.)
  constexpr int kTimedTogether = 20;
  std::vector<std::chrono::nanoseconds> took;
  std::chrono::nanoseconds total{};
  std::jthread deciding([&] {
    // The first error pays for the symbolizer's first reading of debug information (some
    // hundred milliseconds at the first stack traces of a process) and becomes the send that
    // hangs; the errors logged while it hangs are what is measured, and the count of the
    // dropped ones below is exact.
    base::logError("bad ip addr", {{"ip", "<nil>"}, {"n", 0}});
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (sentry.requests().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    for (int i = 1; i < kErrors; ++i) {
      const auto before = std::chrono::steady_clock::now();
      base::logError("bad ip addr", {{"ip", "<nil>"}, {"n", i}});
      took.push_back(std::chrono::steady_clock::now() - before);
      if (i <= kTimedTogether)
        total += took.back();
      // A call that waited for the server fails below; every further one would wait too.
      if (took.back() >= kCallBound)
        break;
    }
  });
  deciding.join();
  base::Logger::instance().clearHooks();

  ASSERT_EQ(took.size(), static_cast<std::size_t>(kErrors - 1)) << "error " << took.size();
  for (std::size_t i = 0; i < took.size(); ++i)
    EXPECT_LT(took[i], kCallBound) << "error " << i + 1;
  ASSERT_EQ(sentry.requests().size(), 1u) << "the first report never reached the server";
  EXPECT_LT(total, kTwentyCallsBound) << "the first " << kTimedTogether << " together";
  // One send hangs, the queue is full, the rest were dropped and counted.
  EXPECT_EQ((*hook)->DroppedEvents(),
            static_cast<std::uint64_t>(kErrors - 1 - static_cast<int>(kSendQueueCapacity)));

  // The end of the process: queued reports get their two seconds, then the hanging send is
  // cancelled instead of waited out.
  const auto start = std::chrono::steady_clock::now();
  hook->reset();
  const auto shutdown = std::chrono::steady_clock::now() - start;
  EXPECT_GE(shutdown, ClientOptions{}.shutdownTimeout);
  EXPECT_LT(shutdown, ClientOptions{}.shutdownTimeout + 1s);
  EXPECT_EQ(sentry.requests().size(), 1u) << "nothing is sent after the cancel";
}

TEST(ReporterTest, CancelEndsAHangingSendAtOnce) {
  FakeHttpServer sentry({.status = 200, .headers = {}, .body = {}, .hang = true});
  HttpSyncTransport transport(*Dsn::parse(dsnFor(sentry)), 30s, "webgated.report/test");
  base::Status sent;
  std::jthread sender([&] { sent = transport.sendEvent(Event{}); });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (sentry.requests().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(sentry.requests().size(), 1u);

  const auto start = std::chrono::steady_clock::now();
  transport.cancel();
  sender.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  ASSERT_FALSE(sent.has_value());
  EXPECT_THAT(sent.error().text(), ::testing::EndsWith(": cancelled"));
  // Cancelled for good: a later send fails without reaching the server.
  EXPECT_FALSE(transport.sendEvent(Event{}).has_value());
  EXPECT_EQ(sentry.requests().size(), 1u);
}

TEST(ReporterTest, WhatArrivesCarriesNoRequestSecrets) {
  FakeHttpServer sentry({.status = 200, .headers = {}, .body = {}, .hang = false});
  LogCapture log;
  auto hook = NewSentryLogger("webgated", kRelease, settingsFor(sentry, nullptr),
                              std::make_shared<Scope>());
  ASSERT_TRUE(hook.has_value());
  base::Logger::instance().clearHooks();
  base::Logger::instance().addHook(*hook);
  // A request frame that did not decode: protobuf bytes with the URL and the cookies.
  const std::string frame = std::string("\x0a\x09") + "192.0.2.7" + "\x12\x24" +
                            "https://shop.example.test/?sid=SECRET" + "\x1a\x06" + "Cookie" +
                            "\x22\x0a" + "uid=SECRET";
  base::logWarning("redirecting to https://shop.example.test/?session=SECRET");
  base::logError("parse request: proto: illegal wireType 7",
                 {{"error", base::Error("proto: illegal wireType 7")},
                  {"data", frame},
                  {"len", frame.size()},
                  {"process_name", "nginx"}});
  base::logError("bad url",
                 {{"ip", "192.0.2.7"}, {"url", "https://shop.example.test/%zz?t=SECRET"}});
  base::Logger::instance().clearHooks();
  waitUntilSent(**hook);

  const auto requests = sentry.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const Captured& r : requests)
    EXPECT_THAT(r.body, ::testing::Not(HasSubstr("SECRET"))) << r.body;
  const json parse = eventOf(requests[0].body);
  EXPECT_EQ(parse["extra"]["data"], "[Filtered]");
  EXPECT_EQ(parse["extra"]["len"], frame.size());
  EXPECT_EQ(parse["breadcrumbs"]["values"][0]["message"],
            "redirecting to https://shop.example.test/?[Filtered]");
  EXPECT_EQ(eventOf(requests[1].body)["extra"]["url"], "https://shop.example.test/%zz?[Filtered]");
  // The local log keeps its lines as they were.
  EXPECT_THAT(log.text(), HasSubstr("url=\"https://shop.example.test/%zz?t=SECRET\""));
}

}  // namespace
}  // namespace webgate::report
