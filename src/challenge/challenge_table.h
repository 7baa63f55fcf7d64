// The issued splash challenges: challenge number to the URL that a solved challenge returns
// the client to. Each page stores the requested URL, which a client chooses, so the table is
// bounded: an entry that is not answered within maxAge is forgotten, and beyond maxEntries
// entries or maxUrlBytes bytes of URLs the oldest entries are dropped first. A browser
// answers within a second or two, far inside these bounds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "challenge/challenge_store.h"

namespace webgate::challenge {

struct ChallengeLimits {
  std::size_t maxEntries = 100'000;
  std::size_t maxUrlBytes = std::size_t{32} << 20;
  std::chrono::steady_clock::duration maxAge = std::chrono::minutes(10);
};

class ChallengeTable final : public ChallengeStore {
 public:
  explicit ChallengeTable(ChallengeLimits limits = {});

  // Stores `url` under `number`, replacing an entry with the same number, then drops what
  // the bounds no longer admit.
  void put(std::uint32_t number, std::string url, Clock::time_point now) override;
  // Removes the entry of `number` and returns its URL; empty when there is none, or when
  // it has outlived maxAge.
  std::string take(std::int64_t number, Clock::time_point now) override;

  std::size_t size() const;
  std::size_t urlBytes() const;

 private:
  struct Entry {
    std::string url;
    Clock::time_point issued;
    std::list<std::uint32_t>::iterator order;
  };

  void eraseLocked(std::unordered_map<std::uint32_t, Entry>::iterator it);
  void pruneLocked(Clock::time_point now);

  const ChallengeLimits limits_;
  mutable std::mutex sessionsLock_;  // guards sessions_, order_ and urlBytes_
  std::unordered_map<std::uint32_t, Entry> sessions_;
  std::list<std::uint32_t> order_;  // numbers, oldest first
  std::size_t urlBytes_ = 0;
};

}  // namespace webgate::challenge
