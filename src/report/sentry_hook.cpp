#include "report/sentry_hook.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "report/stacktrace.h"
#include "report/uuid.h"

namespace webgate::report {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxExceptionLinks = 10;
constexpr auto kFlushTimeout = 150ms;

bool atOrAbove(base::Level level, base::Level threshold) {
  return static_cast<int>(level) <= static_cast<int>(threshold);
}

Breadcrumb errorBreadcrumb(const base::Error& error, Clock::time_point time) {
  return Breadcrumb{.type = "error",
                    .category = {},
                    .message = error.text(),
                    .level = "error",
                    .timestamp = time};
}

}  // namespace

SentryHookConfiguration SentryHookConfiguration::defaults() {
  SentryHookConfiguration config;
  config.Levels = {base::Level::Panic, base::Level::Fatal, base::Level::Error, base::Level::Warning,
                   base::Level::Info,  base::Level::Debug, base::Level::Trace};
  return config;
}

std::string_view sentryLevel(base::Level level) {
  switch (level) {
    case base::Level::Panic:
    case base::Level::Fatal:
      return "fatal";
    case base::Level::Error:
      return "error";
    case base::Level::Warning:
      return "warning";
    case base::Level::Info:
      return "info";
    case base::Level::Debug:
    case base::Level::Trace:
      return "debug";
  }
  return "error";
}

SentryHook::SentryHook(std::shared_ptr<Client> client, std::shared_ptr<Scope> scope,
                       SentryHookConfiguration config)
    : config_(std::move(config)), client_(std::move(client)), scope_(std::move(scope)) {}

base::Result<std::shared_ptr<SentryHook>> NewSentryHook(
    std::shared_ptr<Client> client, std::shared_ptr<Scope> scope,
    std::optional<SentryHookConfiguration> config) {
  if (!client)
    return base::fail("no client provided");
  if (!scope)
    scope = std::make_shared<Scope>();
  return std::make_shared<SentryHook>(
      std::move(client), std::move(scope),
      config ? std::move(*config) : SentryHookConfiguration::defaults());
}

// Levels never change after creation, so no lock is needed.
bool SentryHook::admits(base::Level level) const {
  return std::find(config_.Levels.begin(), config_.Levels.end(), level) != config_.Levels.end();
}

void SentryHook::Fire(const base::Entry& entry) {
  std::shared_lock lock(mu_);
  if (!enabled_)
    return;

  const int maxBreadcrumbs = client_->maxBreadcrumbs();
  const std::string levelName(sentryLevel(entry.level));
  const base::FieldValue* errorValue = findField(entry.fields, "error");
  const base::Error* error = errorValue != nullptr ? std::get_if<base::Error>(errorValue) : nullptr;

  const bool breadcrumb = boolField(entry.fields, "breadcrumb")
                              .value_or(atOrAbove(entry.level, config_.BreadcrumbLevels));
  const bool report =
      boolField(entry.fields, "sentry").value_or(atOrAbove(entry.level, config_.ReportLevels));

  if (report) {
    const auto scope = scope_->clone();
    const bool stacktrace =
        boolField(entry.fields, "stacktrace")
            .value_or(config_.StacktraceEnable && atOrAbove(entry.level, config_.StacktraceLevel));
    // One trace serves both the exception and the thread record.
    std::optional<Stacktrace> trace;
    if (stacktrace || client_->options().attachStacktrace)
      trace = currentStacktrace();
    Event event;
    event.timestamp = entry.time;
    event.level = levelName;
    event.message = entry.message;
    eventSetSpecialFields(event, entry.fields, config_);
    if (error != nullptr) {
      if (config_.IncludeErrorBreadcrumb) {
        scope->addBreadcrumb(errorBreadcrumb(*error, entry.time), maxBreadcrumbs);
      }
      eventSetException(event, *error, stacktrace, trace.value_or(Stacktrace{}));
    }
    if (trace) {
      event.threads.push_back(Thread{.id = static_cast<std::int64_t>(::syscall(SYS_gettid)),
                                     .current = true,
                                     .crashed = false,
                                     .stacktrace = std::move(trace)});
    }
    // What becomes of an event that cannot be sent is the client's affair: a hook that
    // logged here would call itself.
    (void)client_->captureEvent(std::move(event), scope.get());
    // The logger aborts right after a panic entry, and abort runs no exit handler (a fatal
    // entry's exit runs closeReporterAtExit): its event leaves first.
    if (entry.level == base::Level::Panic)
      (void)client_->flush(client_->options().shutdownTimeout);
  }

  if (breadcrumb) {
    if (error != nullptr && config_.IncludeErrorBreadcrumb) {
      scope_->addBreadcrumb(errorBreadcrumb(*error, entry.time), maxBreadcrumbs);
    }
    scope_->addBreadcrumb(Breadcrumb{.type = "default",
                                     .category = {},
                                     .message = entry.message,
                                     .level = levelName,
                                     .timestamp = entry.time},
                          maxBreadcrumbs);
  }
}

