#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "../support/temp_dir.h"
#include "base/ip_address.h"
#include "base/strings.h"
#include "base/url.h"
#include "challenge/challenge_table.h"
#include "challenge/splash.h"
#include "challenge/splash_locale.h"
#include "challenge/splash_page.h"
#include "challenge/splash_token.h"
#include "challenge/uid_cookie.h"

namespace webgate::challenge {
namespace {

using testing::HasSubstr;

// ---- helpers -------------------------------------------------------------------------------

// Evaluates a token the way JavaScript does: each parenthesised term is a digit, "+[]" turns
// it into a string, "+" adds numbers or concatenates as soon as a string is involved, and the
// leading unary plus reads the result as a number. Nullopt for anything but the token grammar.
std::optional<std::uint64_t> evalToken(std::string_view token) {
  if (!token.starts_with("+(") || !token.ends_with(")"))
    return std::nullopt;
  std::string_view rest = token.substr(2, token.size() - 3);
  using Value = std::variant<std::uint64_t, std::string>;
  auto text = [](const Value& v) {
    return std::holds_alternative<std::string>(v) ? std::get<std::string>(v)
                                                  : std::to_string(std::get<std::uint64_t>(v));
  };
  std::optional<Value> acc;
  while (!rest.empty()) {
    if (acc) {
      if (!rest.starts_with("+"))
        return std::nullopt;
      rest.remove_prefix(1);
    }
    if (!rest.starts_with("("))
      return std::nullopt;
    const auto close = rest.find(')');
    if (close == std::string_view::npos)
      return std::nullopt;
    std::string_view term = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    const bool asString = term.ends_with("+[]") && !term.ends_with("!+[]");
    if (asString)
      term.remove_suffix(3);
    std::uint64_t digit = 0;
    if (term == "+![]") {
      digit = 0;
    } else if (term.starts_with("+!+[]")) {
      term.remove_prefix(5);
      digit = 1;
      while (term.starts_with("+!![]")) {
        term.remove_prefix(5);
        ++digit;
      }
      if (!term.empty())
        return std::nullopt;
    } else {
      return std::nullopt;
    }
    const Value value = asString ? Value(std::to_string(digit)) : Value(digit);
    if (!acc) {
      acc = value;
    } else if (std::holds_alternative<std::string>(*acc) ||
               std::holds_alternative<std::string>(value)) {
      acc = text(*acc) + text(value);
    } else {
      acc = std::get<std::uint64_t>(*acc) + std::get<std::uint64_t>(value);
    }
  }
  if (!acc)
    return std::nullopt;
  return std::stoull(text(*acc));
}

// Runs `script` with node and returns its standard output; nullopt when node is missing.
std::optional<std::string> runNode(const std::string& script) {
  if (std::system("command -v node >/dev/null 2>&1") != 0)
    return std::nullopt;
  const testing_support::TempDir dir("splash-test");
  const std::string path = dir.write("script.js", script);
  std::string output;
  if (FILE* pipe = ::popen(("node " + path + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
      output.append(buffer, n);
    }
    ::pclose(pipe);
  }
  return output;
}

std::string between(const std::string& text, std::string_view from, std::string_view to) {
  const auto start = text.find(from);
  if (start == std::string::npos)
    return {};
  const auto end = text.find(to, start + from.size());
  if (end == std::string::npos)
    return {};
  return text.substr(start + from.size(), end - start - from.size());
}

// The challenge number that a splash page's script submits.
std::optional<std::uint64_t> pageAnswer(const std::string& page) {
  const auto west = evalToken(between(page, "var west = ", ";"));
  const auto east = evalToken(between(page, "var east = ", ";"));
  if (!west || !east)
    return std::nullopt;
  return *west + *east;
}

config::Config splashConfig() {
  config::Config config;
  config.SplashValidatePath = "/x2z28w6t92ow72n4tj2jl3z31h9aot7i0gpatp20i";
  config.SplashValidateArg = "gfidchk";
  config.SplashCookieName = "gfsplashuid";
  config.SplashCookieValidTTL = 3600;
  config.SplashCookieAgeTTL = 2592000;
  config.SplashCookieTrustedKey = "TrustedKey0123456789";
  config.SplashCookieUntrustedKey = "UntrustedKey98765432";
  return config;
}

base::IpAddress address(std::string_view text) {
  return *base::IpAddress::parse(text);
}
base::Url url(std::string_view text) {
  return *base::parseUrl(text);
}

// ---- tokens --------------------------------------------------------------------------------

TEST(GenTokenTest, KnownExpressions) {
  EXPECT_EQ(genToken(0), "+((+![]))");
  EXPECT_EQ(genToken(7), "+((+!+[]+!![]+!![]+!![]+!![]+!![]+!![]))");
  EXPECT_EQ(genToken(10), "+((+!+[])+(+![]+[]))");
  EXPECT_EQ(genToken(1205), "+((+!+[])+(+!+[]+!![]+[])+(+![])+(+!+[]+!![]+!![]+!![]+!![]+[]))");
}

std::vector<std::uint32_t> tokenNumbers() {
  std::vector<std::uint32_t> numbers{
      0, 1, 9, 10, 11, 99, 100, 101, 1000, 1205, 9999999, 16777215, 16777216, 20202020, 33554430};
  std::mt19937 random(20240601);
  for (int i = 0; i < 40; ++i)
    numbers.push_back(random() % 33554431);
  return numbers;
}

TEST(GenTokenTest, EvaluatesToItsNumber) {
  for (const std::uint32_t n : tokenNumbers()) {
    const std::string token = genToken(n);
    EXPECT_EQ(token.find_first_not_of("+!()[]"), std::string::npos) << token;
    EXPECT_EQ(evalToken(token), n) << token;
  }
}

TEST(GenTokenTest, JavaScriptEngineAgrees) {
  std::string script = "console.log([";
  for (const std::uint32_t n : tokenNumbers())
    script += genToken(n) + ",";
  script += "].map(function (v) { return typeof v + ':' + v; }).join(' '));\n";
  const auto output = runNode(script);
  if (!output)
    GTEST_SKIP() << "node is not installed";
  std::string expected;
  for (const std::uint32_t n : tokenNumbers()) {
    expected += (expected.empty() ? "" : " ") + std::string("number:") + std::to_string(n);
  }
  EXPECT_EQ(*output, expected + "\n");
}

// ---- the digest and the two halves ---------------------------------------------------------

const ZonedTime kWhen{std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                          std::chrono::nanoseconds(123456789),
                      std::int16_t{60}};

TEST(CalcUserHashTest, TimeForm) {
  const auto bytes = encodeTime(kWhen);
  const std::array<std::uint8_t, 15> expected{0x01, 0x00, 0x00, 0x00, 0x0e, 0xdc, 0xe5, 0xe8,
                                              0x00, 0x07, 0x5b, 0xcd, 0x15, 0x00, 0x3c};
  EXPECT_EQ(bytes, expected);

  const auto utc = encodeTime({kWhen.time, std::nullopt});
  EXPECT_EQ(utc[13], 0xff);
  EXPECT_EQ(utc[14], 0xff);
  const auto west = encodeTime({kWhen.time, std::int16_t{-300}});
  EXPECT_EQ(west[13], 0xfe);
  EXPECT_EQ(west[14], 0xd4);
  // Before the Unix epoch the nanoseconds still count forward within their second.
  const auto early = encodeTime(
      {std::chrono::system_clock::time_point(std::chrono::milliseconds(-1)), std::nullopt});
  EXPECT_EQ((std::array<std::uint8_t, 4>{early[9], early[10], early[11], early[12]}),
            (std::array<std::uint8_t, 4>{0x3b, 0x8b, 0x87, 0xc0}));  // 999000000
  EXPECT_EQ(early[8], 0xff);                                         // 62135596799 = 0x0E7791F6FF
}

TEST(CalcUserHashTest, DigestAndHalves) {
  const auto digest = calcUserHash(address("192.0.2.1").bytes16(), kWhen, "UA/1.0");
  EXPECT_EQ(base::hexLower(digest), "561b7f900348144118b82ef93322963dc601149e");
  const ChallengeHalves halves = splitChallenge(digest);
  EXPECT_EQ(halves.west, 0x561b7fU);
  EXPECT_EQ(halves.east, 0x01149eU);
  EXPECT_EQ(halves.number(), 5643135U + 70814U);

  const auto utc =
      calcUserHash(address("192.0.2.1").bytes16(), {kWhen.time, std::nullopt}, "UA/1.0");
  EXPECT_EQ(base::hexLower(utc), "a92bbebb8a92429f03d4284be58b652695ebd798");

  Sha1Digest ones;
  ones.fill(0xff);
  EXPECT_EQ(splitChallenge(ones).number(), 33554430U);
}

// ---- language ------------------------------------------------------------------------------

TEST(SplashLocaleTest, PicksFirstKnownPair) {
  struct Case {
    std::string header, code;
  };
  for (const Case& c :
       {Case{"pt-BR,en;q=0.8", "pt"}, Case{"de-CH", "de"}, Case{"EN-US", "en"},
        Case{"EN-US,ru", "ru"}, Case{"zh-CN", "zh"}, Case{"fr-CH, fr;q=0.9", "fr"}, Case{"*", "en"},
        Case{"", "en"}, Case{"xx-YY,ru", "ru"},
        Case{"ab-de", "en"},  // only a piece's first pair counts
        Case{"BR-pt", "pt"}, Case{"x-cn", "cn"}, Case{"uk,ua", "ua"}, Case{"  ja ; q=1", "ja"},
        Case{"de,,fr", "de"}, Case{",,fr", "fr"}, Case{"Br", "en"}, Case{"b-r,nl", "nl"}}) {
    EXPECT_EQ(getLocaleFromHeader(c.header), c.code) << c.header;
  }
}

TEST(SplashLocaleTest, FragmentTable) {
  const auto& fragments = splashFragments();
  EXPECT_EQ(fragments.size(), 26U);
  const std::set<std::string_view> codes{"en", "ar", "da", "de", "el", "es", "fa", "fr", "he",
                                         "hu", "id", "it", "ms", "nl", "no", "pl", "pt", "br",
                                         "ro", "ru", "sv", "tr", "ua", "zh", "cn", "ja"};
  for (const auto& [code, fragment] : fragments) {
    EXPECT_TRUE(codes.contains(code)) << code;
    if (code == "en")
      continue;
    EXPECT_TRUE(fragment.title.ends_with("\xe2\x80\xa6")) << code;
    EXPECT_TRUE(fragment.message.ends_with("\xe2\x80\xa6")) << code;
  }
  EXPECT_EQ(fragments.at("en").title, "One moment, please...");
  EXPECT_EQ(fragments.at("en").message, "Please wait while your request is being verified...");
  EXPECT_EQ(fragments.at("de").title, "Einen Moment bitte \xe2\x80\xa6");
  EXPECT_EQ(fragments.at("no").message, "Vent mens forespørselen din blir verifisert \xe2\x80\xa6");
  EXPECT_EQ(fragments.at("fr").title, "Un instant, s'il vous plaît…");
  EXPECT_EQ(fragments.at("ua").message, "Зачекайте, будь-ласка, поки ваш запит буде перевірено…");
  EXPECT_EQ(fragments.at("ja").title, "少々お待ちください…");
  EXPECT_EQ(fragments.at("br").title, fragments.at("pt").title);
  EXPECT_EQ(fragments.at("br").message, fragments.at("pt").message);
  EXPECT_EQ(fragments.at("cn").message, "正在验证您的请求，请稍候…");
  EXPECT_EQ(fragments.at("cn").message, fragments.at("zh").message);
}

// ---- the page ------------------------------------------------------------------------------

const splashPageArgs kArgs{"T<i>tle",  "Mess&ge",    "/check?x=\"1\"",
                           "arg'name", "+((+!+[]))", "+((+!+[]+!![]))"};

TEST(SplashPageTest, ElementsAndVerbatimValues) {
  const std::string page = renderSplashPage(kArgs);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  for (const std::string part :
       {"<meta charset=\"utf-8\">", "<meta name=\"robots\" content=\"noindex, nofollow\">",
        "<title>T<i>tle</title>", "<h1>Mess&ge</h1>",
        "<form id=\"gfidchk-form\" method=\"GET\" action=\"/check?x=\"1\"\" "
        "style=\"display:none;\">",
        "<input type=\"hidden\" id=\"gfidchk\" name=\"arg'name\">", "var west = +((+!+[]));",
        "var east = +((+!+[]+!![]));"}) {
    EXPECT_THAT(page, HasSubstr(part));
  }
  const std::string bodyStyle = between(page, "<body style=\"", "\"");
  for (const std::string rule : {"background:#F6F7F8", "color:#303131", "font-family:sans-serif",
                                 "margin-top:45vh", "text-align:center"}) {
    EXPECT_THAT(bodyStyle, HasSubstr(rule));
  }
  // The heading, the form and the script stand in the body, in this order.
  const auto body = page.find("<body");
  const auto heading = page.find("<h1>");
  const auto form = page.find("<form");
  const auto script = page.find("<script>");
  EXPECT_LT(body, heading);
  EXPECT_LT(heading, form);
  EXPECT_LT(form, script);
  EXPECT_LT(script, page.find("</body>"));
}

// Runs the page's script against a stand-in document, once with addEventListener and once
// with only attachEvent, firing the load event twice; prints value and submit count.
const char kScriptHarness[] = R"JS(
function run(modern) {
  var handler = null, submitted = 0, before = -1;
  var input = { value: "" };
  var form = { submit: function () { submitted++; } };
  var document = {
    getElementById: function (id) {
      if (id === "gfidchk") return input;
      if (id === "gfidchk-form") return form;
      throw new Error("unknown id " + id);
    }
  };
  if (modern) {
    document.addEventListener = function (name, fn, capture) {
      if (name !== "DOMContentLoaded" || capture !== false) throw new Error("listener " + name);
      handler = fn;
    };
  } else {
    document.attachEvent = function (name, fn) {
      if (name !== "onreadystatechange") throw new Error("event " + name);
      handler = fn;
    };
  }
  new Function("document", SCRIPT)(document);
  before = submitted;
  handler();
  handler();
  return typeof input.value + ":" + input.value + ":" + before + ":" + submitted;
}
console.log(run(true) + " " + run(false));
)JS";

TEST(SplashPageTest, ScriptSubmitsTheSumOnceWhenLoaded) {
  const std::string page =
      renderSplashPage({"t", "m", "/v", "a", genToken(16777215), genToken(1205)});
  std::string script = between(page, "<script>", "</script>");
  ASSERT_FALSE(script.empty());
  std::string quotedScript = "\"";
  for (const char c : script) {
    if (c == '"' || c == '\\')
      quotedScript.push_back('\\');
    quotedScript += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  quotedScript += "\"";
  std::string harness = kScriptHarness;
  harness.replace(harness.find("SCRIPT"), 6, quotedScript);
  const auto output = runNode(harness);
  if (!output)
    GTEST_SKIP() << "node is not installed";
  // The value is a number set on the input (the form sends its decimal text).
  EXPECT_EQ(*output, "number:16778420:0:1 number:16778420:0:1\n");
}

// ---- the table of issued challenges --------------------------------------------------------

TEST(ChallengeTableTest, TakeRemoves) {
  ChallengeTable table;
  const auto now = ChallengeTable::Clock::now();
  table.put(42, "/a", now);
  table.put(42, "/b", now);  // the later challenge with the same number wins
  table.put(7, "/c", now);
  EXPECT_EQ(table.size(), 2U);
  EXPECT_EQ(table.urlBytes(), 4U);
  EXPECT_EQ(table.take(42, now), "/b");
  EXPECT_EQ(table.take(42, now), "");
  EXPECT_EQ(table.take(-7, now), "");
  EXPECT_EQ(table.take(std::int64_t{1} << 33 | 7, now), "");
  EXPECT_EQ(table.size(), 1U);
  EXPECT_EQ(table.urlBytes(), 2U);
}

TEST(ChallengeTableTest, BoundsDropOldestFirst) {
  using std::chrono::seconds;
  const auto t0 = ChallengeTable::Clock::now();
  {
    ChallengeTable table({.maxEntries = 3, .maxUrlBytes = 1000, .maxAge = seconds(60)});
    for (std::uint32_t n = 1; n <= 4; ++n)
      table.put(n, "/" + std::to_string(n), t0);
    EXPECT_EQ(table.size(), 3U);
    EXPECT_EQ(table.take(1, t0), "");
    EXPECT_EQ(table.take(4, t0), "/4");
  }
  {
    ChallengeTable table({.maxEntries = 100, .maxUrlBytes = 10, .maxAge = seconds(60)});
    table.put(1, "/1234", t0);
    table.put(2, "/1234", t0);
    table.put(1, "/12", t0);  // re-issued: now the newest
    table.put(3, "/1234", t0);
    EXPECT_EQ(table.take(2, t0), "");
    EXPECT_EQ(table.take(1, t0), "/12");
    EXPECT_EQ(table.take(3, t0), "/1234");
    EXPECT_EQ(table.urlBytes(), 0U);
  }
  {
    ChallengeTable table({.maxEntries = 100, .maxUrlBytes = 1000, .maxAge = seconds(60)});
    table.put(1, "/1", t0);
    table.put(2, "/2", t0 + seconds(30));
    EXPECT_EQ(table.take(1, t0 + seconds(60)), "/1");  // exactly at the age limit: still held
    table.put(3, "/3", t0 + seconds(95));              // drops 2, 65 s old
    EXPECT_EQ(table.size(), 1U);
    EXPECT_EQ(table.take(3, t0 + seconds(156)), "");  // too old when answered
    EXPECT_EQ(table.size(), 0U);
  }
}

TEST(ChallengeTableTest, EachNumberIsConsumedOnce) {
  ChallengeTable table;
  const auto now = ChallengeTable::Clock::now();
  constexpr std::uint32_t kCount = 2000;
  for (std::uint32_t n = 0; n < kCount; ++n)
    table.put(n, "/u", now);
  std::vector<std::vector<std::uint32_t>> won(4);
  {
    std::vector<std::jthread> threads;
    for (auto& mine : won) {
      threads.emplace_back([&table, &mine, now] {
        for (std::uint32_t n = 0; n < kCount; ++n) {
          if (!table.take(n, now).empty())
            mine.push_back(n);
        }
      });
    }
  }
  std::multiset<std::uint32_t> all;
  for (const auto& mine : won)
    all.insert(mine.begin(), mine.end());
  EXPECT_EQ(all.size(), kCount);
  EXPECT_EQ(std::set<std::uint32_t>(all.begin(), all.end()).size(), kCount);
}

// ---- issuing and validating ----------------------------------------------------------------

class SplashTest : public testing::Test {
 protected:
  void SetUp() override {
    auto made = splashNew(config_, sessions_);
    ASSERT_TRUE(made) << made.error().text();
    splash_ = std::move(*made);
  }

  wire::Response validate(std::string_view requestUrl, const std::string& ip = "192.0.2.1",
                          const std::string& ua = "UA/1.0") {
    wire::Response response;
    response.Ip = ip;
    splash_->checkSplashChallenge(address(ip), url(requestUrl), ua, response);
    return response;
  }

  std::string validatePath(std::string_view answer) {
    return config_.SplashValidatePath + "?" + config_.SplashValidateArg + "=" + std::string(answer);
  }

  config::Config config_ = splashConfig();
  const std::shared_ptr<ChallengeTable> sessions_ = std::make_shared<ChallengeTable>();
  std::unique_ptr<Splash> splash_;
};

TEST_F(SplashTest, PageAnswerEarnsRedirectAndCookieOnce) {
  const base::Url requested = url("http://shop.example.com/cart?item=1&q=a%20b#frag");
  wire::Request request;
  request.Uid = "stale";
  wire::Response shown;
  splash_->showSplash(address("192.0.2.1"), requested, "UA/1.0", request,
                      {{"accept_language", "ru-RU,en;q=0.5"}}, shown);
  EXPECT_EQ(shown.Status, wire::Response_Status::OK);
  ASSERT_EQ(shown.Action, wire::Response_Action::SPLASH);
  EXPECT_THAT(shown.Splashscreen, HasSubstr("<title>Секундочку…</title>"));
  EXPECT_THAT(shown.Splashscreen, HasSubstr("action=\"" + config_.SplashValidatePath + "\""));
  EXPECT_THAT(shown.Splashscreen, HasSubstr("name=\"gfidchk\""));
  EXPECT_EQ(sessions_->size(), 1U);

  const auto answer = pageAnswer(shown.Splashscreen);
  ASSERT_TRUE(answer);
  EXPECT_LE(*answer, 33554430U);

  // The answer comes on the validation URL of the same site.
  const std::string validation = "http://shop.example.com" + validatePath(std::to_string(*answer));
  const wire::Response passed = validate(validation);
  ASSERT_EQ(passed.Action, wire::Response_Action::SPLASH_PASS);
  ASSERT_TRUE(passed.Splashredirect);
  EXPECT_EQ(passed.Splashredirect->Location, requested.String());
  const std::string& cookie = passed.Splashredirect->Cookie;
  EXPECT_TRUE(cookie.starts_with("gfsplashuid=")) << cookie;
  EXPECT_THAT(cookie, HasSubstr("; Path=/; Domain=shop.example.com; Max-Age=2592000; HttpOnly; "
                                "SameSite=Lax"));
  const std::string uid = cookie.substr(12, cookie.find(';') - 12);
  EXPECT_TRUE(checkUIDCookie(config_, uid, "192.0.2.1", "UA/1.0"));
  EXPECT_FALSE(checkUIDCookie(config_, uid, "192.0.2.1", "missing_agent"));

  EXPECT_EQ(validate(validation).Action, wire::Response_Action::NOTFOUND);
  EXPECT_EQ(sessions_->size(), 0U);
}

TEST_F(SplashTest, CookieIsMadeForTheAnsweringClient) {
  wire::Response shown;
  splash_->showSplash(address("2001:db8::1"), url("/"), "UA-A", {}, {}, shown);
  const auto answer = pageAnswer(shown.Splashscreen);
  ASSERT_TRUE(answer);
  EXPECT_THAT(shown.Splashscreen, HasSubstr("<title>One moment, please...</title>"));

  const wire::Response passed = validate(
      "http://h.example:8080" + validatePath(std::to_string(*answer)), "192.0.2.9", "UA-B");
  ASSERT_EQ(passed.Action, wire::Response_Action::SPLASH_PASS);
  const std::string& cookie = passed.Splashredirect->Cookie;
  EXPECT_THAT(cookie, testing::Not(HasSubstr("Domain=")));  // the host carries a port
  const std::string uid = cookie.substr(12, cookie.find(';') - 12);
  EXPECT_TRUE(checkUIDCookie(config_, uid, "192.0.2.9", "UA-B"));
  EXPECT_FALSE(checkUIDCookie(config_, uid, "2001:db8::1", "UA-A"));
}

TEST(SplashRedirectTest, FullUrlOnlyToTheValidatingHost) {
  struct Case {
    const char* name;
    std::string stored;
    std::string requestHost;
    std::string location;
  };
  for (const Case& c : {
           Case{"same_host", "http://shop.example/cart?item=1", "shop.example",
                "http://shop.example/cart?item=1"},
           Case{"same_host_other_case", "https://Shop.Example:8443/a", "shop.example:8443",
                "https://Shop.Example:8443/a"},
           Case{"other_host", "http://evil.example/cart?item=1", "shop.example", "/cart?item=1"},
           Case{"other_port", "http://shop.example:81/x", "shop.example", "/x"},
           Case{"no_path", "http://evil.example", "shop.example", "/"},
           Case{"double_slash_path", "http://evil.example//evil.example/x", "shop.example",
                "/evil.example/x"},
           Case{"escaped_backslash_path", "http://evil.example/%5C%5Cevil.example/", "shop.example",
                "/%5C%5Cevil.example/"},
           Case{"relative_stored", "/only/a/path?q=1", "shop.example", "/only/a/path?q=1"},
           Case{"other_scheme", "javascript://shop.example/%0aalert(1)", "shop.example",
                "/%0aalert(1)"},
           Case{"unparsable", "http://[::1/", "shop.example", "/"},
       }) {
    EXPECT_EQ(splashRedirectLocation(c.stored, c.requestHost), c.location) << c.name;
  }
}

TEST_F(SplashTest, AnswerOnAnotherHostKeepsOnlyPathAndQuery) {
  // The page was asked for with a Host the client chose; its answer arrives on the site.
  wire::Response shown;
  splash_->showSplash(address("192.0.2.1"), url("http://evil.example/login?next=1"), "UA/1.0", {},
                      {}, shown);
  const auto answer = pageAnswer(shown.Splashscreen);
  ASSERT_TRUE(answer);
  const wire::Response passed =
      validate("http://shop.example" + validatePath(std::to_string(*answer)));
  ASSERT_EQ(passed.Action, wire::Response_Action::SPLASH_PASS);
  EXPECT_EQ(passed.Splashredirect->Location, "/login?next=1");
}

TEST_F(SplashTest, SignedAnswerAndReissuedNumber) {
  const auto ip = address("192.0.2.1").bytes16();
  const auto first = splash_->genSplashPage(ip, "UA/1.0", "/first", {}, kWhen);
  const auto second = splash_->genSplashPage(ip, "UA/1.0", "/second", {}, kWhen);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(pageAnswer(*first), 5643135U + 70814U);
  EXPECT_EQ(sessions_->size(), 1U);

  const auto found = splash_->validateChallenge("+5713949");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "/second");
}

TEST_F(SplashTest, MalformedAnswers) {
  struct Case {
    std::string query;
    wire::Response_Action action;
  };
  for (const Case& c :
       {Case{"", wire::Response_Action::BADREQ}, Case{"?other=1", wire::Response_Action::BADREQ},
        Case{"?gfidchk=abc", wire::Response_Action::BADREQ},
        Case{"?gfidchk=2147483648", wire::Response_Action::BADREQ},
        Case{"?gfidchk=-2147483649", wire::Response_Action::BADREQ},
        Case{"?gfidchk=1%202", wire::Response_Action::BADREQ},
        Case{"?gfidchk=2147483647", wire::Response_Action::NOTFOUND},
        Case{"?gfidchk=-5", wire::Response_Action::NOTFOUND},
        Case{"?gfidchk=%2B42", wire::Response_Action::NOTFOUND},
        // In a query "+" stands for a blank, so this answer reads " 42".
        Case{"?gfidchk=+42", wire::Response_Action::BADREQ}}) {
    const wire::Response response = validate(config_.SplashValidatePath + c.query);
    EXPECT_EQ(response.Action, c.action) << c.query;
    EXPECT_FALSE(response.Splashredirect) << c.query;
  }
  const auto error = splash_->validateChallenge("2147483648");
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().text(), "strconv.ParseInt: parsing \"2147483648\": value out of range");
  EXPECT_EQ(splash_->validateChallenge("").error().text(),
            "strconv.ParseInt: parsing \"\": invalid syntax");
}

TEST_F(SplashTest, BadAnswerConsumesNothing) {
  const auto page =
      splash_->genSplashPage(address("192.0.2.1").bytes16(), "UA/1.0", "/x", {}, kWhen);
  ASSERT_TRUE(page);
  EXPECT_EQ(validate(validatePath("5713949x")).Action, wire::Response_Action::BADREQ);
  EXPECT_EQ(sessions_->size(), 1U);
  EXPECT_EQ(validate(validatePath("5713949")).Action, wire::Response_Action::SPLASH_PASS);
}

}  // namespace
}  // namespace webgate::challenge
