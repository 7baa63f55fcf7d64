// The self-hosted proof of work: a challenge that the daemon signs for one client (its address
// and user agent) until an expiry, which the page's script answers with a nonce that makes the
// SHA-256 of the whole answer start with the required number of zero bits. Checking an answer
// costs one HMAC and one hash and asks nothing outside; each challenge is accepted once.
//
// Challenge:  pow1.<expiry>.<bits>.<salt>.<mac>      answer:  <challenge>.<nonce>
//   expiry  Unix seconds, decimal        bits   leading zero bits required, decimal
//   salt    12 random bytes, base64url   mac    HMAC-SHA256 (base64url, 43 characters) of the
//                                               expiry, bits, salt, client address and user
//                                               agent, each length-prefixed
//   nonce   1 to 16 decimal digits (a JavaScript number counts exactly that far)
//
// Every field has a fixed alphabet and a bound, so a hostile answer is refused after reading
// at most kMaxPowAnswer bytes. The address and user agent are not in the token: the MAC only
// matches for the client it was issued to, and an answer from anywhere else is foreign.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace webgate::challenge {

inline constexpr std::string_view kPowPrefix = "pow1.";
inline constexpr std::size_t kMaxPowAnswer = 128;
inline constexpr int kMaxPowDifficulty = 32;

enum class PowVerdict {
  Accepted,
  Malformed,  // not an answer of this form
  Foreign,    // signed for another client, with another key, or altered
  Expired,
  TooEasy,   // issued for fewer bits than are required now
  Unsolved,  // the hash lacks the zero bits
  Replayed,  // its challenge was accepted before
  Full,      // the memory of spent challenges is full of unexpired ones
};

// "accepted", "malformed", "foreign", "expired", "too easy", "unsolved", "replayed", "full".
std::string_view powVerdictName(PowVerdict verdict);

// The number of leading zero bits of `digest`.
int leadingZeroBits(std::span<const std::uint8_t> digest);

// Whether the SHA-256 of `text` starts with at least `bits` zero bits.
bool hasWork(std::string_view text, int bits);

// 32 random bytes from the kernel, for a key of this process. Errors: "getrandom: <errno text>".
base::Result<std::string> randomPowKey();

class PowChallenges {
 public:
  using Clock = std::chrono::system_clock;

  struct Limits {
    std::chrono::seconds lifetime = std::chrono::minutes(5);
    // Spent challenges remembered until they expire; past this, answers are refused.
    std::size_t maxSpent = std::size_t{1} << 18;
  };

  // `key` signs the challenges (any bytes; the same on every server that shares answers).
  // `difficulty` is the number of zero bits asked for, taken into 1 to kMaxPowDifficulty.
  PowChallenges(std::string_view key, int difficulty, Limits limits);
  PowChallenges(std::string_view key, int difficulty) : PowChallenges(key, difficulty, Limits{}) {}
  ~PowChallenges();
  PowChallenges(const PowChallenges&) = delete;
  PowChallenges& operator=(const PowChallenges&) = delete;

  // A challenge for the client at `ip` (address text) with user agent `ua`, valid until now
  // plus the lifetime. Fails only when the kernel gives no random bytes or libcrypto cannot
  // compute the MAC.
  base::Result<std::string> issue(std::string_view ip, std::string_view ua, Clock::time_point now);

  // Checks an answer from the client at `ip` with user agent `ua`; an accepted answer's
  // challenge is spent from then until it expires. Never throws; any text is safe to pass.
  PowVerdict verify(std::string_view answer, std::string_view ip, std::string_view ua,
                    Clock::time_point now);

  // Forgets the spent challenges that have expired.
  void sweep(Clock::time_point now);
  std::size_t spentCount();
  int difficulty() const { return difficulty_; }

 private:
  using Salt = std::array<char, 16>;
  struct SaltHash {
    std::size_t operator()(const Salt& salt) const noexcept;
  };

  // The base64url MAC of the signed fields; empty when libcrypto fails.
  std::string mac(std::string_view expiry, std::string_view bits, std::string_view salt,
                  std::string_view ip, std::string_view ua) const;
  PowVerdict spend(const Salt& salt, std::int64_t expiry, std::int64_t now);

  const int difficulty_;
  const Limits limits_;
  // Keyed once; each MAC works on a copy, so threads never share a context in use.
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> keyed_;

  std::mutex spentLock_;                                    // guards spent_ and lastFullSweep_
  std::unordered_map<Salt, std::int64_t, SaltHash> spent_;  // salt -> expiry (Unix seconds)
  std::int64_t lastFullSweep_ = 0;
};

}  // namespace webgate::challenge
