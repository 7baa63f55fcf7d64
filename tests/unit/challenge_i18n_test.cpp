#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../support/temp_dir.h"
#include "challenge/i18n.h"

namespace webgate::challenge {
namespace {

namespace fs = std::filesystem;

const std::string kTranslations = WEBGATE_FIXTURES_DIR "/challenge/i18n/translations";
const auto kClient = TemplateData::map({{"ClientIP", "192.0.2.7"}});

using testing_support::TempDir;

std::shared_ptr<const Bundle> loadFixture() {
  auto bundle = Bundle::load(kTranslations);
  if (!bundle)
    throw std::runtime_error(bundle.error().text());
  return *bundle;
}

TEST(BundleTest, LoadsTranslationFilesInNameOrder) {
  EXPECT_EQ(loadFixture()->languages(), (std::vector<std::string>{"en", "de", "es", "fr", "pt"}));
}

TEST(BundleTest, EmptyDirectoryGivesEnglish) {
  const TempDir dir("i18n-test");
  dir.write("active.toml", "Notice = \"no language in the name\"");
  dir.write("notes.toml", "Notice = \"not a translation file\"");
  auto bundle = Bundle::load(dir.path().string());
  ASSERT_TRUE(bundle) << bundle.error().text();
  EXPECT_EQ((*bundle)->languages(), std::vector<std::string>{"en"});
  const Localizer localizer(*bundle, {"de", "fr"});
  const auto notice = localizer.localize(kNoticeMessage, kClient);
  ASSERT_TRUE(notice) << notice.error().text();
  EXPECT_EQ(notice->tag, "en");
  EXPECT_EQ(notice->text,
            "We have noticed an unusual activity from your <b>IP 192.0.2.7</b> and blocked access "
            "to this website.");
}

TEST(BundleTest, BuiltInEnglishTexts) {
  const Localizer localizer(Bundle::english(), {});
  const std::map<std::string_view, std::string> expected{
      {"Notice",
       "We have noticed an unusual activity from your <b>IP 192.0.2.7</b> and blocked access to "
       "this website."},
      {"Confirm", "Please confirm that you are not a robot."},
      {"Unblocked", "IP 192.0.2.7 has been unblocked."},
      {"ProtectedBy", "is protected by Calvexa"},
  };
  for (const auto* message :
       {&kNoticeMessage, &kConfirmMessage, &kUnblockedMessage, &kProtectedByMessage}) {
    const auto text = localizer.localize(*message, kClient);
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(text->text, expected.at(message->id));
    EXPECT_EQ(text->tag, "en");
  }
}

struct MatchCase {
  const char* name;
  std::vector<std::string_view> languages;
  std::string tag;
};

class MatchTest : public testing::TestWithParam<MatchCase> {};

TEST_P(MatchTest, PicksTheBestBundleLanguage) {
  const Localizer localizer(loadFixture(), GetParam().languages);
  EXPECT_EQ(localizer.matchedTag(), GetParam().tag);
  const auto confirm = localizer.localize(kConfirmMessage);
  ASSERT_TRUE(confirm) << confirm.error().text();
  EXPECT_EQ(confirm->tag, GetParam().tag);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MatchTest,
    testing::Values(MatchCase{"locale_before_header", {"de", "fr"}, "de"},
                    MatchCase{"header_alone", {"fr"}, "fr"},
                    MatchCase{"region_finds_base_language", {"pt-BR"}, "pt"},
                    MatchCase{"region_before_english", {"de-CH,en;q=0.5"}, "de"},
                    MatchCase{"bad_locale_ignored", {"not a tag!", "fr"}, "fr"},
                    MatchCase{"weights_reorder", {"fr;q=0.5, de"}, "de"},
                    MatchCase{"weight_zero_never_chosen", {"fr;q=0, ja"}, "en"},
                    MatchCase{"first_known_of_several", {"xx-YY,ru,pt"}, "pt"},
                    MatchCase{"unknown_gives_english", {"ja"}, "en"},
                    MatchCase{"wildcard_gives_english", {"*"}, "en"},
                    MatchCase{"nothing_gives_english", {}, "en"},
                    MatchCase{"case_of_tags_ignored", {"FR-ca"}, "fr"},
                    MatchCase{"english_wins_when_first", {"en-GB, de"}, "en"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LocalizerTest, TranslationsAndTheirOwnDelimiters) {
  const auto bundle = loadFixture();
  const Localizer french(bundle, {"fr"});
  const auto notice = french.localize(kNoticeMessage, kClient);
  ASSERT_TRUE(notice) << notice.error().text();
  EXPECT_EQ(notice->text,
            "Nous avons remarqué une activité inhabituelle de votre <b>IP 192.0.2.7</b> et bloqué "
            "l'accès à ce site.");
  EXPECT_EQ(notice->tag, "fr");
  // Without data the address is Go's "<no value>".
  EXPECT_EQ(Localizer(bundle, {"de"}).localize(kUnblockedMessage).value().text,
            "IP <no value> wurde entsperrt.");
}

TEST(LocalizerTest, EnglishFileOverridesOnlyWhatItHolds) {
  const Localizer english(loadFixture(), {"en-US"});
  EXPECT_EQ(english.localize(kConfirmMessage).value().text, "Please prove that you are human.");
  const auto protectedBy = english.localize(kProtectedByMessage);
  ASSERT_TRUE(protectedBy) << protectedBy.error().text();
  EXPECT_EQ(protectedBy->text, "is protected by Calvexa");
  EXPECT_EQ(protectedBy->tag, "en");
}

TEST(LocalizerTest, MessageMissingFromMatchedLanguageIsAnError) {
  const Localizer spanish(loadFixture(), {"es-MX"});
  EXPECT_TRUE(spanish.localize(kNoticeMessage, kClient));
  const auto unblocked = spanish.localize(kUnblockedMessage, kClient);
  ASSERT_FALSE(unblocked);
  EXPECT_EQ(unblocked.error().text(), "message \"Unblocked\" not found in language \"es\"");
}

struct MessageCase {
  const char* name;
  std::string toml;
  std::string result;  // the text, or "ERROR " and the error
};

class MessageTest : public testing::TestWithParam<MessageCase> {};

TEST_P(MessageTest, Localizes) {
  const TempDir dir("i18n-test");
  dir.write("active.de.toml", GetParam().toml);
  auto bundle = Bundle::load(dir.path().string());
  ASSERT_TRUE(bundle) << bundle.error().text();
  const auto text = Localizer(*bundle, {"de"}).localize(kNoticeMessage, kClient);
  EXPECT_EQ(text ? text->text : "ERROR " + text.error().text(), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MessageTest,
    testing::Values(
        MessageCase{"plain_string", "Notice = \"IP {{.ClientIP}}\"", "IP 192.0.2.7"},
        MessageCase{"table_other", "[Notice]\nother = \"x {{- .ClientIP -}} y\"", "x192.0.2.7y"},
        MessageCase{"keys_without_case", "[Notice]\nOTHER = \"a\"\nhash = \"sha1-x\"", "a"},
        MessageCase{
            "own_delimiters",
            "[Notice]\nother = \"{{ [.ClientIP] }}\"\nleftdelim = \"[\"\nrightdelim = \"]\"",
            "{{ 192.0.2.7 }}"},
        MessageCase{"no_escaping", "Notice = \"<b>{{.ClientIP}}</b> & co\"",
                    "<b>192.0.2.7</b> & co"},
        MessageCase{"plural_forms_without_other", "[Notice]\none = \"a\"",
                    "ERROR message \"Notice\" has no plural form \"other\""},
        MessageCase{"empty_text_counts_as_missing", "Notice = \"\"",
                    "ERROR message \"Notice\" not found in language \"de\""},
        MessageCase{"description_only_counts_as_missing", "[Notice]\ndescription = \"d\"",
                    "ERROR message \"Notice\" not found in language \"de\""},
        MessageCase{"message_ids_keep_case", "notice = \"x\"",
                    "ERROR message \"Notice\" not found in language \"de\""},
        MessageCase{"text_that_does_not_parse", "Notice = \"IP {{.ClientIP}\"",
                    "ERROR template: Notice:1: unrecognized character in action: U+007D '}'"},
        MessageCase{"unknown_function", "Notice = \"{{html .ClientIP}}\"",
                    "ERROR template: Notice:1: function \"html\" not defined"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LocalizerTest, LaterFileOfTheSameLanguageWins) {
  const TempDir dir("i18n-test");
  dir.write("active.pt-BR.toml", "Notice = \"first\"\nConfirm = \"kept\"");
  dir.write("active.pt-br.toml", "Notice = \"second\"");
  auto bundle = Bundle::load(dir.path().string());
  ASSERT_TRUE(bundle) << bundle.error().text();
  EXPECT_EQ((*bundle)->languages(), (std::vector<std::string>{"en", "pt-BR"}));
  const Localizer localizer(*bundle, {"pt-BR"});
  EXPECT_EQ(localizer.localize(kNoticeMessage).value().text, "second");
  EXPECT_EQ(localizer.localize(kConfirmMessage).value().text, "kept");
}

TEST(LocalizerTest, BaseLanguageFindsRegionalFile) {
  const TempDir dir("i18n-test");
  dir.write("active.de-AT.toml", "Confirm = \"Bitte bestätigen\"");
  auto bundle = Bundle::load(dir.path().string());
  ASSERT_TRUE(bundle) << bundle.error().text();
  const auto confirm = Localizer(*bundle, {"de"}).localize(kConfirmMessage);
  ASSERT_TRUE(confirm) << confirm.error().text();
  EXPECT_EQ(confirm->tag, "de-AT");
  EXPECT_EQ(confirm->text, "Bitte bestätigen");
}

struct LoadErrorCase {
  const char* name;
  std::map<std::string, std::string> files;
  std::string error;  // "DIR" stands for the directory
  // The TOML reader's own words follow the position; only the part before is ours.
  bool prefix = false;
};

class LoadErrorTest : public testing::TestWithParam<LoadErrorCase> {};

TEST_P(LoadErrorTest, FailsNamingTheFile) {
  const TempDir dir("i18n-test");
  for (const auto& [name, content] : GetParam().files)
    dir.write(name, content);
  const auto bundle = Bundle::load(dir.path().string());
  ASSERT_FALSE(bundle);
  std::string expected = GetParam().error;
  for (std::size_t at; (at = expected.find("DIR")) != std::string::npos;) {
    expected.replace(at, 3, dir.path().string());
  }
  if (GetParam().prefix) {
    EXPECT_TRUE(bundle.error().text().starts_with(expected)) << bundle.error().text();
    EXPECT_GT(bundle.error().text().size(), expected.size());
  } else {
    EXPECT_EQ(bundle.error().text(), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadErrorTest,
    testing::Values(
        LoadErrorCase{"invalid_toml",
                      {{"active.de.toml", "Notice = \"x\"\nConfirm = \n"}},
                      "i18n: failed to load translation DIR/active.de.toml: line 2, column 11: ",
                      true},
        LoadErrorCase{"first_bad_file_in_name_order",
                      {{"active.zz.toml", "x ="}, {"active.aa.toml", "y ="}},
                      "i18n: failed to load translation DIR/active.aa.toml: line 1, column 4: ",
                      true},
        LoadErrorCase{"no_language_in_name",
                      {{"active..toml", ""}},
                      "i18n: failed to load translation DIR/active..toml: no language found in "
                      "\"DIR/active..toml\""},
        LoadErrorCase{"malformed_language",
                      {{"active.de--DE.toml", ""}},
                      "i18n: failed to load translation DIR/active.de--DE.toml: no language "
                      "found in \"DIR/active.de--DE.toml\""},
        LoadErrorCase{"number_value",
                      {{"active.de.toml", "Notice = 3"}},
                      "i18n: failed to load translation DIR/active.de.toml: message \"Notice\": "
                      "expected a string or a table with \"other\""},
        LoadErrorCase{"table_without_texts",
                      {{"active.de.toml", "[Notice]\ntext = \"x\""}},
                      "i18n: failed to load translation DIR/active.de.toml: message \"Notice\": "
                      "expected a string or a table with \"other\""},
        LoadErrorCase{"other_not_a_string",
                      {{"active.de.toml", "[Notice]\nOther = [\"x\"]"}},
                      "i18n: failed to load translation DIR/active.de.toml: message \"Notice\": "
                      "value of \"Other\" is not a string"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BundleLoadTest, DirectoryErrors) {
  const TempDir dir("i18n-test");
  const auto missing = Bundle::load(dir.path().string() + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "i18n: failed to open translations dir: stat " +
                                        dir.path().string() + "/nope: no such file or directory");
  EXPECT_TRUE(missing.error().isErrno(ENOENT));

  dir.write("plain-file", "");
  const auto notDir = Bundle::load(dir.path().string() + "/plain-file");
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().text(), "i18n: plain-file is not a dir");
}

TEST(BundleLoadTest, DirectoryUnderATranslationName) {
  const TempDir dir("i18n-test");
  fs::create_directory(dir.path() / "active.de.toml");
  const auto bundle = Bundle::load(dir.path().string() + "/");
  ASSERT_FALSE(bundle);
  EXPECT_EQ(bundle.error().text(), "i18n: failed to load translation " + dir.path().string() +
                                       "/active.de.toml: read " + dir.path().string() +
                                       "/active.de.toml: is a directory");
}

TEST(BundleLoadTest, FifoUnderATranslationNameDoesNotHang) {
  const TempDir dir("i18n-test");
  const std::string fifo = dir.path().string() + "/active.de.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto bundle = Bundle::load(dir.path().string());
  ASSERT_FALSE(bundle);
  EXPECT_EQ(bundle.error().text(),
            "i18n: failed to load translation " + fifo + ": read " + fifo + ": not a regular file");
}

struct AcceptCase {
  const char* name;
  std::string value;
  std::vector<std::string> tags;  // empty with `fails` for an error
  bool fails = false;
};

class AcceptLanguageTest : public testing::TestWithParam<AcceptCase> {};

TEST_P(AcceptLanguageTest, Parses) {
  const auto tags = parseAcceptLanguage(GetParam().value);
  if (GetParam().fails) {
    EXPECT_FALSE(tags) << GetParam().value;
    return;
  }
  ASSERT_TRUE(tags) << tags.error().text();
  EXPECT_EQ(*tags, GetParam().tags);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptLanguageTest,
    testing::Values(
        AcceptCase{
            "browser", "pt-BR,pt;q=0.9,en-US;q=0.8,en;q=0.7", {"pt-BR", "pt", "en-US", "en"}},
        AcceptCase{"sorted_by_weight", "fr;q=0.5, de;q=0.9, en", {"en", "de", "fr"}},
        AcceptCase{"equal_weights_keep_order", "de;q=0.5,fr;q=0.5,it", {"it", "de", "fr"}},
        AcceptCase{"weight_zero_left_out", "de;q=0, fr;q=0.000", {}},
        AcceptCase{"blanks_around_weight", "de ; q = 0.3 , fr", {"fr", "de"}},
        AcceptCase{"canonical_case", "EN-us,zh-hant-tw", {"en-US", "zh-Hant-TW"}},
        AcceptCase{"underscore", "en_GB", {"en-GB"}},
        AcceptCase{"wildcard_and_empty_pieces", " , *, de ,,", {"de"}},
        AcceptCase{"language_names", "french, english;q=0.1", {"fr", "en"}},
        AcceptCase{"empty", "", {}}, AcceptCase{"not_a_tag", "de, not a tag", {}, true},
        AcceptCase{"bad_subtag", "en--US", {}, true},
        AcceptCase{"weight_not_a_number", "de;q=high", {}, true},
        AcceptCase{"negative_weight", "de;q=-1", {}, true},
        AcceptCase{"other_parameter", "de;level=1", {}, true},
        AcceptCase{"too_many_ranges", std::string(3000, ','), {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LocalizerTest, ConcurrentLookupsAgree) {
  const auto bundle = loadFixture();
  const std::vector<std::pair<std::string_view, std::string>> requests{
      {"de", "ist geschützt durch Calvexa"},
      {"fr-FR", "est protégé par Calvexa"},
      {"pt-BR", "é protegido por Calvexa"},
      {"ja", "is protected by Calvexa"}};
  std::vector<int> wrong(8, 0);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < wrong.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i) {
          const auto& [language, text] = requests[(t + static_cast<std::size_t>(i)) % 4];
          const auto got = Localizer(bundle, {language}).localize(kProtectedByMessage);
          if (!got || got->text != text)
            ++wrong[t];
        }
      });
    }
  }
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace webgate::challenge
