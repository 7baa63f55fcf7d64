// Test support: a reference solver for the proof-of-work challenges, written apart from the
// daemon's code: it counts zero bits of OpenSSL's SHA-256 itself, so a fault in the daemon's
// counting or hashing shows as a disagreement.
#pragma once

#include <openssl/sha.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace webgate::testing_support {

inline int referenceZeroBits(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  int bits = 0;
  for (const unsigned char byte : digest) {
    for (int bit = 7; bit >= 0; --bit) {
      if ((byte >> bit) & 1)
        return bits;
      ++bits;
    }
  }
  return bits;
}

// The answer "<challenge>.<nonce>" with the smallest nonce from `from` on whose hash has at
// least `bits` zero bits, or, with `exactly`, exactly that many; nothing within `limit` tries.
inline std::optional<std::string> solvePow(std::string_view challenge, int bits,
                                           bool exactly = false, std::uint64_t from = 0,
                                           std::uint64_t limit = std::uint64_t{1} << 28) {
  for (std::uint64_t nonce = from; nonce < from + limit; ++nonce) {
    std::string answer = std::string(challenge) + "." + std::to_string(nonce);
    const int zeros = referenceZeroBits(answer);
    if (exactly ? zeros == bits : zeros >= bits)
      return answer;
  }
  return std::nullopt;
}

// The "<bits>" field of a challenge "pow1.<expiry>.<bits>.<salt>.<mac>".
inline int challengeBits(std::string_view challenge) {
  for (int dots = 0; dots < 2 && !challenge.empty(); challenge.remove_prefix(1)) {
    if (challenge.front() == '.')
      ++dots;
  }
  return std::stoi(std::string(challenge.substr(0, challenge.find('.'))));
}

}  // namespace webgate::testing_support
