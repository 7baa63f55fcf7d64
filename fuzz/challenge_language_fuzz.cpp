// The request's languages: Accept-Language parsing, the match against the translations'
// languages that picks the captcha page's texts, and the splash page's simpler rule. The
// input holds the request's locale, its Accept-Language value, its address and its host,
// one per line; the page is made from small built-in templates. Whatever the request
// carries, the address and the host reach the page escaped.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "challenge/captcha.h"
#include "challenge/html.h"
#include "challenge/i18n.h"
#include "challenge/splash_locale.h"
#include "challenge/template.h"
#include "config/config.h"
#include "fuzz_support.h"

namespace {

using namespace webgate;
namespace ch = challenge;

std::shared_ptr<const ch::Bundle> gBundle;
std::unique_ptr<ch::Captcha> gCaptcha;

void writeTranslation(const std::filesystem::path& dir, std::string_view language,
                      std::string_view notice) {
  fuzz::writeFile(
      dir / ("active." + std::string(language) + ".toml"),
      "Notice = \"" + std::string(notice) +
          "\"\nConfirm = \"c\"\nUnblocked = \"u {{.ClientIP}}\"\nProtectedBy = \"p\"\n");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogs();
  const auto dir = fuzz::scratchDir() / "translations";
  std::filesystem::create_directories(dir);
  writeTranslation(dir, "de", "de {{.ClientIP}}");
  writeTranslation(dir, "pt-BR", "pt-BR {{.ClientIP}}");
  writeTranslation(dir, "zh-Hant", "zh-Hant {{.ClientIP}}");
  writeTranslation(dir, "sr-Latn", "sr-Latn");
  auto bundle = ch::Bundle::load(dir.string());
  if (!bundle)
    std::abort();
  gBundle = *bundle;

  ch::TemplateSet templates;
  if (!templates.parse(
          "captcha_index",
          "<html lang=\"{{.Locale}}\">{{template \"head\" .}}{{template \"body\" .}}") ||
      !templates.parse("head", "<title>{{.Domain}}</title>") ||
      !templates.parse("body",
                       "{{.NoticeMsg}}|{{.ConfirmMsg}}|{{.UnblockedMsg}}|{{.ProtectedByMsg}}"))
    std::abort();
  config::Config config;
  config.CaptchaSiteKey = "site-key";
  config.CaptchaCheckTTL = 3600;
  gCaptcha =
      std::make_unique<ch::Captcha>(config, gBundle, std::move(templates), ch::CaptchaOptions{});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Pieces lines(data, size, '\n');
  const std::string_view locale = lines.next();
  const std::string_view acceptLanguage = lines.next();
  const std::string_view ip = lines.next();
  const std::string_view domain = lines.rest();

  for (const std::string_view value : {locale, acceptLanguage}) {
    if (const auto tags = ch::parseAcceptLanguage(value)) {
      for (const std::string& tag : *tags)
        FUZZ_CHECK(!tag.empty() && tag != "*");
    }
  }

  std::vector<std::string_view> languages;
  if (!locale.empty())
    languages.push_back(locale);
  languages.push_back(acceptLanguage);
  const ch::Localizer localizer(gBundle, languages);
  const std::vector<std::string> known = gBundle->languages();
  FUZZ_CHECK(std::find(known.begin(), known.end(), localizer.matchedTag()) != known.end());

  const auto page = gCaptcha->genCaptchaPage(ip, domain, locale, acceptLanguage);
  FUZZ_CHECK(page.has_value());
  FUZZ_CHECK(page->starts_with("<html lang=\"" + localizer.matchedTag() + "\">"));
  // The host fills the title, escaped; the only markup of the texts is the English
  // notice's <b></b>, so a raw address would add more.
  const std::size_t title = page->find("<title>");
  const std::size_t titleEnd = page->find("</title>", title);
  FUZZ_CHECK(title != std::string::npos && titleEnd != std::string::npos);
  FUZZ_CHECK(page->substr(title + 7, titleEnd - title - 7) == ch::htmlEscape(domain));
  FUZZ_CHECK(
      std::count(page->begin() + static_cast<std::ptrdiff_t>(titleEnd + 8), page->end(), '<') <= 2);

  const std::string code = ch::getLocaleFromHeader(acceptLanguage);
  FUZZ_CHECK(ch::splashFragments().contains(code));
  return 0;
}
