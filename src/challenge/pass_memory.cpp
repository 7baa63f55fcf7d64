#include "challenge/pass_memory.h"

#include <algorithm>

namespace webgate::challenge {

LocalPassMemory::LocalPassMemory(Clock::duration span) {
  outdater_ = std::jthread([this, span](std::stop_token stop) { IPsOutdater(stop, span); });
}

LocalPassMemory::~LocalPassMemory() {
  Stop();
}

void LocalPassMemory::Stop() {
  outdater_.request_stop();
  if (outdater_.joinable())
    outdater_.join();
}

void LocalPassMemory::IPsOutdater(std::stop_token stop, Clock::duration span) {
  // A period of zero or less would spin; such a span still forgets every pass at each sweep.
  const Clock::duration period = std::max<Clock::duration>(span, std::chrono::seconds(1));
  std::unique_lock lock(stopLock_);
  while (!stop.stop_requested()) {
    stopWake_.wait_for(lock, stop, period, [] { return false; });
    if (stop.stop_requested())
      return;
    sweep(span, Clock::now());
  }
}

bool LocalPassMemory::hasPassed(const std::string& ip, Clock::duration maxAge,
                                Clock::time_point now) {
  Clock::time_point passed;
  {
    const std::lock_guard lock(passedIPsLock_);
    const auto it = passedIPs_.find(ip);
    if (it == passedIPs_.end())
      return false;
    passed = it->second;
  }
  return now - passed <= maxAge;
}

void LocalPassMemory::setPassed(const std::string& ip, Clock::time_point now) {
  const std::lock_guard lock(passedIPsLock_);
  passedIPs_.insert_or_assign(ip, now);
}

void LocalPassMemory::sweep(Clock::duration span, Clock::time_point now) {
  const std::lock_guard lock(passedIPsLock_);
  std::erase_if(passedIPs_, [&](const auto& entry) { return now - entry.second > span; });
}

std::size_t LocalPassMemory::passedCount() {
  const std::lock_guard lock(passedIPsLock_);
  return passedIPs_.size();
}

}  // namespace webgate::challenge
