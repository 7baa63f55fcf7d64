// The splash challenge number and how the page carries it. The number is the sum of two
// 24-bit halves ("west" and "east") of a digest over the client, its user agent and the
// moment; each half is written into the page's script as an expression made only of
// + ! ( ) [ ], so that only a client that runs JavaScript learns the sum.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "challenge/digest.h"

namespace webgate::challenge {

// A point in time with the zone it is read in: minutes east of UTC, or none for UTC itself.
struct ZonedTime {
  std::chrono::system_clock::time_point time;
  std::optional<std::int16_t> zoneOffsetMinutes;
};

// Now, in the process's local zone.
ZonedTime localNow();

// The 15-byte form of a time that the digest covers: version byte 1, the seconds since
// 0001-01-01 00:00:00 UTC (signed 64-bit), the nanoseconds within the second (signed
// 32-bit), and the zone offset in minutes (signed 16-bit, -1 for UTC), all big-endian.
std::array<std::uint8_t, 15> encodeTime(const ZonedTime& when);

// SHA-1 over the 16-byte address, the user agent and the time's 15-byte form.
Sha1Digest calcUserHash(const std::array<std::uint8_t, 16>& address, const ZonedTime& when,
                        std::string_view ua);

struct ChallengeHalves {
  std::uint32_t west = 0;  // digest bytes 0..2, big-endian
  std::uint32_t east = 0;  // digest bytes 17..19, big-endian

  // 0 .. 33554430
  std::uint32_t number() const { return west + east; }
};
ChallengeHalves splitChallenge(const Sha1Digest& digest);

// The JavaScript expression that evaluates to `number`: "+(" then one parenthesised term per
// decimal digit, joined by "+", the terms at odd positions made strings with "+[]" so the
// digits concatenate, then ")". genToken(10) is "+((+!+[])+(+![]+[]))".
std::string genToken(std::uint32_t number);

}  // namespace webgate::challenge
