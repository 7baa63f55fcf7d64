#include "challenge/decimal.h"

#include "base/strings.h"

namespace webgate::challenge {

namespace {

base::Error parseError(std::string_view text, std::string_view why) {
  return base::Error("strconv.ParseInt: parsing " + base::quoted(text) + ": " + std::string(why));
}

}  // namespace

base::Result<std::int64_t> parseDecimal(std::string_view text, int bits) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty())
    return base::fail(parseError(text, "invalid syntax"));

  // The magnitude may reach 2^(bits-1) for a negative number.
  const std::uint64_t limit = (std::uint64_t{1} << (bits - 1)) - (negative ? 0 : 1);
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9')
      return base::fail(parseError(text, "invalid syntax"));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // A magnitude past the limit is out of range whatever follows it.
    if (value > (limit - digit) / 10)
      return base::fail(parseError(text, "value out of range"));
    value = value * 10 + digit;
  }
  if (negative)
    return static_cast<std::int64_t>(0 - value);
  return static_cast<std::int64_t>(value);
}

}  // namespace webgate::challenge