void SentryHook::SetEnabled(bool enabled) {
  std::unique_lock lock(mu_);
  enabled_ = enabled;
}

void SentryHook::SetReportLevels(base::Level level) {
  std::unique_lock lock(mu_);
  config_.ReportLevels = level;
}

void SentryHook::SetBreadcrumbLevels(base::Level level) {
  std::unique_lock lock(mu_);
  config_.BreadcrumbLevels = level;
}

void SentryHook::SetStacktrace(bool enable, base::Level level) {
  std::unique_lock lock(mu_);
  config_.StacktraceEnable = enable;
  config_.StacktraceLevel = level;
}

bool SentryHook::Flush() {
  std::unique_lock lock(mu_);
  return client_->flush(kFlushTimeout);
}

std::uint64_t SentryHook::DroppedEvents() const {
  return client_->droppedEvents();
}

void SentryHook::Close() {
  std::unique_lock lock(mu_);
  client_->close();
}

bool SentryHook::Enabled() const {
  std::shared_lock lock(mu_);
  return enabled_;
}

SentryHookConfiguration SentryHook::Configuration() const {
  std::shared_lock lock(mu_);
  return config_;
}

void eventSetSpecialFields(Event& event, const base::Fields& fields,
                           const SentryHookConfiguration& config) {
  if (auto logger = stringField(fields, "logger"))
    event.logger = *logger;
  if (auto serverName = stringField(fields, "server_name"))
    event.serverName = *serverName;
  if (auto eventId = stringField(fields, "event_id")) {
    if (auto id = parseUUID(*eventId))
      event.eventId = noDashString(*id);
  }
  if (const auto* tags = findField(fields, "tags")) {
    if (auto map = tagsFrom(*tags))
      event.tags = std::move(*map);
  }
  if (const auto* fingerprint = findField(fields, "fingerprint")) {
    if (auto list = fingerprintFrom(*fingerprint))
      event.fingerprint = std::move(*list);
  }
  if (const auto* request = findField(fields, "http_request")) {
    if (auto record = requestFrom(*request))
      event.request = std::move(*record);
  }
  std::optional<User> user;
  if (const auto* value = findField(fields, "user"))
    user = userFrom(*value);
  if (!user) {
    User fromParts{.id = stringField(fields, "user_id").value_or(""),
                   .email = stringField(fields, "user_email").value_or(""),
                   .ipAddress = stringField(fields, "user_ip").value_or(""),
                   .username = stringField(fields, "user_name").value_or(""),
                   .name = {}};
    if (!fromParts.empty())
      user = std::move(fromParts);
  }
  if (user)
    event.user = std::move(*user);

  for (auto& [key, value] : formatExtraData(fields, config.IgnoreFields, config.ExtraFilters)) {
    event.extra[key] = std::move(value);
  }
}

void eventSetException(Event& event, const base::Error& error, bool stacktrace,
                       const Stacktrace& current) {
  std::vector<Exception> chain;
  for (const base::Error* link = &error; link != nullptr && chain.size() < kMaxExceptionLinks;
       link = link->cause()) {
    // Errors of this project carry no stack trace of their own.
    chain.push_back(Exception{.type = link->kind(), .value = link->text(), .stacktrace = {}});
  }
  if (stacktrace && !chain.front().stacktrace)
    chain.front().stacktrace = current;
  std::reverse(chain.begin(), chain.end());
  event.exceptions.insert(event.exceptions.end(), chain.begin(), chain.end());
}

}  // namespace webgate::report
