// The memory of which client addresses passed the captcha, and when: this daemon's own table
// (LocalPassMemory), or a store that several daemons share. The captcha code sees only the
// PassMemory interface.
//
// In the local table an address is either not passed, or passed from setPassed until a sweep
// finds it older than the sweep's span (captcha_check_ttl seconds); hasPassed honours a pass
// only up to the age the caller gives (captcha_caching_time), so the shorter bound applies.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace webgate::challenge {

class PassMemory {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~PassMemory() = default;

  // Whether `ip` (address text) passed at most `maxAge` before `now`. A memory that cannot be
  // asked answers false: the client is asked again, never let through unchecked.
  virtual bool hasPassed(const std::string& ip, Clock::duration maxAge, Clock::time_point now) = 0;
  // Records a pass of `ip` at `now`, replacing an earlier one.
  virtual void setPassed(const std::string& ip, Clock::time_point now) = 0;
  // Ends the background work (the expiry task); returns once it has ended. Idempotent.
  virtual void Stop() = 0;
};

class LocalPassMemory final : public PassMemory {
 public:
  // Starts the expiry task, which forgets every pass older than `span` every `span` (at
  // least every second).
  explicit LocalPassMemory(Clock::duration span);
  ~LocalPassMemory() override;
  LocalPassMemory(const LocalPassMemory&) = delete;
  LocalPassMemory& operator=(const LocalPassMemory&) = delete;

  bool hasPassed(const std::string& ip, Clock::duration maxAge, Clock::time_point now) override;
  void setPassed(const std::string& ip, Clock::time_point now) override;
  void Stop() override;

  // Forgets every pass older than `span`.
  void sweep(Clock::duration span, Clock::time_point now);
  std::size_t passedCount();

 private:
  void IPsOutdater(std::stop_token stop, Clock::duration span);

  std::mutex passedIPsLock_;  // guards passedIPs_
  std::unordered_map<std::string, Clock::time_point> passedIPs_;

  std::mutex stopLock_;  // for the expiry task's waits
  std::condition_variable_any stopWake_;
  std::jthread outdater_;
};

}  // namespace webgate::challenge
