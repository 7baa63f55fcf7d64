// The logger hook that reports to Sentry. For each log entry it decides whether the entry
// becomes an event (built in the logging thread, then handed to the client, whose queue
// sends it from a thread of its own), a breadcrumb (kept in the hook's scope and sent with
// later events), both or neither, and turns the entry's fields into the event's special
// attributes, extra data, exception chain and stack traces.
//
// Decisions for one entry of level L (lower numbers are more severe):
//   report      = field "sentry" when boolean, else L <= ReportLevels
//   breadcrumb  = field "breadcrumb" when boolean, else L <= BreadcrumbLevels
//   stack trace = field "stacktrace" when boolean, else StacktraceEnable && L <= StacktraceLevel
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/logger.h"
#include "report/client.h"
#include "report/hook_fields.h"
#include "report/scope.h"

namespace webgate::report {

struct SentryHookConfiguration {
  // The levels at which the logger calls the hook.
  std::vector<base::Level> Levels;
  base::Level ReportLevels = base::Level::Error;
  base::Level BreadcrumbLevels = base::Level::Info;
  // Also record an "error" breadcrumb for an entry that carries an error.
  bool IncludeErrorBreadcrumb = false;
  bool StacktraceEnable = false;
  base::Level StacktraceLevel = base::Level::Error;
  std::vector<std::string> IgnoreFields;
  std::map<std::string, ExtraFilter> ExtraFilters;

  // All seven levels, events from error, breadcrumbs from info, no stack traces.
  static SentryHookConfiguration defaults();
};

// The Sentry level of a logger level: panic and fatal are "fatal", trace is "debug".
std::string_view sentryLevel(base::Level level);

class SentryHook : public base::Hook {
 public:
  SentryHook(std::shared_ptr<Client> client, std::shared_ptr<Scope> scope,
             SentryHookConfiguration config);

  const std::vector<base::Level>& Levels() const { return config_.Levels; }
  // Never fails, never logs, never waits for the report server: the event is queued. Only
  // a panic entry, after which the process aborts without running its exit handlers, waits
  // for its event to leave first (at most the client's shutdownTimeout).
  void Fire(const base::Entry& entry);

  void SetEnabled(bool enabled);
  void SetReportLevels(base::Level level);
  void SetBreadcrumbLevels(base::Level level);
  void SetStacktrace(bool enable, base::Level level);
  // Waits at most 150 ms for events still on their way.
  bool Flush();
  // Events that the client's transport gave up without sending (a full or closed queue).
  std::uint64_t DroppedEvents() const;
  // For the end of the process (Client::close), after the Fire calls in progress; later
  // events are dropped.
  void Close();

  bool Enabled() const;
  SentryHookConfiguration Configuration() const;
  const std::shared_ptr<Scope>& scope() const { return scope_; }

  // base::Hook
  bool admits(base::Level level) const override;
  void fire(const base::Entry& entry) override { Fire(entry); }

 private:
  mutable std::shared_mutex mu_;  // read-held by Fire, write-held by the setters and Flush
  bool enabled_ = true;
  SentryHookConfiguration config_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<Scope> scope_;
};

// A new, enabled hook. Errors: "no client provided". An absent scope becomes a new empty
// one, an absent configuration the defaults.
base::Result<std::shared_ptr<SentryHook>> NewSentryHook(
    std::shared_ptr<Client> client, std::shared_ptr<Scope> scope = nullptr,
    std::optional<SentryHookConfiguration> config = std::nullopt);

// The event's special attributes from the entry's fields (logger, server name, event ID,
// tags, fingerprint, request, user), then its extra data.
void eventSetSpecialFields(Event& event, const base::Fields& fields,
                           const SentryHookConfiguration& config);

// The exception chain of `error`, at most 10 links, innermost cause first. With
// `stacktrace`, the link of `error` itself gets `current` (a trace of the logging thread).
void eventSetException(Event& event, const base::Error& error, bool stacktrace,
                       const Stacktrace& current);

}  // namespace webgate::report
