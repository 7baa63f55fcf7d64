// Decimal integers read the way the challenge answers and cookie expiries have always been
// read: an optional sign, then decimal digits only, with the errors worded as operators
// know them from the log ("strconv.ParseInt: parsing "abc": invalid syntax").
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace webgate::challenge {

// Parses `text` as a signed integer of `bits` bits (8 to 64). Fails with
//   strconv.ParseInt: parsing "<text>": invalid syntax      (empty, no digits, other bytes)
//   strconv.ParseInt: parsing "<text>": value out of range  (too large for `bits`)
base::Result<std::int64_t> parseDecimal(std::string_view text, int bits);

}  // namespace webgate::challenge
