// Small text helpers shared by the modules.
#pragma once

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

}  // namespace webgate::base
