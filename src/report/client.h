// The Sentry client: fills an event's defaults, adds a scope's context, scrubs what must not
// leave the process (scrub.h) and hands the event to a transport. The HTTP transport sends
// to the DSN's envelope endpoint and holds back while the server asks it to (rate limits);
// the client made by create() puts it behind a send queue (send_queue.h), so that the
// logging thread never waits for the server. Nothing here logs: the client runs inside the
// logger's hooks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "report/dsn.h"
#include "report/event.h"
#include "report/http.h"
#include "report/scope.h"
#include "report/transport.h"

namespace webgate::report {

inline constexpr int kDefaultMaxBreadcrumbs = 30;

struct ClientOptions {
  std::string dsn;
  // How many breadcrumbs a scope keeps; 0 means kDefaultMaxBreadcrumbs.
  int maxBreadcrumbs = 0;
  // Every event gets a stack trace of the sending thread.
  bool attachStacktrace = false;
  std::string release;
  std::string environment;
  // Empty: the host name.
  std::string serverName;
  std::chrono::milliseconds sendTimeout{30000};
  // How long the end of the client (of the process) waits for queued events to leave, and
  // how long a panic entry, after which the process aborts, waits for its own event.
  std::chrono::milliseconds shutdownTimeout{2000};
};

// Sends every event synchronously, in the caller's thread; nothing is ever left pending.
class HttpSyncTransport : public Transport {
 public:
  HttpSyncTransport(Dsn dsn, std::chrono::milliseconds timeout, std::string clientName);

  // Errors: the HTTP failure, "sentry: server answered HTTP <status>", or
  // "sentry: rate limited, event dropped" while the server's back-off lasts.
  base::Status sendEvent(const Event& event) override;
  bool flush(std::chrono::milliseconds) override { return true; }
  // The exchange in progress ends at once with an error, and so does every later one.
  void cancel() override { cancel_.request_stop(); }

 private:
  void noteRateLimit(const http::Reply& reply);

  Dsn dsn_;
  std::chrono::milliseconds timeout_;
  std::string clientName_;
  http::Client http_;
  std::stop_source cancel_;
  std::mutex mutex_;  // guards disabledUntil_
  std::chrono::steady_clock::time_point disabledUntil_{};
};

// The envelope that carries one event: envelope header, item header, the event's JSON.
std::string eventEnvelope(const Event& event, Clock::time_point sentAt);

class Client {
 public:
  Client(ClientOptions options, std::unique_ptr<Transport> transport);

  // A client with the HTTP transport for options.dsn behind a send queue. Errors: the DSN's
  // ("invalid DSN: ..."), which never hold its text.
  static base::Result<std::shared_ptr<Client>> create(ClientOptions options);

  const ClientOptions& options() const { return options_; }
  int maxBreadcrumbs() const {
    return options_.maxBreadcrumbs != 0 ? options_.maxBreadcrumbs : kDefaultMaxBreadcrumbs;
  }

  // Fills what the event leaves empty (ID, timestamp, level, platform, SDK, release,
  // environment, server name), applies `scope` when given, scrubs it (scrubEvent) and hands
  // it to the transport. Returns the event ID or the transport's error (with the queue of
  // create(): only a full queue).
  base::Result<std::string> captureEvent(Event event, const Scope* scope);

  bool flush(std::chrono::milliseconds timeout) { return transport_->flush(timeout); }
  // For the end of the process: queued events get at most options().shutdownTimeout to
  // leave, then sending ends for good (later events are dropped). Returns when no send runs.
  void close() { transport_->close(options_.shutdownTimeout); }
  // Events the transport gave up without sending (see Transport::droppedEvents).
  std::uint64_t droppedEvents() const { return transport_->droppedEvents(); }

 private:
  ClientOptions options_;
  std::unique_ptr<Transport> transport_;
};

// A random (version 4) UUID as 32 lower-case hexadecimal digits.
std::string newEventId();

inline constexpr std::string_view kSdkName = "webgated.report";

}  // namespace webgate::report
