// The daemon's counters, for Prometheus. One process-wide set, like the logger: counts go on
// across reloads, as Prometheus expects of a counter, and every module counts where its
// event happens without a handle passed down. Counting is a relaxed atomic add: no system
// call and no lock on the request path.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace webgate::metrics {

class Counter {
 public:
  void inc(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// Cumulative buckets at fixed upper bounds in seconds, as Prometheus histograms are.
class Histogram {
 public:
  static constexpr std::array<double, 12> kBounds{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                  0.01,   0.025,   0.05,   0.1,   0.5,    2.5};
  void observe(std::chrono::nanoseconds took);

  struct Snapshot {
    std::array<std::uint64_t, kBounds.size()> cumulative{};  // count at or below each bound
    std::uint64_t count = 0;
    double sumSeconds = 0;
  };
  Snapshot snapshot() const;

 private:
  std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> buckets_{};  // last: +Inf only
  std::atomic<std::uint64_t> sumNs_{0};
};

// Where a decision was made, for the hits by list.
enum class ListHit : std::size_t {
  White,
  Country,
  Black,
  Gray,
  Splash,
  WhitelistedDomain,
  ProxyHeader,  // the address came from a trusted forwarding header
  Count_
};
std::string_view listHitName(ListHit hit);

enum class IpsetError : std::size_t { Timeout, Closed, Socket, MissingSet, Kernel, Count_ };
std::string_view ipsetErrorName(IpsetError kind);

enum class SplashEvent : std::size_t { Issued, Solved, NotFound, Bad, Count_ };
std::string_view splashEventName(SplashEvent event);

enum class CaptchaResult : std::size_t { Passed, Refused, Failed, Busy, Count_ };
std::string_view captchaResultName(CaptchaResult result);

enum class Reload : std::size_t { Config, Lists, Count_ };
std::string_view reloadName(Reload kind);

template <typename Enum>
constexpr std::size_t countOf() {
  return static_cast<std::size_t>(Enum::Count_);
}

// Actions and statuses are the wire numbers: 10 actions (0-9) and 2 statuses (0-1).
inline constexpr std::size_t kActions = 10;
inline constexpr std::size_t kStatuses = 2;

struct Metrics {
  std::array<Counter, kActions * kStatuses> requests;  // [action * kStatuses + status]
  Histogram decisionSeconds;
  std::array<Counter, countOf<ListHit>()> listHits;
  Counter ipsetTests;
  std::array<Counter, countOf<IpsetError>()> ipsetErrors;
  std::array<Counter, countOf<SplashEvent>()> splashChallenges;
  Counter captchaPages;
  std::array<Counter, countOf<CaptchaResult>()> captchaVerifications;
  Histogram captchaVerificationSeconds;
  Counter connectionsRefused;
  Counter setRefreshErrors;
  std::array<Counter, countOf<Reload>()> reloads;

  void request(int action, int status);
  void hit(ListHit which) { listHits[static_cast<std::size_t>(which)].inc(); }
  void ipsetError(IpsetError kind) { ipsetErrors[static_cast<std::size_t>(kind)].inc(); }
  void splash(SplashEvent event) { splashChallenges[static_cast<std::size_t>(event)].inc(); }
  void captcha(CaptchaResult result, std::chrono::nanoseconds took);
  void reload(Reload kind) { reloads[static_cast<std::size_t>(kind)].inc(); }
};

// The process's metrics.
Metrics& registry();

// Values read at scrape time from whoever holds them (the running daemon cycle).
struct Gauges {
  std::int64_t openConnections = 0;
  std::int64_t countrySets = 0;
  std::uint64_t reportsDropped = 0;  // a counter kept by the error reporter
};

// The Prometheus text exposition (format 0.0.4) of `m` and `gauges`. `actionName` gives the
// label of an action number; `version` goes into webgated_build_info.
std::string exposition(const Metrics& m, const Gauges& gauges, std::string_view (*actionName)(int),
                       std::string_view version);

}  // namespace webgate::metrics
