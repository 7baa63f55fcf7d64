// The splash page's texts: one built-in fragment per language, chosen from the
// Accept-Language header by a deliberately simple rule (the first two consecutive lower-case
// letters of each comma-separated piece), independent of the captcha page's translations.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace webgate::challenge {

struct localeFragment {
  std::string_view title;
  std::string_view message;
};

// The 26 fragments by two-letter code ("en", "de", ... "br", "cn", "ua").
const std::map<std::string_view, localeFragment>& splashFragments();

// The fragment code for an Accept-Language value: for each piece between commas, in order,
// the first two consecutive lower-case ASCII letters; the first pair that is a known code
// wins. "en" when no piece names one.
std::string getLocaleFromHeader(std::string_view value);

}  // namespace webgate::challenge
