// When the outside captcha service keeps failing, gray-listed clients are given the proof of
// work for a cool-down instead of waiting on it, then the service is tried again.
//
//            kFailuresToSwitch failures in a row              cool-down over
//   Outside ------------------------------------> Fallback ------------------> Probation
//      ^  a verdict (pass or refusal) resets the count   ^  one failure              |
//      +-------------------------------------------------+---------------------------+
//                                 a verdict
//
// Failures are what the service cannot be blamed on the client for: no reply, a time-out, an
// HTTP status other than 200, a body that is not the verdict. A client cannot cause them, so
// no client can switch the page. Each switch is logged once.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace webgate::challenge {

class CaptchaFailover {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFailuresToSwitch = 3;

  // `outside` names the service for the log ("recaptcha"); `fallback` the one served instead.
  CaptchaFailover(std::string outside, std::string fallback, Clock::duration cooldown);

  // Whether the fallback serves at `now`. The first call after the cool-down logs the return
  // of the outside service.
  bool fallbackActive(Clock::time_point now);
  // A verification that failed for the service's sake; ignored while the fallback serves.
  void recordFailure(Clock::time_point now);
  // The service gave a verdict, for or against the client.
  void recordVerdict();

 private:
  const std::string outside_;
  const std::string fallback_;
  const Clock::duration cooldown_;

  std::mutex lock_;  // guards failures_ and fallbackUntil_
  int failures_ = 0;
  std::optional<Clock::time_point> fallbackUntil_;
};

}  // namespace webgate::challenge
