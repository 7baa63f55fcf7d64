// Small text helpers shared by the modules.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace webgate::base {

// Removes leading and trailing white space (space, tab, CR, LF, VT, FF).
std::string_view trimSpace(std::string_view text);
std::string toLowerAscii(std::string_view text);
// Splits at every `sep`; an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char sep);
bool containsText(std::string_view text, std::string_view part);
// Go's %q: a double-quoted text with backslash escapes.
std::string quoted(std::string_view text);

// Two lower-case hexadecimal digits per byte, in order.
std::string hexLower(std::span<const std::uint8_t> bytes);
// The value of one hexadecimal digit of either case, or -1 for any other character.
int hexDigitValue(char c);
// Appends the UTF-8 encoding of `cp`; the caller keeps it below 0x110000 (surrogates are
// encoded as they are).
void appendUtf8(std::string& out, char32_t cp);

}  // namespace webgate::base
