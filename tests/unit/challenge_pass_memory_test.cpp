// The captcha passes kept by this daemon alone: both age bounds, the sweep and its task.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "challenge/pass_memory.h"

namespace webgate::challenge {
namespace {

using std::chrono::seconds;

TEST(LocalPassMemoryTest, PassesAgeOutByBothBounds) {
  LocalPassMemory memory(std::chrono::hours(1));
  const auto t0 = PassMemory::Clock::now();
  memory.setPassed("192.0.2.1", t0);
  memory.setPassed("192.0.2.2", t0 - seconds(100));
  memory.setPassed("192.0.2.2", t0);  // the later pass replaces the earlier one

  EXPECT_TRUE(memory.hasPassed("192.0.2.1", std::chrono::minutes(4), t0 + seconds(240)));
  EXPECT_FALSE(memory.hasPassed("192.0.2.1", std::chrono::minutes(4), t0 + seconds(241)));
  EXPECT_TRUE(memory.hasPassed("192.0.2.2", seconds(10), t0 + seconds(10)));
  EXPECT_FALSE(memory.hasPassed("192.0.2.3", std::chrono::minutes(4), t0));

  memory.sweep(seconds(60), t0 + seconds(60));  // exactly S old: kept
  EXPECT_EQ(memory.passedCount(), 2U);
  memory.setPassed("192.0.2.3", t0 + seconds(30));
  memory.sweep(seconds(60), t0 + seconds(61));
  EXPECT_EQ(memory.passedCount(), 1U);
  EXPECT_FALSE(memory.hasPassed("192.0.2.1", std::chrono::minutes(4), t0 + seconds(61)));
  EXPECT_TRUE(memory.hasPassed("192.0.2.3", std::chrono::minutes(4), t0 + seconds(61)));
}

TEST(LocalPassMemoryTest, ExpiryTaskSweepsEverySpan) {
  LocalPassMemory memory(seconds(1));
  memory.setPassed("192.0.2.1", PassMemory::Clock::now());
  EXPECT_TRUE(memory.hasPassed("192.0.2.1", std::chrono::minutes(4), PassMemory::Clock::now()));
  // Forgotten by the first sweep that finds it older than a second: within two seconds.
  const auto deadline = std::chrono::steady_clock::now() + seconds(5);
  while (memory.passedCount() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(memory.passedCount(), 0U);
  EXPECT_FALSE(memory.hasPassed("192.0.2.1", std::chrono::minutes(4), PassMemory::Clock::now()));
}

}  // namespace
}  // namespace webgate::challenge
