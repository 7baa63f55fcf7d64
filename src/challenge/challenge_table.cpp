#include "challenge/challenge_table.h"

namespace webgate::challenge {

ChallengeTable::ChallengeTable(ChallengeLimits limits) : limits_(limits) {
  sessions_.reserve(1000);
}

void ChallengeTable::put(std::uint32_t number, std::string url, Clock::time_point now) {
  const std::lock_guard lock(sessionsLock_);
  if (const auto it = sessions_.find(number); it != sessions_.end())
    eraseLocked(it);
  urlBytes_ += url.size();
  order_.push_back(number);
  sessions_.emplace(number, Entry{std::move(url), now, std::prev(order_.end())});
  pruneLocked(now);
}

std::string ChallengeTable::take(std::int64_t number, Clock::time_point now) {
  if (number < 0 || number > UINT32_MAX)
    return {};
  const std::lock_guard lock(sessionsLock_);
  const auto it = sessions_.find(static_cast<std::uint32_t>(number));
  if (it == sessions_.end())
    return {};
  std::string url = now - it->second.issued <= limits_.maxAge ? it->second.url : std::string();
  eraseLocked(it);
  return url;
}

std::size_t ChallengeTable::size() const {
  const std::lock_guard lock(sessionsLock_);
  return sessions_.size();
}

std::size_t ChallengeTable::urlBytes() const {
  const std::lock_guard lock(sessionsLock_);
  return urlBytes_;
}

void ChallengeTable::eraseLocked(std::unordered_map<std::uint32_t, Entry>::iterator it) {
  urlBytes_ -= it->second.url.size();
  order_.erase(it->second.order);
  sessions_.erase(it);
}

void ChallengeTable::pruneLocked(Clock::time_point now) {
  // Entries are ordered by issue time, so the expired ones are all at the front.
  while (!order_.empty()) {
    const auto oldest = sessions_.find(order_.front());
    const bool over = sessions_.size() > limits_.maxEntries || urlBytes_ > limits_.maxUrlBytes ||
                      now - oldest->second.issued > limits_.maxAge;
    if (!over)
      break;
    eraseLocked(oldest);
  }
}

}  // namespace webgate::challenge
