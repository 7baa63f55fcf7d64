// The translations shipped in packaging/translations: every language the splash page speaks
// has every captcha text, and the shipped captcha templates render them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "challenge/captcha.h"
#include "challenge/i18n.h"
#include "challenge/splash_locale.h"
#include "config/config.h"

namespace webgate::challenge {
namespace {

using testing::HasSubstr;
using testing::Not;

const std::string kPackaging = WEBGATE_SOURCE_DIR "/packaging";
constexpr std::string_view kClientIP = "2001:db8::7";

std::shared_ptr<const Bundle> shippedBundle() {
  static const auto bundle = [] {
    auto loaded = Bundle::load(kPackaging + "/translations");
    EXPECT_TRUE(loaded) << loaded.error().text();
    return loaded ? *loaded : Bundle::english();
  }();
  return bundle;
}

std::unique_ptr<Captcha> shippedCaptcha(
    config::CaptchaService provider = config::CaptchaService::ReCaptcha) {
  config::Config config;
  config.CaptchaProvider = provider;
  config.PowDifficulty = 4;
  config.CaptchaSiteKey = "site-key";
  config.CaptchaIndexFile = kPackaging + "/captcha/index.html";
  config.CaptchaHeadFile = kPackaging + "/captcha/head.tpl";
  config.CaptchaBodyFile = kPackaging + "/captcha/body.tpl";
  config.CaptchaCheckPath = "/captchacheck";
  config.CaptchaCheckArg = "captcha_value";
  config.CaptchaCheckTTL = 3600;
  auto made = captchaNew(config, shippedBundle());
  EXPECT_TRUE(made) << made.error().text();
  return made ? std::move(*made) : nullptr;
}

std::vector<std::string> splashLanguages() {
  std::vector<std::string> codes;
  for (const auto& entry : splashFragments())
    codes.emplace_back(entry.first);
  return codes;
}

class ShippedTranslationTest : public testing::TestWithParam<std::string> {};

constexpr std::array kMessages{&kNoticeMessage,      &kConfirmMessage,  &kUnblockedMessage,
                               &kProtectedByMessage, &kNoScriptMessage, &kPowWorkingMessage,
                               &kPowFailedMessage};

// A browser in the language that also accepts English must get the language, not English: a
// missing file, a missing or misspelt message, or a text that does not parse fails here.
TEST_P(ShippedTranslationTest, EveryTextLocalizes) {
  const std::string& code = GetParam();
  const std::string acceptLanguage = code + ",en;q=0.5";
  const Localizer localizer(shippedBundle(), {acceptLanguage});
  EXPECT_EQ(localizer.matchedTag(), code);

  const auto data = TemplateData::map({{"ClientIP", std::string(kClientIP)}});
  for (const DefaultMessage* message : kMessages) {
    SCOPED_TRACE(message->id);
    const auto localized = localizer.localize(*message, data);
    ASSERT_TRUE(localized) << localized.error().text();
    EXPECT_EQ(localized->tag, code);
    EXPECT_THAT(localized->text, Not(HasSubstr("{{")));
    EXPECT_THAT(localized->text, Not(HasSubstr("}}")));
    if (code != kDefaultLanguage) {
      EXPECT_NE(localized->text, message->other) << "left in English";
    }
  }

  const auto notice = localizer.localize(kNoticeMessage, data);
  ASSERT_TRUE(notice);
  // The address stands out in bold, as in the English text.
  const auto bold = notice->text.find("<b>");
  const auto address = notice->text.find(kClientIP);
  const auto boldEnd = notice->text.find("</b>");
  ASSERT_NE(address, std::string::npos) << notice->text;
  EXPECT_TRUE(bold < address && address < boldEnd && boldEnd != std::string::npos) << notice->text;

  const auto unblocked = localizer.localize(kUnblockedMessage, data);
  ASSERT_TRUE(unblocked);
  EXPECT_THAT(unblocked->text, HasSubstr(kClientIP));
  const auto protectedBy = localizer.localize(kProtectedByMessage);
  ASSERT_TRUE(protectedBy);
  EXPECT_THAT(protectedBy->text, HasSubstr("Calvexa"));
  const auto noScript = localizer.localize(kNoScriptMessage);
  ASSERT_TRUE(noScript);
  EXPECT_THAT(noScript->text, HasSubstr("JavaScript"));
}

// The shipped templates with the shipped translations: the page is in the language, with the
// language's texts and its tag.
TEST_P(ShippedTranslationTest, CaptchaPageIsInTheLanguage) {
  const std::string& code = GetParam();
  const auto captcha = shippedCaptcha();
  ASSERT_NE(captcha, nullptr);
  const auto page = captcha->genCaptchaPage(kClientIP, "example.org", "", code);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_THAT(*page, HasSubstr("<html lang=\"" + code + "\">"));
  // Without its own direction, a right-to-left text mixed with the address reads scrambled.
  const bool rightToLeft = icu::Locale(code.c_str()).isRightToLeft();
  EXPECT_EQ(page->find("html:lang(" + code + ")") != std::string::npos, rightToLeft)
      << "right-to-left: " << rightToLeft;

  const auto pow = shippedCaptcha(config::CaptchaService::Pow);
  ASSERT_NE(pow, nullptr);
  const auto powPage = pow->genCaptchaPage(kClientIP, "example.org", "", code);
  ASSERT_TRUE(powPage) << powPage.error().text();

  const Localizer localizer(shippedBundle(), {code});
  const auto data = TemplateData::map({{"ClientIP", std::string(kClientIP)}});
  for (const DefaultMessage* message : kMessages) {
    const auto localized = localizer.localize(*message, data);
    ASSERT_TRUE(localized) << localized.error().text();
    const bool powOnly = message == &kPowWorkingMessage || message == &kPowFailedMessage;
    const bool notOnPow = message == &kConfirmMessage;
    EXPECT_EQ(page->find(localized->text) != std::string::npos, !powOnly) << message->id;
    EXPECT_EQ(powPage->find(localized->text) != std::string::npos, !notOnPow) << message->id;
  }
}

// Browsers ask for /favicon.ico unless the page names an icon, and a gray-listed client's
// image request is refused: the page names an empty one.
TEST(ShippedCaptchaHeadTest, NamesAnEmptyIcon) {
  const auto captcha = shippedCaptcha();
  ASSERT_NE(captcha, nullptr);
  const auto page = captcha->genCaptchaPage(kClientIP, "example.org", "", "en");
  ASSERT_TRUE(page) << page.error().text();
  const auto head = page->substr(0, page->find("</head>"));
  EXPECT_THAT(head, HasSubstr("<link rel=\"icon\" href=\"data:,\">"));
}

INSTANTIATE_TEST_SUITE_P(SplashLanguages, ShippedTranslationTest,
                         testing::ValuesIn(splashLanguages()),
                         [](const auto& info) { return info.param; });

struct BrowserCase {
  const char* acceptLanguage;
  const char* tag;
};

// What browsers actually send: regional tags and the standard codes of the languages whose
// splash codes are not language tags (uk for ua, zh-CN for cn, pt-BR for br).
TEST(ShippedTranslationBrowserTest, BrowserHeadersReachTheirLanguage) {
  const std::vector<BrowserCase> cases{
      {"de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7", "de"},
      {"fr-CA,fr;q=0.9,en;q=0.8", "fr"},
      {"es-419,es;q=0.9", "es"},
      {"pt-BR,pt;q=0.9,en-US;q=0.8", "pt"},
      {"pt-PT", "pt"},
      {"zh-CN,zh;q=0.9", "zh"},
      {"uk-UA,uk;q=0.9,en-US;q=0.8", "uk"},
      {"ru-RU,ru;q=0.9", "ru"},
      {"nb-NO,nb;q=0.9,no;q=0.8,nn;q=0.7,en;q=0.5", "no"},
      {"he-IL,he;q=0.9,en;q=0.8", "he"},
      {"ar-SA,ar;q=0.9", "ar"},
      {"fa-IR,fa;q=0.9", "fa"},
      {"ja-JP,ja;q=0.9", "ja"},
      {"sv-SE,sv;q=0.9", "sv"},
      {"el-GR", "el"},
      {"ms-MY,ms;q=0.9", "ms"},
      {"id-ID,id;q=0.9", "id"},
      {"en-GB,en;q=0.9,de;q=0.5", "en"},
  };
  for (const auto& [acceptLanguage, tag] : cases) {
    SCOPED_TRACE(acceptLanguage);
    const Localizer localizer(shippedBundle(), {acceptLanguage});
    EXPECT_EQ(localizer.matchedTag(), tag);
    const auto notice = localizer.localize(kNoticeMessage, TemplateData::map({{"ClientIP", "x"}}));
    ASSERT_TRUE(notice) << notice.error().text();
    EXPECT_EQ(notice->tag, tag);
  }
}

}  // namespace
}  // namespace webgate::challenge
