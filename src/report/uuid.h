// Event IDs given by a log entry: a UUID in one of three written forms, sent to Sentry as 32
// lower-case hexadecimal digits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace webgate::report {

using uuid = std::array<std::uint8_t, 16>;

// Accepts 32 hexadecimal digits; the 36-character form with "-" at 8, 13, 18 and 23; or that
// form after "urn:uuid:" in any case. Digits of either case. Anything else gives nothing.
std::optional<uuid> parseUUID(std::string_view text);

// The 32 lower-case digits, without dashes.
std::string noDashString(const uuid& id);

}  // namespace webgate::report
