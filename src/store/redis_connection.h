// One connection to a Redis server through hiredis, used without blocking: connecting and
// every command run under a deadline that the caller gives, so that a server that is gone,
// slow or silent costs at most that long. A connection that failed once (closed, timed out,
// a reply that does not parse) is in an unknown state and is only closed afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/store_url.h"

struct redisContext;

namespace webgate::store {

struct RedisReply {
  enum class Kind { Nil, String, Integer, Status, Error, Other };

  Kind kind = Kind::Nil;
  std::string text;  // String, Status and Error
  long long integer = 0;
};

class RedisConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects, authenticates when the URL has a password, selects its database and checks
  // that the server answers, all before `deadline`. A host name is resolved here, which may
  // block beyond the deadline: only background work opens connections. Errors never hold
  // the password.
  static base::Result<RedisConnection> open(const StoreUrl& url, Clock::time_point deadline);

  RedisConnection(RedisConnection&&) noexcept;
  RedisConnection& operator=(RedisConnection&&) noexcept;
  ~RedisConnection();

  // Sends one command and reads its reply before `deadline`. An error reply of the server
  // is a reply (Kind::Error); a failure of the connection is an error, after which this
  // connection must not be used again.
  base::Result<RedisReply> command(std::span<const std::string_view> args,
                                   Clock::time_point deadline);

 private:
  explicit RedisConnection(redisContext* context);

  struct Free {
    void operator()(redisContext* context) const;
  };
  std::unique_ptr<redisContext, Free> context_;
};

}  // namespace webgate::store
