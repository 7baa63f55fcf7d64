// SHA-1 for the challenge pages: the splash challenge numbers and the UID cookie hash both
// come from it.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace webgate::challenge {

using Sha1Digest = std::array<std::uint8_t, 20>;

// The SHA-1 digest of the pieces' bytes, concatenated in order.
Sha1Digest sha1(std::initializer_list<std::string_view> pieces);

}  // namespace webgate::challenge
