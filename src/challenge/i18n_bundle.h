// The loaded state of a translation bundle, shared by the file loader and the localizer.
// Internal to the localisation code; the interface is i18n.h.
#pragma once

#include <unicode/localematcher.h>
#include <unicode/locid.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "challenge/i18n.h"
#include "challenge/template.h"

namespace webgate::challenge {

// One translated message. Its "other" text is parsed once at load; a text that does not
// parse keeps its error, which surfaces when the message is asked for.
struct TranslatedMessage {
  std::optional<TemplateSet> other;
  std::optional<base::Error> parseError;
  // Set when the table gave plural forms but no "other", which is the only form used.
  bool lacksOther = false;
};

struct BundleLanguage {
  std::string tag;  // canonical BCP 47
  icu::Locale locale;
  std::map<std::string, TranslatedMessage, std::less<>> messages;
};

struct Bundle::Impl {
  std::vector<BundleLanguage> languages;  // English first
  std::unique_ptr<icu::LocaleMatcher> matcher;
};

// The canonical form of one BCP 47 tag ("pt-br" gives "pt-BR"), or nothing when the text is
// not a well-formed tag. "_" is read as "-".
std::optional<icu::Locale> parseLanguageTag(std::string_view text);
std::string canonicalTag(const icu::Locale& locale);

// Builds the matcher over `impl.languages`.
base::Status buildMatcher(Bundle::Impl& impl);

}  // namespace webgate::challenge
