#include "report/reporter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/file.h"
#include "base/logger.h"
#include "report/http.h"

#ifndef WEBGATED_SENTRY_DSN
#define WEBGATED_SENTRY_DSN ""
#endif
#ifndef WEBGATED_PUBLIC_IP_URL
#define WEBGATED_PUBLIC_IP_URL ""
#endif
#ifndef WEBGATED_SERVER_ID_FILE
#define WEBGATED_SERVER_ID_FILE ""
#endif

namespace webgate::report {

namespace {

constexpr std::string_view kPrettyName = "PRETTY_NAME=";

struct Installed {
  std::mutex mutex;  // guards hook
  std::shared_ptr<SentryHook> hook;
};

Installed& installed() {
  static Installed instance;
  return instance;
}

// The first "PRETTY_NAME=" followed by at least one character on its line; the rest of
// that line.
std::string prettyNameIn(std::string_view text) {
  for (std::size_t at = text.find(kPrettyName); at != std::string_view::npos;
       at = text.find(kPrettyName, at + 1)) {
    const std::size_t start = at + kPrettyName.size();
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (end > start)
      return std::string(text.substr(start, end - start));
  }
  return {};
}

std::string trimQuotes(std::string_view text) {
  while (!text.empty() && text.front() == '"')
    text.remove_prefix(1);
  while (!text.empty() && text.back() == '"')
    text.remove_suffix(1);
  return std::string(text);
}

// Exit handlers run in the reverse order of their registration, before the static objects
// made earlier are destroyed. Registered once the client exists, this one runs before the
// TLS library's own handler (registered when the client's HTTP layer started) and before
// the logger, which holds the hook, is torn down: the sending thread is joined while all
// that it uses is still whole.
void closeReporterAtExit() {
  if (const auto hook = installedHook())
    hook->Close();
}

SentryHookConfiguration reporterConfiguration() {
  SentryHookConfiguration config = SentryHookConfiguration::defaults();
  config.ReportLevels = base::Level::Error;
  config.BreadcrumbLevels = base::Level::Info;
  config.IncludeErrorBreadcrumb = true;
  config.StacktraceEnable = true;
  config.StacktraceLevel = base::Level::Error;
  return config;
}

}  // namespace

ReporterSettings ReporterSettings::fromBuild() {
  ReporterSettings settings;
  settings.dsn = WEBGATED_SENTRY_DSN;
  settings.publicIpUrl = WEBGATED_PUBLIC_IP_URL;
  settings.serverIdFile = WEBGATED_SERVER_ID_FILE;
  return settings;
}

std::shared_ptr<Scope> processScope() {
  static const std::shared_ptr<Scope> scope = std::make_shared<Scope>();
  return scope;
}

base::Result<std::string> getOwnIP(const std::string& url, std::chrono::milliseconds limit) {
  if (url.empty())
    return base::fail("no public IP address service configured");
  http::Client client;
  http::Request request;
  request.url = url;
  request.timeout = limit;
  auto reply = exchange(client, request);
  if (!reply)
    return std::unexpected(reply.error());
  return std::move(reply->body);
}

base::Result<std::string> getServerId(const std::string& path) {
  auto data = base::readWholeFile(path);
  if (!data)
    return std::unexpected(data.error());
  const auto identity = nlohmann::json::parse(*data, nullptr, /*allow_exceptions=*/false);
  if (!identity.is_object())
    return std::string();
  const auto id = identity.find("id");
  if (id == identity.end() || !id->is_string())
    return std::string();
  return id->get<std::string>();
}

base::Result<std::string> getOsRelease(const std::string& path) {
  auto data = base::readWholeFile(path);
  if (!data)
    return std::unexpected(data.error());
  return trimQuotes(prettyNameIn(*data));
}

base::Result<std::shared_ptr<SentryHook>> NewSentryLogger(std::string_view programName,
                                                          std::string_view version,
                                                          const ReporterSettings& settings,
                                                          std::shared_ptr<Scope> scope) {
  if (!scope)
    scope = std::make_shared<Scope>();
  std::shared_ptr<Client> client;
  // An empty DSN is a build without reporting, not a failure.
  if (!settings.dsn.empty()) {
    ClientOptions options;
    options.dsn = settings.dsn;
    options.release = std::string(version);
    options.sendTimeout = settings.sendTimeout;
    if (auto made = Client::create(std::move(options)); made) {
      client = std::move(*made);
    } else {
      base::logError(fmt::format("failed to create sentry client: {}", made.error().text()));
    }
  }

  scope->setTag("name", std::string(programName));
  scope->setTag("version", std::string(version));

  if (auto ip = getOwnIP(settings.publicIpUrl, settings.publicIpTimeout); !ip) {
    base::logError(fmt::format("failed to retrieve server IP: {}", ip.error().text()));
    scope->setTag("server_ip", ip.error().text());
  } else if (!ip->empty()) {
    scope->setTag("server_ip", *ip);
  }

  if (auto id = getServerId(settings.serverIdFile); !id) {
    base::logError(fmt::format("failed to retrieve server ID: {}", id.error().text()));
    scope->setUser(User{.id = "N/A", .email = {}, .ipAddress = {}, .username = {}, .name = {}});
  } else {
    scope->setUser(User{
        .id = id->empty() ? "N/A" : *id, .email = {}, .ipAddress = {}, .username = {}, .name = {}});
  }

  if (auto os = getOsRelease(settings.osReleaseFile); !os) {
    base::logError(fmt::format("failed to retrieve OS release: {}", os.error().text()));
  } else if (!os->empty()) {
    scope->setTag("os.version", *os);
  }

  return NewSentryHook(std::move(client), std::move(scope), reporterConfiguration());
}

std::string programNameOf(std::string_view argv0) {
  while (argv0.size() > 1 && argv0.back() == '/')
    argv0.remove_suffix(1);
  if (argv0.empty())
    return ".";
  if (argv0 == "/")
    return "/";
  const std::size_t slash = argv0.rfind('/');
  return std::string(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
}

void setupReporter(std::string_view argv0, const ReporterSettings& settings) {
  // Without a DSN nothing is ever reported, so the host facts (one of them asked of an
  // outside service) are not gathered at all.
  if (settings.dsn.empty()) {
    const base::Error none("no client provided");
    base::logError(fmt::format("sentry reporting will be disabled: {}", none.text()),
                   {{"error", none}});
    return;
  }
  auto hook = NewSentryLogger(programNameOf(argv0), kRelease, settings);
  if (!hook) {
    base::logError(fmt::format("sentry reporting will be disabled: {}", hook.error().text()),
                   {{"error", hook.error()}});
    return;
  }
  (*hook)->SetEnabled(false);
  {
    std::lock_guard lock(installed().mutex);
    installed().hook = *hook;
  }
  base::Logger::instance().addHook(*hook);
  // The last reports of the process (SIGTERM, a fatal entry) leave within the client's
  // shutdown time.
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(closeReporterAtExit); });
}

void applySentrySwitch(std::string_view sentryValue) {
  applySentrySwitch(installedHook(), sentryValue);
}

void applySentrySwitch(const std::shared_ptr<SentryHook>& hook, std::string_view sentryValue) {
  if (sentryValue.empty() || sentryValue == "off" || !hook) {
    if (hook)
      hook->SetEnabled(false);
    base::logInfo("sentry error reporting disabled.");
    return;
  }
  hook->SetEnabled(true);
  base::logInfo("sentry error reporting enabled.");
}

std::shared_ptr<SentryHook> installedHook() {
  std::lock_guard lock(installed().mutex);
  return installed().hook;
}

}  // namespace webgate::report
