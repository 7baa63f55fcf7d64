#include "challenge/splash_token.h"

#include <ctime>

namespace webgate::challenge {

namespace {

// Seconds from 0001-01-01 to 1970-01-01, both UTC, in the proleptic Gregorian calendar.
constexpr std::int64_t kUnixToYearOne = 62135596800;

template <typename Int>
void putBigEndian(std::uint8_t* out, Int value) {
  auto bits = static_cast<std::make_unsigned_t<Int>>(value);
  for (int i = sizeof(Int) - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(bits & 0xFF);
    bits >>= 8;
  }
}

std::string digitTerm(char digit) {
  if (digit == '0')
    return "+![]";
  std::string term = "+!+[]";
  for (char d = '1'; d < digit; ++d)
    term += "+!![]";
  return term;
}

}  // namespace

ZonedTime localNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr)
    return {now, std::nullopt};
  return {now, static_cast<std::int16_t>(local.tm_gmtoff / 60)};
}

std::array<std::uint8_t, 15> encodeTime(const ZonedTime& when) {
  using namespace std::chrono;
  const auto sinceEpoch = when.time.time_since_epoch();
  const auto unixSeconds = floor<seconds>(sinceEpoch);
  const auto nanos = duration_cast<nanoseconds>(sinceEpoch - unixSeconds).count();

  std::array<std::uint8_t, 15> out{};
  out[0] = 1;
  putBigEndian(&out[1], static_cast<std::int64_t>(unixSeconds.count() + kUnixToYearOne));
  putBigEndian(&out[9], static_cast<std::int32_t>(nanos));
  putBigEndian(&out[13], when.zoneOffsetMinutes.value_or(std::int16_t{-1}));
  return out;
}

Sha1Digest calcUserHash(const std::array<std::uint8_t, 16>& address, const ZonedTime& when,
                        std::string_view ua) {
  const auto time = encodeTime(when);
  return sha1({std::string_view(reinterpret_cast<const char*>(address.data()), address.size()), ua,
               std::string_view(reinterpret_cast<const char*>(time.data()), time.size())});
}

ChallengeHalves splitChallenge(const Sha1Digest& d) {
  return {static_cast<std::uint32_t>(d[0]) << 16 | static_cast<std::uint32_t>(d[1]) << 8 | d[2],
          static_cast<std::uint32_t>(d[17]) << 16 | static_cast<std::uint32_t>(d[18]) << 8 | d[19]};
}

std::string genToken(std::uint32_t number) {
  const std::string digits = std::to_string(number);
  std::string token = "+(";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    token += "(";
    token += digitTerm(digits[i]);
    if (i % 2 == 1)
      token += "+[]";
    token += ")";
    if (i + 1 < digits.size())
      token += "+";
  }
  return token + ")";
}

}  // namespace webgate::challenge
