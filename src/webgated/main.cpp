// webgated: loads its configuration, starts a daemon cycle and waits for signals.
// SIGINT and SIGTERM end the process; SIGHUP rebuilds everything from a fresh
// configuration after a 2-second pause; SIGWINCH reloads the list files in place.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/logger.h"
#include "config/config.h"
#include "config/cookie_keys.h"
#include "daemon/config_check.h"
#include "daemon/daemon.h"
#include "metrics/metrics.h"
#include "report/reporter.h"

namespace {

using namespace webgate;

constexpr auto kRestartPause = std::chrono::seconds(2);

sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGWINCH})
    sigaddset(&set, sig);
  return set;
}

// Every connection holds a descriptor; the soft limit (often 1024) would run out long before
// the connection cap does. The hard limit is the operator's (LimitNOFILE in the unit).
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
    return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    const auto error = base::Error::fromErrno(errno);
    base::logWarning(fmt::format("cannot raise the open files limit: {}", error.text()),
                     {{"error", error}});
  }
}

// Waits for the next signal that ends this cycle; SIGWINCH is handled in place. Returns
// true when the process is to end.
bool serveUntilSignal(daemon::Daemon& d, const sigset_t& signals) {
  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0)
      continue;
    switch (sig) {
      case SIGHUP:
        base::logWarning("SIGHUP Received, reload config");
        metrics::registry().reload(metrics::Reload::Config);
        return false;
      case SIGWINCH:
        base::logWarning("SIGWINCH Received, reload config");
        metrics::registry().reload(metrics::Reload::Lists);
        if (auto loaded = d.loadLists(); !loaded) {
          base::logError(fmt::format("Could not reload lists: {}", loaded.error().text()),
                         {{"error", loaded.error()}});
        }
        break;
      default:
        return true;
    }
  }
}

// `-t`: what is wrong with the configuration, one line each on standard error, in the
// manner of `nginx -t`. Returns the exit status: 0 when a start would succeed.
int testConfiguration(const std::string& path) {
  const daemon::ConfigCheck check = daemon::checkConfiguration(path);
  for (const std::string& warning : check.warnings)
    fmt::print(stderr, "webgated: warning: {}\n", warning);
  for (const std::string& fault : check.faults)
    fmt::print(stderr, "webgated: {}\n", fault);
  if (!check.faults.empty()) {
    fmt::print(stderr, "webgated: configuration file {} test failed\n", path);
    return EXIT_FAILURE;
  }
  fmt::print(stderr, "webgated: configuration file {} test is successful\n", path);
  return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  // Every thread started from here on inherits the mask, so only sigwait sees them.
  const sigset_t signals = handledSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  report::setupReporter(argc > 0 ? argv[0] : "webgated");

  base::FlagSet flags("webgated");
  const std::string* configPath =
      flags.addString("f", "/etc/webgated_calvexa/clvx.ini", "ini file path");
  const bool* debug = flags.addBool("d", false, "enable debug logging");
  const bool* test = flags.addBool("t", false, "test the configuration and exit");
  if (auto parsed = flags.parse(argc, argv); !parsed)
    return base::flagExitStatus(parsed.error());
  if (*debug)
    base::Logger::instance().setLevel(base::Level::Debug);
  if (*test)
    return testConfiguration(*configPath);
  raiseDescriptorLimit();
  // Made once, so that a reload keeps the cookies issued under them valid.
  const auto randomKeys = config::randomCookieKeys();
  if (!randomKeys) {
    base::logFatal(fmt::format("start: {}", randomKeys.error().text()),
                   {{"error", randomKeys.error()}});
  }

  // Kept from one cycle to the next: connections that arrive during a reload wait in its
  // backlog for the new cycle instead of finding no listener.
  std::optional<daemon::UnixListener> listener;
  std::optional<daemon::UnixListener> keepaliveListener;
  for (bool stopping = false; !stopping;) {
    auto cfg = config::ConfigLoad(*configPath);
    if (!cfg)
      base::logFatal(fmt::format("start: {}", cfg.error().text()), {{"error", cfg.error()}});
    if (auto opened = base::Logger::instance().openFile(cfg->LogFilename); !opened) {
      base::logFatal(fmt::format("can't open logfile: {}", opened.error().text()),
                     {{"error", opened.error()}});
    }
    report::applySentrySwitch(cfg->Sentry);
    for (const std::string_view key : config::replaceBuiltInCookieKeys(*cfg, *randomKeys)) {
      base::logWarning(
          "cookie key left at its built-in value: a random key is used until the "
          "process ends",
          {{"key", std::string(key)}});
    }

    auto d = std::make_unique<daemon::Daemon>();
    if (auto started = d->Start(std::make_shared<const config::Config>(std::move(*cfg)),
                                std::move(listener), std::move(keepaliveListener));
        !started) {
      base::logFatal(fmt::format("start: {}", started.error().text()),
                     {{"error", started.error()}});
    }
    stopping = serveUntilSignal(*d, signals);
    d->Stop();
    listener = d->takeListener();
    keepaliveListener = d->takeKeepaliveListener();
    d.reset();
    if (stopping) {
      listener.reset();
      keepaliveListener.reset();
    }
    std::this_thread::sleep_for(kRestartPause);
  }
  return EXIT_SUCCESS;
}
