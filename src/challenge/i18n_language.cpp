// Language tags, Accept-Language values and the choice of a bundle language for a request.
#include <unicode/localematcher.h>
#include <unicode/locid.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "challenge/i18n_bundle.h"

namespace webgate::challenge {

namespace {

// A client's header could name thousands of ranges; no browser sends more than a few.
constexpr std::ptrdiff_t kMaxSeparators = 1000;

// Names that some clients send instead of tags, read the way Go's language package reads them.
std::optional<std::string_view> fallbackTag(std::string_view name) {
  if (name == "english")
    return "en";
  if (name == "deutsch")
    return "de";
  if (name == "italian")
    return "it";
  if (name == "french")
    return "fr";
  return std::nullopt;
}

// The number after "q=" (blanks allowed around "="); nothing when it is not a non-negative
// decimal number.
std::optional<double> parseWeight(std::string_view text) {
  if (text.empty() || (text.front() != 'q' && text.front() != 'Q'))
    return std::nullopt;
  text = base::trimSpace(text.substr(1));
  if (text.empty() || text.front() != '=')
    return std::nullopt;
  text = base::trimSpace(text.substr(1));
  double weight = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), weight, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size() || !(weight >= 0)) {
    return std::nullopt;
  }
  return weight;
}

base::Result<std::vector<icu::Locale>> acceptLanguageLocales(std::string_view value) {
  if (std::ranges::count(value, '-') > kMaxSeparators ||
      std::ranges::count(value, ',') > kMaxSeparators) {
    return base::fail("language: tag list exceeds max length");
  }
  struct Range {
    icu::Locale locale;
    double weight;
  };
  std::vector<Range> ranges;
  for (const std::string_view piece : base::split(value, ',')) {
    const std::string_view entry = base::trimSpace(piece);
    if (entry.empty())
      continue;
    const auto semicolon = entry.find(';');
    const std::string_view tag = base::trimSpace(entry.substr(0, semicolon));
    double weight = 1;
    if (semicolon != std::string_view::npos) {
      const auto parsed = parseWeight(base::trimSpace(entry.substr(semicolon + 1)));
      if (!parsed)
        return base::fail("language: invalid weight");
      weight = *parsed;
    }
    if (tag == "*")
      continue;
    const auto locale = parseLanguageTag(fallbackTag(tag).value_or(tag));
    if (!locale)
      return base::fail("language: tag is not well-formed");
    // A weight of 0 means "not acceptable", so such a range must never be chosen.
    if (weight > 0)
      ranges.push_back(Range{*locale, weight});
  }
  std::ranges::stable_sort(ranges, std::greater<>(), &Range::weight);
  std::vector<icu::Locale> locales;
  for (auto& range : ranges)
    locales.push_back(std::move(range.locale));
  return locales;
}

}  // namespace

std::optional<icu::Locale> parseLanguageTag(std::string_view text) {
  if (text.empty())
    return std::nullopt;
  std::string tag(text);
  std::ranges::replace(tag, '_', '-');
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::forLanguageTag(tag, status);
  if (U_FAILURE(status) || locale.isBogus())
    return std::nullopt;
  return locale;
}

std::string canonicalTag(const icu::Locale& locale) {
  UErrorCode status = U_ZERO_ERROR;
  std::string tag = locale.toLanguageTag<std::string>(status);
  return U_FAILURE(status) ? std::string("und") : tag;
}

base::Result<std::vector<std::string>> parseAcceptLanguage(std::string_view value) {
  auto locales = acceptLanguageLocales(value);
  if (!locales)
    return std::unexpected(locales.error());
  std::vector<std::string> tags;
  for (const auto& locale : *locales)
    tags.push_back(canonicalTag(locale));
  return tags;
}

base::Status buildMatcher(Bundle::Impl& impl) {
  std::vector<icu::Locale> supported;
  for (const auto& language : impl.languages)
    supported.push_back(language.locale);
  const icu::Locale english = impl.languages.front().locale;
  UErrorCode status = U_ZERO_ERROR;
  auto matcher = icu::LocaleMatcher::Builder()
                     .setSupportedLocales(supported.begin(), supported.end())
                     .setDefaultLocale(&english)
                     .build(status);
  if (U_FAILURE(status)) {
    return base::fail(std::string("language matcher: ") + u_errorName(status));
  }
  impl.matcher = std::make_unique<icu::LocaleMatcher>(std::move(matcher));
  return {};
}

Localizer::Localizer(std::shared_ptr<const Bundle> bundle,
                     const std::vector<std::string_view>& languages)
    : bundle_(std::move(bundle)) {
  std::vector<icu::Locale> desired;
  for (const auto value : languages) {
    auto locales = acceptLanguageLocales(value);
    if (!locales)
      continue;
    desired.insert(desired.end(), locales->begin(), locales->end());
  }
  if (desired.empty() || !bundle_->impl_->matcher)
    return;
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::RangeIterator<std::vector<icu::Locale>::const_iterator> it(desired.begin(),
                                                                          desired.end());
  const auto result = bundle_->impl_->matcher->getBestMatchResult(it, status);
  // No match, or a matcher failure, leaves the default language.
  if (U_SUCCESS(status) && result.getSupportedIndex() > 0) {
    matched_ = static_cast<std::size_t>(result.getSupportedIndex());
  }
}

const std::string& Localizer::matchedTag() const {
  return bundle_->impl_->languages[matched_].tag;
}

}  // namespace webgate::challenge
