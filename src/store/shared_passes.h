// The captcha passes in a shared Redis store, so that a client that solved the captcha at one
// daemon passes at the others, also after a reload or restart. Each pass is one key,
// "<prefix>pass:<address>", holding the time of the pass in milliseconds since the epoch and
// expiring after the local table's sweep span (captcha_check_ttl), so that the store forgets
// what the local table would have forgotten.
//
// While the store is down, passes are recorded in this daemon's own table, which is asked
// first; the store is asked only when it holds nothing for the address.
#pragma once

#include <memory>

#include "challenge/pass_memory.h"
#include "store/redis_store.h"

namespace webgate::store {

class SharedPasses final : public challenge::PassMemory {
 public:
  // `span` is captcha_check_ttl: the keys' lifetime and the local table's sweep span.
  SharedPasses(std::shared_ptr<RedisStore> store, Clock::duration span);

  // A stored value that is not a time in milliseconds, or lies more than clockSkew in the
  // future, is a miss: what the store holds is never taken on trust.
  bool hasPassed(const std::string& ip, Clock::duration maxAge, Clock::time_point now) override;
  void setPassed(const std::string& ip, Clock::time_point now) override;
  void Stop() override;

  // How far another daemon's clock may run ahead of this one's.
  static constexpr std::chrono::seconds clockSkew{5};

 private:
  const std::shared_ptr<RedisStore> store_;
  const std::chrono::milliseconds lifetime_;
  challenge::LocalPassMemory local_;
};

}  // namespace webgate::store
