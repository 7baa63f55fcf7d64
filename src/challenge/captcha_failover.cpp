#include "challenge/captcha_failover.h"

#include <fmt/format.h>

#include "base/logger.h"

namespace webgate::challenge {

CaptchaFailover::CaptchaFailover(std::string outside, std::string fallback,
                                 Clock::duration cooldown)
    : outside_(std::move(outside)), fallback_(std::move(fallback)), cooldown_(cooldown) {}

bool CaptchaFailover::fallbackActive(Clock::time_point now) {
  const std::lock_guard lock(lock_);
  if (!fallbackUntil_)
    return false;
  if (now < *fallbackUntil_)
    return true;
  fallbackUntil_.reset();
  // On probation: the service's first failure switches back at once.
  failures_ = kFailuresToSwitch - 1;
  base::logInfo(fmt::format("captcha service {} is tried again after the cool-down", outside_),
                {{"provider", outside_}});
  return false;
}

void CaptchaFailover::recordFailure(Clock::time_point now) {
  const std::lock_guard lock(lock_);
  if (fallbackUntil_)
    return;
  if (++failures_ < kFailuresToSwitch)
    return;
  failures_ = 0;
  fallbackUntil_ = now + cooldown_;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(cooldown_).count();
  base::logWarning(fmt::format("captcha service {} is failing: serving {} for {} s", outside_,
                               fallback_, seconds),
                   {{"provider", outside_}, {"fallback", fallback_}});
}

void CaptchaFailover::recordVerdict() {
  const std::lock_guard lock(lock_);
  if (!fallbackUntil_)
    failures_ = 0;
}

}  // namespace webgate::challenge
