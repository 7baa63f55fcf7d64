#include "firewall/country_sets.h"

#include "firewall/iptables.h"
#include "firewall/nftables.h"

namespace webgate::firewall {
namespace {

constexpr int kFamilyIpv4 = 2;
constexpr int kFamilyIpv6 = 10;

bool isBlocking(std::string_view verdict) {
  return verdict == "DROP" || verdict == "REJECT";
}

// elapsed > interval, without converting the interval to the clock's finer unit (which
// would overflow for intervals of a few centuries).
bool olderThan(std::chrono::steady_clock::duration elapsed, std::chrono::seconds interval) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  return whole > interval || (whole == interval && elapsed - whole > elapsed.zero());
}

}  // namespace

FirewallReaders kernelReaders() {
  return {
      [](std::string_view table, bool ipv6) -> base::Result<SetVerdicts> {
        auto parsed = iptables::GetIpTables(table, ipv6);
        if (!parsed)
          return std::unexpected(parsed.error());
        return parsed->GetSetNames(/*followJumps=*/true, /*countryOnly=*/true);
      },
      [](std::string_view table, bool ipv6) -> base::Result<SetVerdicts> {
        auto parsed = nftables::Init(table, ipv6);
        if (!parsed)
          return std::unexpected(parsed.error());
        return parsed->GetSetNames(/*followJumps=*/true, /*countryOnly=*/true);
      },
  };
}

std::vector<base::IPSetProto> pullCountriesIpSets(std::string_view table, bool blocking,
                                                  const FirewallReaders& readers) {
  SetVerdicts families[2];
  for (const bool ipv6 : {false, true}) {
    auto verdicts = readers.iptables(table, ipv6);
    if (!verdicts)
      verdicts = readers.nftables(table, ipv6);
    if (verdicts)
      families[ipv6 ? 1 : 0] = std::move(*verdicts);
  }
  std::vector<base::IPSetProto> sets;
  sets.reserve(families[0].size() + families[1].size());
  for (const int family : {kFamilyIpv4, kFamilyIpv6}) {
    for (const auto& [name, verdict] : families[family == kFamilyIpv6 ? 1 : 0]) {
      if (isBlocking(verdict) == blocking)
        sets.push_back({name, family});
    }
  }
  return sets;
}

std::vector<base::IPSetProto> pullCountriesIpSets(std::string_view table, bool blocking) {
  return pullCountriesIpSets(table, blocking, kernelReaders());
}

CountryPuller kernelCountryPuller() {
  return [] { return pullCountriesIpSets("filter", /*blocking=*/true); };
}

CountrySets::CountrySets(std::chrono::seconds interval, CountryPuller puller, MonotonicClock clock)
    : interval_(interval), puller_(std::move(puller)), clock_(std::move(clock)), last_(clock_()) {}

CountrySets::List CountrySets::Get() {
  std::unique_lock lock(mutex_);
  readDone_.wait(lock, [this] { return !reading_ || stopped_; });
  if (stopped_)
    return cache_ ? cache_ : std::make_shared<const std::vector<base::IPSetProto>>();
  const auto now = clock_();
  if (cache_ && !olderThan(now - last_, interval_))
    return cache_;

  reading_ = true;
  lock.unlock();
  std::vector<base::IPSetProto> fresh;
  try {
    fresh = puller_();
  } catch (...) {
    lock.lock();
    reading_ = false;
    readDone_.notify_all();
    throw;
  }
  lock.lock();
  cache_ = std::make_shared<const std::vector<base::IPSetProto>>(std::move(fresh));
  last_ = now;
  reading_ = false;
  readDone_.notify_all();
  return cache_;
}

CountrySets::List CountrySets::GetIfFresh() {
  std::lock_guard lock(mutex_);
  if (stopped_)
    return cache_ ? cache_ : std::make_shared<const std::vector<base::IPSetProto>>();
  if (reading_ || !cache_ || olderThan(clock_() - last_, interval_))
    return nullptr;
  return cache_;
}

void CountrySets::Stop() {
  std::unique_lock lock(mutex_);
  stopped_ = true;
  readDone_.notify_all();
  readDone_.wait(lock, [this] { return !reading_; });
}

}  // namespace webgate::firewall
