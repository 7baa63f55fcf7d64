#include "report/client.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <random>

#include <fmt/format.h>

#include "base/strings.h"
#include "report/scrub.h"
#include "report/send_queue.h"

namespace webgate::report {

namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultRetryAfter = 60s;

std::string hostName() {
  std::array<char, HOST_NAME_MAX + 1> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0)
    return {};
  return buf.data();
}

// Seconds as the server writes them ("60", "2.5"); nothing for anything else.
std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text) {
  text = base::trimSpace(text);
  double seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || seconds < 0 || seconds > 86400) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// The longest back-off that X-Sentry-Rate-Limits sets for error events:
// "<seconds>:<categories>:<scope>[:...], ...", no categories meaning all of them.
std::optional<std::chrono::milliseconds> errorRateLimit(std::string_view header) {
  std::optional<std::chrono::milliseconds> longest;
  for (std::string_view quota : base::split(header, ',')) {
    const auto parts = base::split(base::trimSpace(quota), ':');
    if (parts.size() < 2)
      continue;
    const auto seconds = parseSeconds(parts[0]);
    if (!seconds)
      continue;
    bool applies = base::trimSpace(parts[1]).empty();
    for (std::string_view category : base::split(parts[1], ';')) {
      if (base::trimSpace(category) == "error")
        applies = true;
    }
    if (applies && (!longest || *seconds > *longest))
      longest = seconds;
  }
  return longest;
}

}  // namespace

std::string newEventId() {
  std::array<std::uint8_t, 16> bytes{};
  if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    // getrandom only fails before the kernel's pool is ready; an event ID need not be secret.
    static thread_local std::mt19937_64 fallback{std::random_device{}()};
    for (auto& b : bytes)
      b = static_cast<std::uint8_t>(fallback());
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return base::hexLower(bytes);
}

std::string eventEnvelope(const Event& event, Clock::time_point sentAt) {
  const std::string payload = dumpJson(toJson(event));
  const nlohmann::json header = {{"event_id", event.eventId}, {"sent_at", formatTimestamp(sentAt)}};
  const nlohmann::json item = {
      {"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  return dumpJson(header) + "\n" + dumpJson(item) + "\n" + payload + "\n";
}

HttpSyncTransport::HttpSyncTransport(Dsn dsn, std::chrono::milliseconds timeout,
                                     std::string clientName)
    : dsn_(std::move(dsn)), timeout_(timeout), clientName_(std::move(clientName)) {}

base::Status HttpSyncTransport::sendEvent(const Event& event) {
  {
    std::lock_guard lock(mutex_);
    if (std::chrono::steady_clock::now() < disabledUntil_) {
      return base::fail("sentry: rate limited, event dropped");
    }
  }
  http::Request request;
  request.method = "POST";
  request.url = dsn_.envelopeUrl();
  request.timeout = timeout_;
  request.headers = {"Content-Type: application/x-sentry-envelope",
                     "X-Sentry-Auth: " + dsn_.authHeader(clientName_),
                     "User-Agent: " + clientName_};
  request.body = eventEnvelope(event, Clock::now());
  request.stop = cancel_.get_token();
  auto reply = exchange(http_, request);
  if (!reply)
    return std::unexpected(reply.error());
  noteRateLimit(*reply);
  if (reply->status < 200 || reply->status > 299) {
    return base::fail(fmt::format("sentry: server answered HTTP {}", reply->status));
  }
  return {};
}

void HttpSyncTransport::noteRateLimit(const http::Reply& reply) {
  std::optional<std::chrono::milliseconds> backOff;
  if (auto it = reply.headers.find("x-sentry-rate-limits"); it != reply.headers.end()) {
    backOff = errorRateLimit(it->second);
  } else if (reply.status == 429) {
    backOff = kDefaultRetryAfter;
    if (auto ra = reply.headers.find("retry-after"); ra != reply.headers.end()) {
      backOff = parseSeconds(ra->second).value_or(kDefaultRetryAfter);
    }
  }
  if (!backOff)
    return;
  std::lock_guard lock(mutex_);
  disabledUntil_ = std::max(disabledUntil_, std::chrono::steady_clock::now() + *backOff);
}

Client::Client(ClientOptions options, std::unique_ptr<Transport> transport)
    : options_(std::move(options)), transport_(std::move(transport)) {
  if (options_.serverName.empty())
    options_.serverName = hostName();
}

base::Result<std::shared_ptr<Client>> Client::create(ClientOptions options) {
  auto dsn = Dsn::parse(options.dsn);
  if (!dsn)
    return std::unexpected(dsn.error());
  const std::string clientName = fmt::format("{}/{}", kSdkName, options.release);
  auto http = std::make_unique<HttpSyncTransport>(std::move(*dsn), options.sendTimeout, clientName);
  auto queue = std::make_unique<QueuedTransport>(std::move(http), kSendQueueCapacity,
                                                 options.shutdownTimeout);
  return std::make_shared<Client>(std::move(options), std::move(queue));
}

base::Result<std::string> Client::captureEvent(Event event, const Scope* scope) {
  if (event.eventId.empty())
    event.eventId = newEventId();
  if (event.timestamp == Clock::time_point{})
    event.timestamp = Clock::now();
  if (event.level.empty())
    event.level = "error";
  if (event.platform.empty())
    event.platform = "c";
  if (event.sdkName.empty()) {
    event.sdkName = std::string(kSdkName);
    event.sdkVersion = options_.release;
  }
  if (event.release.empty())
    event.release = options_.release;
  if (event.environment.empty())
    event.environment = options_.environment;
  if (event.serverName.empty())
    event.serverName = options_.serverName;
  if (scope != nullptr)
    scope->applyToEvent(event, maxBreadcrumbs());
  // After the scope: its breadcrumbs and extra data leave with the event too.
  scrubEvent(event);
  if (auto sent = transport_->sendEvent(event); !sent)
    return std::unexpected(sent.error());
  return event.eventId;
}

}  // namespace webgate::report
