// Test support: the seed of a randomised test. WEBGATE_TEST_SEED replays a run; without it
// each run draws a new seed. The seed is printed and recorded in the test's XML properties,
// and a failure's trace names it, so that any failing run can be repeated exactly:
//
//   WEBGATE_TEST_SEED=<printed seed> ctest -R <test> --output-on-failure
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

namespace webgate::testing_support {

inline constexpr const char* kSeedVariable = "WEBGATE_TEST_SEED";

// The seed given in WEBGATE_TEST_SEED (decimal), or a random one; a value that does not
// parse fails the test rather than silently running with another seed.
inline std::uint64_t testSeed() {
  std::uint64_t seed = 0;
  const char* text = std::getenv(kSeedVariable);
  if (text != nullptr && *text != '\0') {
    char* end = nullptr;
    errno = 0;
    seed = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0')
      ADD_FAILURE() << kSeedVariable << "=" << text << " is not a decimal number";
  } else {
    // 32 bits: what std::mt19937 takes whole, and short enough to copy from a log.
    seed = std::random_device{}();
  }
  std::cout << "seed " << seed << " (replay with " << kSeedVariable << "=" << seed << ")\n";
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  return seed;
}

// A test's seed for as long as it lives, named in the trace of every failure meanwhile:
//   const Seed seed;  std::mt19937 rng(seed.value());
class Seed {
 public:
  Seed() : value_(testSeed()), trace_(__FILE__, __LINE__, replayText(value_)) {}
  Seed(const Seed&) = delete;
  Seed& operator=(const Seed&) = delete;

  std::uint64_t value() const { return value_; }

 private:
  static std::string replayText(std::uint64_t seed) {
    return std::string(kSeedVariable) + "=" + std::to_string(seed);
  }

  std::uint64_t value_;
  ::testing::ScopedTrace trace_;
};

}  // namespace webgate::testing_support
