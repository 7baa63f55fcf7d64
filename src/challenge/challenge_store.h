// Where issued splash challenges are kept until they are answered: this daemon's own table,
// or a store that several daemons share. The splash code sees only this interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace webgate::challenge {

class ChallengeStore {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~ChallengeStore() = default;

  // Stores `url` under `number`, replacing an entry with the same number. Never fails: a
  // store that cannot keep it keeps it somewhere else or drops its oldest entries.
  virtual void put(std::uint32_t number, std::string url, Clock::time_point now) = 0;
  // Removes the entry of `number` and returns its URL; empty when there is none (also when it
  // has expired, or when the number is outside 0..UINT32_MAX).
  virtual std::string take(std::int64_t number, Clock::time_point now) = 0;
};

}  // namespace webgate::challenge
