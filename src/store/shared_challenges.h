// The issued splash challenges in a shared Redis store, so that a challenge issued by one
// daemon can be answered at another, and survives a reload or restart. The table's bounds
// hold per key prefix: each key expires after maxAge, and beyond maxEntries entries or
// maxUrlBytes bytes of URLs the oldest are dropped first (one Lua script keeps an index of
// issue times and the URL bytes, so that all daemons of a prefix share one bound).
//
// While the store is down, challenges are issued into this daemon's own table; an answer is
// looked up there first, then in the store.
#pragma once

#include <memory>

#include "challenge/challenge_store.h"
#include "challenge/challenge_table.h"
#include "store/redis_store.h"

namespace webgate::store {

class SharedChallenges final : public challenge::ChallengeStore {
 public:
  SharedChallenges(std::shared_ptr<RedisStore> store, challenge::ChallengeLimits limits = {});

  void put(std::uint32_t number, std::string url, Clock::time_point now) override;
  // A value in the store that is not a string, or is longer than maxUrlBytes, is a miss.
  std::string take(std::int64_t number, Clock::time_point now) override;

 private:
  const std::shared_ptr<RedisStore> store_;
  const challenge::ChallengeLimits limits_;
  challenge::ChallengeTable local_;
  // Keys: the challenges' common start, the index of issue times, the URL lengths and their
  // sum.
  const std::string challengeKey_, indexKey_, lengthsKey_, bytesKey_;
};

}  // namespace webgate::store
