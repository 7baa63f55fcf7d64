#include "metrics/metrics.h"

#include <fmt/format.h>

namespace webgate::metrics {

void Histogram::observe(std::chrono::nanoseconds took) {
  const double seconds = std::chrono::duration<double>(took).count();
  std::size_t bucket = 0;
  while (bucket < kBounds.size() && seconds > kBounds[bucket])
    ++bucket;
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  sumNs_.fetch_add(static_cast<std::uint64_t>(took.count() < 0 ? 0 : took.count()),
                   std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < kBounds.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = running;
  }
  s.count = running + buckets_[kBounds.size()].load(std::memory_order_relaxed);
  s.sumSeconds = static_cast<double>(sumNs_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

std::string_view listHitName(ListHit hit) {
  static constexpr std::array<std::string_view, countOf<ListHit>()> kNames{
      "white", "country", "black", "gray", "splash", "whitelisted_domain", "proxy_header"};
  return kNames[static_cast<std::size_t>(hit)];
}

std::string_view ipsetErrorName(IpsetError kind) {
  static constexpr std::array<std::string_view, countOf<IpsetError>()> kNames{
      "timeout", "closed", "socket", "missing_set", "kernel"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::string_view splashEventName(SplashEvent event) {
  static constexpr std::array<std::string_view, countOf<SplashEvent>()> kNames{"issued", "solved",
                                                                               "not_found", "bad"};
  return kNames[static_cast<std::size_t>(event)];
}

std::string_view captchaResultName(CaptchaResult result) {
  static constexpr std::array<std::string_view, countOf<CaptchaResult>()> kNames{
      "passed", "refused", "failed", "busy"};
  return kNames[static_cast<std::size_t>(result)];
}

std::string_view reloadName(Reload kind) {
  static constexpr std::array<std::string_view, countOf<Reload>()> kNames{"config", "lists"};
  return kNames[static_cast<std::size_t>(kind)];
}

void Metrics::request(int action, int status) {
  if (action < 0 || static_cast<std::size_t>(action) >= kActions || status < 0 ||
      static_cast<std::size_t>(status) >= kStatuses) {
    return;
  }
  requests[static_cast<std::size_t>(action) * kStatuses + static_cast<std::size_t>(status)].inc();
}

void Metrics::captcha(CaptchaResult result, std::chrono::nanoseconds took) {
  captchaVerifications[static_cast<std::size_t>(result)].inc();
  if (result != CaptchaResult::Busy)
    captchaVerificationSeconds.observe(took);
}

Metrics& registry() {
  static Metrics metrics;
  return metrics;
}

namespace {

class Writer {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name,
                   type);
  }
  void sample(std::string_view name, std::string_view labels, std::uint64_t value) {
    if (labels.empty())
      fmt::format_to(std::back_inserter(out_), "{} {}\n", name, value);
    else
      fmt::format_to(std::back_inserter(out_), "{}{{{}}} {}\n", name, labels, value);
  }
  void sampleSigned(std::string_view name, std::int64_t value) {
    fmt::format_to(std::back_inserter(out_), "{} {}\n", name, value);
  }
  void histogram(std::string_view name, std::string_view help, const Histogram& h) {
    family(name, "histogram", help);
    const auto s = h.snapshot();
    for (std::size_t i = 0; i < Histogram::kBounds.size(); ++i) {
      fmt::format_to(std::back_inserter(out_), "{}_bucket{{le=\"{}\"}} {}\n", name,
                     Histogram::kBounds[i], s.cumulative[i]);
    }
    fmt::format_to(std::back_inserter(out_), "{}_bucket{{le=\"+Inf\"}} {}\n", name, s.count);
    fmt::format_to(std::back_inserter(out_), "{}_sum {}\n{}_count {}\n", name, s.sumSeconds, name,
                   s.count);
  }
  template <typename Enum, std::size_t N>
  void byLabel(std::string_view name, std::string_view type, std::string_view help,
               std::string_view label, const std::array<Counter, N>& counters,
               std::string_view (*labelName)(Enum)) {
    family(name, type, help);
    for (std::size_t i = 0; i < N; ++i) {
      sample(name, fmt::format("{}=\"{}\"", label, labelName(static_cast<Enum>(i))),
             counters[i].value());
    }
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace

std::string exposition(const Metrics& m, const Gauges& gauges, std::string_view (*actionName)(int),
                       std::string_view version) {
  Writer w;
  w.family("webgated_requests_total", "counter", "Requests answered, by action and status.");
  for (std::size_t a = 0; a < kActions; ++a) {
    for (std::size_t s = 0; s < kStatuses; ++s) {
      w.sample("webgated_requests_total",
               fmt::format("action=\"{}\",status=\"{}\"", actionName(static_cast<int>(a)),
                           s == 0 ? "OK" : "FAIL"),
               m.requests[a * kStatuses + s].value());
    }
  }
  w.histogram("webgated_decision_duration_seconds",
              "Time from a decoded request to its encoded answer.", m.decisionSeconds);
  w.byLabel("webgated_list_hits_total", "counter",
            "Decisions made by each list, and addresses taken from a trusted forwarding header.",
            "list", m.listHits, &listHitName);
  w.family("webgated_ipset_tests_total", "counter", "ipset TEST requests sent to the kernel.");
  w.sample("webgated_ipset_tests_total", "", m.ipsetTests.value());
  w.byLabel("webgated_ipset_errors_total", "counter",
            "Failed ipset batches and TESTs that the kernel refused, by kind.", "kind",
            m.ipsetErrors, &ipsetErrorName);
  w.byLabel("webgated_splash_challenges_total", "counter",
            "Splash challenges issued and answers by outcome.", "result", m.splashChallenges,
            &splashEventName);
  w.family("webgated_captcha_pages_total", "counter", "Captcha pages shown.");
  w.sample("webgated_captcha_pages_total", "", m.captchaPages.value());
  w.byLabel("webgated_captcha_verifications_total", "counter",
            "Captcha answers by outcome (busy: no verification slot free, asked again).", "result",
            m.captchaVerifications, &captchaResultName);
  w.histogram("webgated_captcha_verification_duration_seconds",
              "Time of one exchange with the captcha verification service.",
              m.captchaVerificationSeconds);
  w.family("webgated_open_connections", "gauge", "Connections open on the daemon's socket.");
  w.sampleSigned("webgated_open_connections", gauges.openConnections);
  w.family("webgated_connections_refused_total", "counter",
           "Connections closed at accept because max_connections were open.");
  w.sample("webgated_connections_refused_total", "", m.connectionsRefused.value());
  w.family("webgated_set_refresh_errors_total", "counter",
           "Failed reads of list:set members by the periodic refresh.");
  w.sample("webgated_set_refresh_errors_total", "", m.setRefreshErrors.value());
  w.family("webgated_country_sets", "gauge", "Blocked-country sets found in the firewall.");
  w.sampleSigned("webgated_country_sets", gauges.countrySets);
  w.byLabel("webgated_reloads_total", "counter",
            "Reloads: config (SIGHUP, everything) and lists (SIGWINCH).", "kind", m.reloads,
            &reloadName);
  w.family("webgated_reports_dropped_total", "counter",
           "Error reports dropped because the report queue was full.");
  w.sample("webgated_reports_dropped_total", "", gauges.reportsDropped);
  w.family("webgated_build_info", "gauge", "Always 1; the version of the running build.");
  w.sample("webgated_build_info", fmt::format("version=\"{}\"", version), 1);
  return w.take();
}

}  // namespace webgate::metrics
