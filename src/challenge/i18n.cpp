#include "challenge/i18n.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "challenge/i18n_bundle.h"

namespace webgate::challenge {

Bundle::Bundle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Bundle::~Bundle() = default;

std::shared_ptr<const Bundle> Bundle::english() {
  auto impl = std::make_unique<Impl>();
  impl->languages.push_back(BundleLanguage{std::string(kDefaultLanguage), icu::Locale("en"), {}});
  // Without a matcher (ICU out of memory) every localizer keeps English, which is all
  // this bundle holds anyway.
  (void)buildMatcher(*impl);
  return std::make_shared<const Bundle>(std::move(impl));
}

std::vector<std::string> Bundle::languages() const {
  std::vector<std::string> tags;
  for (const auto& language : impl_->languages)
    tags.push_back(language.tag);
  return tags;
}

namespace {

base::Result<Localized> builtIn(const DefaultMessage& message, const TemplateData& data,
                                const std::string& tag) {
  TemplateSet set;
  if (auto parsed = set.parse(message.id, message.other); !parsed)
    return std::unexpected(parsed.error());
  auto text = set.execute(message.id, data);
  if (!text)
    return std::unexpected(text.error());
  return Localized{std::move(*text), tag};
}

base::Result<Localized> translated(const DefaultMessage& message, const TemplateData& data,
                                   const TranslatedMessage& found, const std::string& tag) {
  if (found.parseError)
    return std::unexpected(*found.parseError);
  if (found.lacksOther || !found.other) {
    return base::fail(
        fmt::format("message {} has no plural form \"other\"", base::quoted(message.id)));
  }
  auto text = found.other->execute(message.id, data);
  if (!text)
    return std::unexpected(text.error());
  return Localized{std::move(*text), tag};
}

}  // namespace

base::Result<Localized> Localizer::localize(const DefaultMessage& message,
                                            const TemplateData& data) const {
  const auto& languages = bundle_->impl_->languages;
  const BundleLanguage& language = languages[matched_];
  const auto found = language.messages.find(message.id);
  if (found == language.messages.end() && matched_ != 0) {
    // English would serve, but the page must not mix languages: the caller is told.
    return base::fail(fmt::format("message {} not found in language {}", base::quoted(message.id),
                                  base::quoted(language.tag)));
  }
  if (found == language.messages.end())
    return builtIn(message, data, language.tag);
  return translated(message, data, found->second, language.tag);
}

base::Result<Localized> Localizer::localizeOrEnglish(const DefaultMessage& message,
                                                     const TemplateData& data) const {
  const auto& languages = bundle_->impl_->languages;
  if (languages[matched_].messages.contains(message.id))
    return localize(message, data);
  const BundleLanguage& english = languages.front();
  const auto found = english.messages.find(message.id);
  if (found == english.messages.end())
    return builtIn(message, data, english.tag);
  return translated(message, data, found->second, english.tag);
}

}  // namespace webgate::challenge
