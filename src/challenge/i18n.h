// Localisation of the captcha page texts: a bundle of translations (English built in, plus the
// "active.<language>.toml" files of the translations directory), and per-request localizers
// that pick the bundle language that best matches the request's languages (BCP 47 matching).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "challenge/template.h"

namespace webgate::challenge {

// A message ID with its built-in English text (a template over the message data).
struct DefaultMessage {
  std::string_view id;
  std::string_view other;
};

// The four captcha page texts and their English wording.
inline constexpr DefaultMessage kNoticeMessage{
    "Notice",
    "We have noticed an unusual activity from your <b>IP {{.ClientIP}}</b> and blocked access "
    "to this website."};
inline constexpr DefaultMessage kConfirmMessage{"Confirm",
                                                "Please confirm that you are not a robot."};
inline constexpr DefaultMessage kUnblockedMessage{"Unblocked",
                                                  "IP {{.ClientIP}} has been unblocked."};
inline constexpr DefaultMessage kProtectedByMessage{"ProtectedBy", "is protected by Calvexa"};

// The texts that came later: what a browser without JavaScript shows, and what the
// proof-of-work page says while it works and when it could not finish. Translation files
// written before them may lack them; such a language takes the English text (see localize).
inline constexpr DefaultMessage kNoScriptMessage{
    "NoScript",
    "This check needs JavaScript. Please turn on JavaScript in your browser and reload the "
    "page."};
inline constexpr DefaultMessage kPowWorkingMessage{
    "PowWorking",
    "Your browser is completing a short security check. The page will continue by itself in a "
    "moment."};
inline constexpr DefaultMessage kPowFailedMessage{
    "PowFailed", "The security check could not be completed. Please reload the page."};

// The language tag of the built-in texts, the bundle's default language.
inline constexpr std::string_view kDefaultLanguage = "en";

// The translations of one daemon start. Read-only once loaded: any number of threads may make
// localizers from it and localize at once, without a lock.
class Bundle {
 public:
  // Loads every file of `translationsDir` named "active.<language>.toml", in byte order of
  // the names. Fails with
  //   "i18n: failed to open translations dir: <cause>" when the directory cannot be examined,
  //   "i18n: <last path element> is not a dir" when it is something else,
  //   "i18n: failed to load translations: <cause>" when its entries cannot be listed,
  //   "i18n: failed to load translation <path>: <cause>" for the first file that cannot be
  //   read, parsed as TOML, or understood as messages, or whose name holds no language tag.
  // A directory without such files gives a bundle with English only.
  static base::Result<std::shared_ptr<const Bundle>> load(std::string_view translationsDir);

  // A bundle with the built-in English texts only.
  static std::shared_ptr<const Bundle> english();

  ~Bundle();
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  // The bundle's language tags in canonical BCP 47 form: "en" first, then each file's language
  // in load order, each once.
  std::vector<std::string> languages() const;

  // The loaded state; only the loader makes one.
  struct Impl;
  explicit Bundle(std::unique_ptr<Impl> impl);

 private:
  friend class Localizer;
  std::unique_ptr<Impl> impl_;
};

// A localized text and the language tag it was taken from ("en", "de", "pt-BR").
struct Localized {
  std::string text;
  std::string tag;
};

// The languages of one request, matched once against the bundle.
class Localizer {
 public:
  // `languages` are Accept-Language values in order of preference (the request's locale, then
  // the header's value); each contributes its ranges by descending weight, ranges with the
  // weight 0 are left out, and a value that does not parse contributes nothing. When nothing
  // matches a bundle language, English is taken.
  Localizer(std::shared_ptr<const Bundle> bundle, const std::vector<std::string_view>& languages);

  // The message's text in the matched language, run as a template on `data`. When the matched
  // language is not English and lacks the message, this is the error
  // "message "<id>" not found in language "<tag>""; a table without an "other" text, a text
  // that does not parse and a failed execution are errors too.
  base::Result<Localized> localize(const DefaultMessage& message,
                                   const TemplateData& data = {}) const;
  // The same, except that a matched language lacking the message gives the English text
  // (the English file's, else the built-in one) with the tag "en" instead of an error.
  base::Result<Localized> localizeOrEnglish(const DefaultMessage& message,
                                            const TemplateData& data = {}) const;

  // The bundle language that the request's languages matched.
  const std::string& matchedTag() const;

 private:
  std::shared_ptr<const Bundle> bundle_;
  std::size_t matched_ = 0;  // index into the bundle's languages
};

// Reads one Accept-Language value: language ranges separated by commas, each with an
// optional ";q=<weight>", ordered by descending weight (equal weights keep their order).
// Returns the canonical tags; "*" and ranges of weight 0 are left out. A range that is not a
// well-formed language tag, or a weight that is not a non-negative decimal number, makes the
// whole value an error.
base::Result<std::vector<std::string>> parseAcceptLanguage(std::string_view value);

}  // namespace webgate::challenge
