#include "store/shared_passes.h"

#include <charconv>
#include <cstdint>
#include <optional>

namespace webgate::store {

namespace {

using SystemClock = std::chrono::system_clock;

// Wall-clock time for a point of the steady clock: the store is shared between hosts and
// outlives this process, so it holds times of the epoch.
std::int64_t epochMillis(challenge::PassMemory::Clock::time_point when) {
  const auto wall = SystemClock::now() + std::chrono::duration_cast<SystemClock::duration>(
                                             when - challenge::PassMemory::Clock::now());
  return std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
}

std::optional<std::int64_t> parseMillis(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0)
    return std::nullopt;
  return value;
}

}  // namespace

SharedPasses::SharedPasses(std::shared_ptr<RedisStore> store, Clock::duration span)
    : store_(std::move(store)),
      // The local sweep treats a span below a second as "forget at the next sweep", a second
      // later at most; a key needs a lifetime of at least a millisecond.
      lifetime_(std::max<std::chrono::milliseconds>(
          std::chrono::duration_cast<std::chrono::milliseconds>(span), std::chrono::seconds(1))),
      local_(span) {}

bool SharedPasses::hasPassed(const std::string& ip, Clock::duration maxAge, Clock::time_point now) {
  if (local_.hasPassed(ip, maxAge, now))
    return true;
  const std::string key = store_->prefix() + "pass:" + ip;
  const std::string_view get[] = {"GET", key};
  const auto reply = store_->command(get);
  if (!reply || reply->kind != RedisReply::Kind::String)
    return false;
  const auto passed = parseMillis(reply->text);
  if (!passed)
    return false;
  const std::chrono::milliseconds age(epochMillis(now) - *passed);
  return age >= -clockSkew && age <= maxAge;
}

void SharedPasses::setPassed(const std::string& ip, Clock::time_point now) {
  const std::string key = store_->prefix() + "pass:" + ip;
  const std::string when = std::to_string(epochMillis(now));
  const std::string lifetime = std::to_string(lifetime_.count());
  const std::string_view set[] = {"SET", key, when, "PX", lifetime};
  if (!store_->command(set))
    local_.setPassed(ip, now);
}

void SharedPasses::Stop() {
  local_.Stop();
}

}  // namespace webgate::store
