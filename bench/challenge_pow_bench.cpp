// What the daemon pays for the proof of work: issuing a challenge (random salt, one HMAC) for a
// page, and checking a solved answer (parse, one HMAC, one SHA-256, the spent-challenge table).
// The answers are solved before the timing starts, so only the daemon's side is measured.
// Figures are printed, never asserted.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "challenge/pow.h"

namespace {

using webgate::challenge::PowChallenges;
using webgate::challenge::PowVerdict;

constexpr std::string_view kKey = "a benchmark key of thirty-two b.";
constexpr std::string_view kIp = "198.51.100.23";
constexpr std::string_view kUa =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 "
    "Safari/537.36";

// Solved answers at a low difficulty (the check does the same work at any difficulty).
std::vector<std::string> solvedAnswers(PowChallenges& pow, std::size_t count) {
  std::vector<std::string> answers;
  const auto now = PowChallenges::Clock::now();
  while (answers.size() < count) {
    const std::string challenge = *pow.issue(kIp, kUa, now);
    for (std::uint64_t nonce = 0;; ++nonce) {
      std::string answer = challenge + "." + std::to_string(nonce);
      if (webgate::challenge::hasWork(answer, pow.difficulty())) {
        answers.push_back(std::move(answer));
        break;
      }
    }
  }
  return answers;
}

void BM_PowIssue(benchmark::State& state) {
  PowChallenges pow(kKey, 16);
  const auto now = PowChallenges::Clock::now();
  for (auto _ : state)
    benchmark::DoNotOptimize(pow.issue(kIp, kUa, now));
}
BENCHMARK(BM_PowIssue);

// One accepted answer each: every check walks the whole way and adds to the spent table.
void BM_PowVerifyAccepted(benchmark::State& state) {
  constexpr std::size_t kAnswers = 1 << 16;
  PowChallenges pow(kKey, 4, {.maxSpent = kAnswers});
  const std::vector<std::string> answers = solvedAnswers(pow, kAnswers);
  const auto now = PowChallenges::Clock::now();
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == answers.size()) {
      state.PauseTiming();
      pow.sweep(now + std::chrono::hours(1));
      next = 0;
      state.ResumeTiming();
    }
    if (pow.verify(answers[next++], kIp, kUa, now) != PowVerdict::Accepted)
      state.SkipWithError("an answer was not accepted");
  }
}
BENCHMARK(BM_PowVerifyAccepted);

// A forged answer costs the parse and the HMAC, and never reaches the table.
void BM_PowVerifyForeign(benchmark::State& state) {
  PowChallenges pow(kKey, 4);
  const std::string answer = solvedAnswers(pow, 1).front();
  const auto now = PowChallenges::Clock::now();
  for (auto _ : state)
    benchmark::DoNotOptimize(pow.verify(answer, "198.51.100.24", kUa, now));
}
BENCHMARK(BM_PowVerifyForeign);

}  // namespace

BENCHMARK_MAIN();
