#include "store/shared_challenges.h"

#include <cstdint>

namespace webgate::store {

namespace {

// KEYS: index (sorted set: number -> issue time in ms), lengths (hash: number -> URL bytes),
// bytes (the sum of those lengths); ARGV: challenge key start, number, URL, max age in ms,
// max entries, max URL bytes. The server's clock dates the entries, so daemons whose clocks
// differ still agree on their order and age.
const StoreScript kPutScript(R"lua(
local index, lengths, total = KEYS[1], KEYS[2], KEYS[3]
local base, number, url = ARGV[1], ARGV[2], ARGV[3]
local maxAge, maxEntries, maxBytes = tonumber(ARGV[4]), tonumber(ARGV[5]), tonumber(ARGV[6])
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local bytes = tonumber(redis.call('GET', total) or '0') or 0
local function drop(n)
  bytes = bytes - (tonumber(redis.call('HGET', lengths, n) or '0') or 0)
  redis.call('HDEL', lengths, n)
  redis.call('ZREM', index, n)
  redis.call('DEL', base .. n)
end
for _, n in ipairs(redis.call('ZRANGEBYSCORE', index, '-inf', now - maxAge, 'LIMIT', 0, 1000)) do
  drop(n)
end
if redis.call('ZSCORE', index, number) then drop(number) end
redis.call('SET', base .. number, url, 'PX', maxAge)
redis.call('ZADD', index, now, number)
redis.call('HSET', lengths, number, #url)
bytes = bytes + #url
while redis.call('ZCARD', index) > maxEntries or bytes > maxBytes do
  local oldest = redis.call('ZRANGE', index, 0, 0)[1]
  if not oldest then break end
  drop(oldest)
end
if bytes < 0 then bytes = 0 end
redis.call('SET', total, bytes, 'PX', maxAge)
redis.call('PEXPIRE', index, maxAge)
redis.call('PEXPIRE', lengths, maxAge)
return 1
)lua");

// KEYS: index, lengths, bytes; ARGV: challenge key start, number. Returns the URL, or nil.
const StoreScript kTakeScript(R"lua(
local index, lengths, total = KEYS[1], KEYS[2], KEYS[3]
local key = ARGV[1] .. ARGV[2]
local url = redis.call('GET', key)
redis.call('DEL', key)
local len = redis.call('HGET', lengths, ARGV[2])
if len then
  redis.call('HDEL', lengths, ARGV[2])
  redis.call('ZREM', index, ARGV[2])
  local bytes = (tonumber(redis.call('GET', total) or '0') or 0) - (tonumber(len) or 0)
  if bytes < 0 then bytes = 0 end
  redis.call('SET', total, bytes, 'KEEPTTL')
end
return url
)lua");

}  // namespace

SharedChallenges::SharedChallenges(std::shared_ptr<RedisStore> store,
                                   challenge::ChallengeLimits limits)
    : store_(std::move(store)),
      limits_(limits),
      local_(limits),
      challengeKey_(store_->prefix() + "challenge:"),
      indexKey_(store_->prefix() + "challenges"),
      lengthsKey_(store_->prefix() + "challenge-lengths"),
      bytesKey_(store_->prefix() + "challenge-bytes") {}

void SharedChallenges::put(std::uint32_t number, std::string url, Clock::time_point now) {
  const std::string n = std::to_string(number);
  const std::string maxAge = std::to_string(std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(limits_.maxAge).count()));
  const std::string maxEntries = std::to_string(limits_.maxEntries);
  const std::string maxBytes = std::to_string(limits_.maxUrlBytes);
  const std::string_view keys[] = {indexKey_, lengthsKey_, bytesKey_};
  const std::string_view args[] = {challengeKey_, n, url, maxAge, maxEntries, maxBytes};
  if (!store_->eval(kPutScript, keys, args))
    local_.put(number, std::move(url), now);
}

std::string SharedChallenges::take(std::int64_t number, Clock::time_point now) {
  if (number < 0 || number > UINT32_MAX)
    return {};
  if (std::string url = local_.take(number, now); !url.empty())
    return url;
  const std::string n = std::to_string(number);
  const std::string_view keys[] = {indexKey_, lengthsKey_, bytesKey_};
  const std::string_view args[] = {challengeKey_, n};
  const auto reply = store_->eval(kTakeScript, keys, args);
  if (!reply || reply->kind != RedisReply::Kind::String || reply->text.size() > limits_.maxUrlBytes)
    return {};
  return reply->text;
}

}  // namespace webgate::store
