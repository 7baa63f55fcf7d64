#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../support/pow_solver.h"
#include "../support/seed.h"
#include "challenge/pow.h"

namespace webgate::challenge {
namespace {

using namespace std::chrono_literals;
using testing_support::challengeBits;
using testing_support::referenceZeroBits;
using testing_support::solvePow;
using Clock = PowChallenges::Clock;

constexpr std::string_view kKey = "a key of the test, thirty-two by";
constexpr std::string_view kIp = "192.0.2.1";
constexpr std::string_view kUa = "Mozilla/5.0 (test)";
const Clock::time_point kT0 = Clock::time_point(std::chrono::seconds(1'800'000'000));

std::string issue(PowChallenges& pow, std::string_view ip = kIp, std::string_view ua = kUa,
                  Clock::time_point now = kT0) {
  auto challenge = pow.issue(ip, ua, now);
  EXPECT_TRUE(challenge) << challenge.error().text();
  return challenge ? *challenge : std::string();
}

std::string solved(std::string_view challenge) {
  auto answer = solvePow(challenge, challengeBits(challenge));
  EXPECT_TRUE(answer);
  return answer.value_or("");
}

TEST(PowTest, LeadingZeroBits) {
  struct Case {
    std::vector<std::uint8_t> digest;
    int bits;
  };
  for (const auto& c :
       {Case{{0x80, 0}, 0}, Case{{0x40}, 1}, Case{{0x01, 0xFF}, 7}, Case{{0x00, 0x80}, 8},
        Case{{0x00, 0x00, 0x1F}, 19}, Case{{0x00, 0x00}, 16}, Case{{}, 0}}) {
    EXPECT_EQ(leadingZeroBits(c.digest), c.bits);
  }
}

// A challenge has the documented shape, and the reference solver's answer is accepted once.
TEST(PowTest, SolvedAnswerIsAcceptedOnce) {
  PowChallenges pow(kKey, 12);
  const std::string challenge = issue(pow);
  ASSERT_TRUE(challenge.starts_with("pow1.1800000300.12.")) << challenge;
  ASSERT_EQ(challenge.size(), std::string("pow1.1800000300.12.").size() + 16 + 1 + 43);
  const std::string answer = solved(challenge);
  ASSERT_LE(answer.size(), kMaxPowAnswer);

  EXPECT_EQ(pow.verify(answer, kIp, kUa, kT0 + 10s), PowVerdict::Accepted);
  EXPECT_EQ(pow.spentCount(), 1u);
  EXPECT_EQ(pow.verify(answer, kIp, kUa, kT0 + 11s), PowVerdict::Replayed);
  // Another nonce of the same challenge is a replay too.
  const auto other =
      solvePow(challenge, 12, false, std::stoull(answer.substr(answer.rfind('.') + 1)) + 1);
  ASSERT_TRUE(other);
  EXPECT_EQ(pow.verify(*other, kIp, kUa, kT0 + 12s), PowVerdict::Replayed);
  // Two challenges for the same client are two different ones.
  EXPECT_NE(issue(pow), challenge);
}

// Every way an answer can be wrong, each refused with its own verdict.
TEST(PowTest, BadAnswersAreRefused) {
  PowChallenges pow(kKey, 10, {.lifetime = 300s, .maxSpent = 100});
  PowChallenges otherKey("another key of the test, also 32", 10);
  PowChallenges easier(kKey, 6);
  const std::string challenge = issue(pow);
  const std::string answer = solved(challenge);
  const std::string expiry = challenge.substr(5, 10);  // "1800000300"
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string changed = answer;
    changed.replace(changed.find(from), from.size(), to);
    return changed;
  };
  auto unsolved = [&] {
    auto wrong = solvePow(challenge, 0, true);  // a nonce whose hash starts with a 1 bit
    return wrong.value_or("");
  };

  struct Case {
    const char* name;
    std::function<std::string()> answer;
    std::string ip = std::string(kIp);
    std::string ua = std::string(kUa);
    Clock::time_point at = kT0 + 1s;
    PowVerdict verdict;
  };
  const std::vector<Case> cases{
      {.name = "empty", .answer = [] { return std::string(); }, .verdict = PowVerdict::Malformed},
      {.name = "recaptcha_token",
       .answer = [] { return std::string("03AFcWeA5x-y_z"); },
       .verdict = PowVerdict::Malformed},
      {.name = "challenge_without_nonce",
       .answer = [&] { return challenge; },
       .verdict = PowVerdict::Malformed},
      {.name = "empty_nonce",
       .answer = [&] { return challenge + "."; },
       .verdict = PowVerdict::Malformed},
      {.name = "extra_field",
       .answer = [&] { return answer + ".1"; },
       .verdict = PowVerdict::Malformed},
      {.name = "nonce_not_digits",
       .answer = [&] { return challenge + ".1e3"; },
       .verdict = PowVerdict::Malformed},
      {.name = "negative_nonce",
       .answer = [&] { return challenge + ".-1"; },
       .verdict = PowVerdict::Malformed},
      {.name = "nonce_too_long",
       .answer = [&] { return challenge + ".12345678901234567"; },
       .verdict = PowVerdict::Malformed},
      {.name = "blank_in_nonce",
       .answer = [&] { return challenge + ". 1"; },
       .verdict = PowVerdict::Malformed},
      {.name = "salt_too_short",
       .answer = [&] { return replaced(answer.substr(19, 16), "AAAA"); },
       .verdict = PowVerdict::Malformed},
      {.name = "salt_not_base64url",
       .answer = [&] { return replaced(answer.substr(19, 16), "AAAAAAAAAAAAAAA+"); },
       .verdict = PowVerdict::Malformed},
      {.name = "mac_cut",
       .answer = [&] { return replaced(answer.substr(36, 43), answer.substr(36, 42)); },
       .verdict = PowVerdict::Malformed},
      {.name = "too_long",
       .answer = [&] { return answer + std::string(200, '0'); },
       .verdict = PowVerdict::Malformed},
      {.name = "nul_byte",
       .answer = [&] { return answer + std::string(1, '\0'); },
       .verdict = PowVerdict::Malformed},
      {.name = "other_address",
       .answer = [&] { return answer; },
       .ip = "192.0.2.2",
       .verdict = PowVerdict::Foreign},
      {.name = "ipv6_address",
       .answer = [&] { return answer; },
       .ip = "2001:db8::1",
       .verdict = PowVerdict::Foreign},
      {.name = "other_user_agent",
       .answer = [&] { return answer; },
       .ua = "curl/8.0",
       .verdict = PowVerdict::Foreign},
      {.name = "other_key",
       .answer = [&] { return solved(issue(otherKey)); },
       .verdict = PowVerdict::Foreign},
      {.name = "expiry_pushed_on",
       .answer = [&] { return replaced(expiry, "1800009999"); },
       .verdict = PowVerdict::Foreign},
      {.name = "bits_lowered",
       .answer = [&] { return replaced(".10.", ".01."); },
       .verdict = PowVerdict::Foreign},
      {.name = "salt_changed",
       .answer = [&] { return replaced(answer.substr(19, 16), "AAAAAAAAAAAAAAAA"); },
       .verdict = PowVerdict::Foreign},
      {.name = "expired",
       .answer = [&] { return answer; },
       .at = kT0 + 301s,
       .verdict = PowVerdict::Expired},
      {.name = "issued_easier",
       .answer = [&] { return solved(issue(easier)); },
       .verdict = PowVerdict::TooEasy},
      {.name = "unsolved", .answer = unsolved, .verdict = PowVerdict::Unsolved},
  };
  for (const Case& c : cases) {
    const std::string text = c.answer();
    EXPECT_EQ(pow.verify(text, c.ip, c.ua, c.at), c.verdict)
        << c.name << ": " << text << " (" << powVerdictName(pow.verify(text, c.ip, c.ua, c.at))
        << ")";
  }
  // None of them spent the challenge: the right answer still passes, at the last second.
  EXPECT_EQ(pow.spentCount(), 0u);
  EXPECT_EQ(pow.verify(answer, kIp, kUa, kT0 + 300s), PowVerdict::Accepted);
}

// The difficulty asked for is the difficulty checked: an answer with one zero bit fewer than
// required is refused, one with exactly enough accepted, at every difficulty.
TEST(PowTest, DifficultyIsHonoured) {
  for (const int bits : {1, 4, 8, 13}) {
    SCOPED_TRACE(bits);
    PowChallenges pow(kKey, bits);
    const std::string challenge = issue(pow);
    EXPECT_EQ(challengeBits(challenge), bits);
    const auto short1 = solvePow(challenge, bits - 1, /*exactly=*/true);
    const auto exact = solvePow(challenge, bits, /*exactly=*/true);
    ASSERT_TRUE(short1 && exact);
    EXPECT_EQ(pow.verify(*short1, kIp, kUa, kT0), PowVerdict::Unsolved) << *short1;
    EXPECT_TRUE(hasWork(*exact, bits));
    EXPECT_FALSE(hasWork(*short1, bits));
    EXPECT_EQ(pow.verify(*exact, kIp, kUa, kT0), PowVerdict::Accepted) << *exact;
  }
  // A setting below one still asks for work.
  PowChallenges none(kKey, 0);
  EXPECT_EQ(none.difficulty(), 1);
}

// Changing any one character of the signed part never yields an accepted answer. Seeded: a
// failure names the seed that replays it.
TEST(PowTest, AlteredChallengesAreNeverAccepted) {
  const testing_support::Seed seed;
  std::mt19937 random(static_cast<std::mt19937::result_type>(seed.value()));
  PowChallenges pow(kKey, 4);
  const std::string alphabet = "0123456789.-_ABCXYZabcxyz+/=%\x01\xff";
  for (int round = 0; round < 300; ++round) {
    const std::string challenge = issue(pow);
    std::string altered = challenge;
    const std::size_t at =
        std::uniform_int_distribution<std::size_t>(0, altered.size() - 1)(random);
    const char by =
        alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
    if (altered[at] == by)
      continue;
    altered[at] = by;
    const auto answer = solvePow(altered, 4, false, 0, 1 << 12);
    if (!answer)
      continue;
    EXPECT_NE(pow.verify(*answer, kIp, kUa, kT0), PowVerdict::Accepted) << *answer;
  }
}

// The memory of spent challenges is bounded: when it is full of unexpired ones, answers are
// refused rather than accepted unremembered; expired ones make room again.
TEST(PowTest, SpentMemoryIsBounded) {
  PowChallenges pow(kKey, 1, {.lifetime = 60s, .maxSpent = 3});
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(pow.verify(solved(issue(pow)), kIp, kUa, kT0), PowVerdict::Accepted);
  const std::string late = solved(issue(pow, kIp, kUa, kT0 + 30s));
  EXPECT_EQ(pow.verify(late, kIp, kUa, kT0 + 31s), PowVerdict::Full);
  EXPECT_EQ(pow.spentCount(), 3u);
  // Once the first three have expired, the full table sweeps them and takes the new one.
  EXPECT_EQ(pow.verify(late, kIp, kUa, kT0 + 61s), PowVerdict::Accepted);
  EXPECT_EQ(pow.spentCount(), 1u);
  EXPECT_EQ(pow.verify(late, kIp, kUa, kT0 + 62s), PowVerdict::Replayed);

  pow.sweep(kT0 + 90s);  // expiry kT0 + 90 s: not yet
  EXPECT_EQ(pow.spentCount(), 1u);
  pow.sweep(kT0 + 91s);
  EXPECT_EQ(pow.spentCount(), 0u);
}

// Threads check answers at once (the deciding threads do): each answer is accepted exactly
// once however many threads bring it at the same time, and challenges issued meanwhile stay
// good.
TEST(PowTest, ConcurrentAnswersAreAcceptedOnce) {
  PowChallenges pow(kKey, 6);
  std::vector<std::string> answers;
  for (int i = 0; i < 50; ++i)
    answers.push_back(solved(issue(pow)));
  std::atomic<int> accepted{0}, replayed{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (const std::string& answer : answers) {
        switch (pow.verify(answer, kIp, kUa, kT0)) {
          case PowVerdict::Accepted:
            ++accepted;
            break;
          case PowVerdict::Replayed:
            ++replayed;
            break;
          default:
            ++other;
        }
        auto fresh = pow.issue(kIp, kUa, kT0);
        if (!fresh || pow.verify(*fresh + ".0", kIp, kUa, kT0) == PowVerdict::Foreign)
          ++other;
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(accepted, 50);
  EXPECT_EQ(replayed, 150);
  EXPECT_EQ(other, 0);
}

TEST(PowTest, ReferenceAndDaemonCountAlike) {
  for (const std::string text : {"", "a", "pow1.x.1", "abc.123456"}) {
    EXPECT_TRUE(hasWork(text, referenceZeroBits(text))) << text;
    EXPECT_FALSE(hasWork(text, referenceZeroBits(text) + 1)) << text;
  }
}

TEST(PowTest, RandomKeysDiffer) {
  const auto a = randomPowKey();
  const auto b = randomPowKey();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace webgate::challenge
