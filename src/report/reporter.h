// The process's error reporter: built once at start, before the command line is read, with
// the facts that describe this host (program name, release, public address, server
// identifier, OS release), installed in the logger switched off, and switched on or off
// after every configuration load by the `sentry` key.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "report/scope.h"
#include "report/sentry_hook.h"

namespace webgate::report {

inline constexpr std::string_view kRelease = "6.2.2-1";

// Where the reporter sends and looks; fromBuild() gives the values the package was built
// with (an empty DSN: no client, reporting stays off; an empty public address service: no
// outside request, the address is an error).
struct ReporterSettings {
  std::string dsn;
  std::string publicIpUrl;
  std::string serverIdFile;
  std::string osReleaseFile = "/etc/os-release";
  std::chrono::milliseconds sendTimeout{30000};
  std::chrono::milliseconds publicIpTimeout{2000};

  static ReporterSettings fromBuild();
};

// The process-wide scope: its tags and user go with every event, its breadcrumbs gather
// there.
std::shared_ptr<Scope> processScope();

// The reply body of the public address service, unchanged, whatever the HTTP status.
// Errors: no service configured; the transport's, the time limit's.
base::Result<std::string> getOwnIP(const std::string& url,
                                   std::chrono::milliseconds limit = std::chrono::seconds(2));
// The "id" member of the JSON object in `path`, possibly empty. Only failing to open the
// file is an error: unreadable or undecodable content gives the empty identifier.
base::Result<std::string> getServerId(const std::string& path);
// The value of the first "PRETTY_NAME=" line without the double quotes around it, possibly
// empty. Only failing to open the file is an error.
base::Result<std::string> getOsRelease(const std::string& path = "/etc/os-release");

// Gathers the host facts into `scope` (each failure logged at error level with its
// fallback) and builds the hook on a client for settings.dsn. Errors: "no client provided"
// when there is no client (empty or unusable DSN).
base::Result<std::shared_ptr<SentryHook>> NewSentryLogger(
    std::string_view programName, std::string_view version,
    const ReporterSettings& settings = ReporterSettings::fromBuild(),
    std::shared_ptr<Scope> scope = processScope());

// The start-up step, run once before the command line is read: builds the hook for the
// program invoked as `argv0`, installs it in the logger switched off, and keeps it as the
// process's hook. A failure is logged ("sentry reporting will be disabled: ...") and leaves
// the process without a hook.
void setupReporter(std::string_view argv0,
                   const ReporterSettings& settings = ReporterSettings::fromBuild());

// After each configuration load: an empty `sentryValue`, exactly "off", or no installed hook
// switches reporting off ("sentry error reporting disabled."), anything else on ("sentry
// error reporting enabled."). The value itself is never logged: it may be a DSN.
void applySentrySwitch(std::string_view sentryValue);
// The same for a given hook (none: reporting stays off).
void applySentrySwitch(const std::shared_ptr<SentryHook>& hook, std::string_view sentryValue);

// The installed hook, or nothing.
std::shared_ptr<SentryHook> installedHook();

// The last element of an invocation path, as the "name" tag shows it.
std::string programNameOf(std::string_view argv0);

}  // namespace webgate::report
