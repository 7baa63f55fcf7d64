#include <gtest/gtest.h>

#include "base/url.h"

namespace webgate::base {
namespace {

struct ParseCase {
  const char* name;
  std::string raw;
  std::string scheme;
  std::string opaque;
  std::string user;  // Userinfo::String(), empty for none
  std::string host;
  std::string path;
  std::string rawPath;
  std::string rawQuery;
  std::string fragment;
  std::string text;  // String()
};

class UrlParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(UrlParseTest, SplitsAndReassembles) {
  const ParseCase& c = GetParam();
  const auto url = parseUrl(c.raw);
  ASSERT_TRUE(url) << url.error().text();
  EXPECT_EQ(url->Scheme, c.scheme);
  EXPECT_EQ(url->Opaque, c.opaque);
  EXPECT_EQ(url->User ? url->User->String() : "", c.user);
  EXPECT_EQ(url->Host, c.host);
  EXPECT_EQ(url->Path, c.path);
  EXPECT_EQ(url->RawPath, c.rawPath);
  EXPECT_EQ(url->RawQuery, c.rawQuery);
  EXPECT_EQ(url->Fragment, c.fragment);
  EXPECT_EQ(url->String(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlParseTest,
    testing::Values(
        ParseCase{"absolute", "http://www.example.com", "http", "", "", "www.example.com", "", "",
                  "", "", "http://www.example.com"},
        ParseCase{"scheme_lowered", "HTTP://Example.com:8080/a", "http", "", "", "Example.com:8080",
                  "/a", "", "", "", "http://Example.com:8080/a"},
        ParseCase{"origin_form", "/x2z?gfidchk=123&b=c#top", "", "", "", "", "/x2z", "",
                  "gfidchk=123&b=c", "top", "/x2z?gfidchk=123&b=c#top"},
        ParseCase{"escaped_path_kept", "http://h/file%20one%26two", "http", "", "", "h",
                  "/file one&two", "/file%20one%26two", "", "", "http://h/file%20one%26two"},
        ParseCase{"blank_in_path_escaped_on_output", "/a b", "", "", "", "", "/a b", "/a b", "", "",
                  "/a%20b"},
        ParseCase{"plus_in_query_untouched", "/?q=go+language", "", "", "", "", "/", "",
                  "q=go+language", "", "/?q=go+language"},
        ParseCase{"force_query", "/a?", "", "", "", "", "/a", "", "", "", "/a?"},
        ParseCase{"userinfo", "https://us%40r:p%3Ass@h/", "https", "", "us%40r:p%3Ass", "h", "/",
                  "", "", "", "https://us%40r:p%3Ass@h/"},
        ParseCase{"opaque", "mailto:webmaster@example.com", "mailto", "webmaster@example.com", "",
                  "", "", "", "", "", "mailto:webmaster@example.com"},
        ParseCase{"network_path", "//foo/bar", "", "", "", "foo", "/bar", "", "", "", "//foo/bar"},
        ParseCase{"three_slashes_is_a_path", "///threeslashes", "", "", "", "", "///threeslashes",
                  "", "", "", "///threeslashes"},
        ParseCase{"scheme_with_empty_authority", "file:///etc", "file", "", "", "", "/etc", "", "",
                  "", "file:///etc"},
        ParseCase{"omitted_host", "file:/etc", "file", "", "", "", "/etc", "", "", "", "file:/etc"},
        ParseCase{"ipv6_zone", "http://[fe80::1%25en0]:80/", "http", "", "", "[fe80::1%en0]:80",
                  "/", "", "", "", "http://[fe80::1%25en0]:80/"},
        ParseCase{"relative_colon_after_slash", "a/b:c", "", "", "", "", "a/b:c", "", "", "",
                  "a/b:c"},
        ParseCase{"asterisk", "*", "", "", "", "", "*", "", "", "", "*"},
        ParseCase{"empty", "", "", "", "", "", "", "", "", "", ""},
        ParseCase{"fragment_escaped", "/p#a%20b", "", "", "", "", "/p", "", "", "a b", "/p#a%20b"},
        ParseCase{"utf8_path", "/caf\xc3\xa9", "", "", "", "", "/caf\xc3\xa9", "/caf\xc3\xa9", "",
                  "", "/caf%C3%A9"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ErrorCase {
  const char* name;
  std::string raw;
  std::string error;
};

class UrlErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(UrlErrorTest, FailsWithText) {
  const auto url = parseUrl(GetParam().raw);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().text(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlErrorTest,
    testing::Values(ErrorCase{"missing_scheme", ":foo", "parse \":foo\": missing protocol scheme"},
                    ErrorCase{"colon_in_first_segment", "1a:b",
                              "parse \"1a:b\": first path segment in URL cannot contain colon"},
                    ErrorCase{"blank_in_host", "http://a b/",
                              "parse \"http://a b/\": invalid character \" \" in host name"},
                    ErrorCase{"ascii_escape_in_host", "http://%41/",
                              "parse \"http://%41/\": invalid URL escape \"%41\""},
                    ErrorCase{"bad_port", "http://h:port/",
                              "parse \"http://h:port/\": invalid port \":port\" after host"},
                    ErrorCase{"unclosed_bracket", "http://[::1/",
                              "parse \"http://[::1/\": missing ']' in host"},
                    ErrorCase{"bad_path_escape", "/a%zz",
                              "parse \"/a%zz\": invalid URL escape \"%zz\""},
                    ErrorCase{"short_escape", "/a%2", "parse \"/a%2\": invalid URL escape \"%2\""},
                    ErrorCase{"control_byte", "/a\nb",
                              "parse \"/a\\nb\": net/url: invalid control character in URL"},
                    ErrorCase{"bad_fragment_names_whole_url", "/a#%zz",
                              "parse \"/a#%zz\": invalid URL escape \"%zz\""},
                    ErrorCase{"bad_userinfo", "http://a b@h/",
                              "parse \"http://a b@h/\": net/url: invalid userinfo"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UrlTest, HostnameAndPort) {
  struct Case {
    std::string raw, hostname, port;
  };
  for (const Case& c : {Case{"http://Example.com:8080/", "Example.com", "8080"},
                        Case{"http://[2001:db8::1]:443/", "2001:db8::1", "443"},
                        Case{"http://[2001:db8::1]/", "2001:db8::1", ""},
                        Case{"http://h:/", "h", ""}, Case{"/no/host", "", ""}}) {
    const auto url = parseUrl(c.raw);
    ASSERT_TRUE(url) << c.raw;
    EXPECT_EQ(url->Hostname(), c.hostname) << c.raw;
    EXPECT_EQ(url->Port(), c.port) << c.raw;
  }
}

TEST(UrlTest, QueryKeepsValueOrderAndSkipsBadPairs) {
  const auto url = parseUrl("/p?a=1&b=%zz&a=x+y%21&c;d=2&=e&f&&a=3");
  ASSERT_TRUE(url);
  const QueryValues query = url->Query();
  ASSERT_NE(query.values("a"), nullptr);
  EXPECT_EQ(*query.values("a"), (std::vector<std::string>{"1", "x y!", "3"}));
  EXPECT_EQ(query.get("a"), "1");
  EXPECT_FALSE(query.has("b"));
  EXPECT_FALSE(query.has("c"));
  EXPECT_EQ(query.get(""), "e");
  EXPECT_TRUE(query.has("f"));
  EXPECT_EQ(query.get("f"), "");
  EXPECT_EQ(query.get("missing"), "");

  const ParsedQuery parsed = parseQuery("a=1&b=%zz&c;d");
  ASSERT_TRUE(parsed.error);
  EXPECT_EQ(parsed.error->text(), "invalid URL escape \"%zz\"");
}

TEST(UrlTest, QueryEscapingRoundTrips) {
  EXPECT_EQ(queryEscape("a b&c=d/\xc3\xa9~-_."), "a+b%26c%3Dd%2F%C3%A9~-_.");
  const auto back = queryUnescape("a+b%26c%3Dd%2F%C3%A9");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "a b&c=d/\xc3\xa9");
  const auto bad = queryUnescape("abc%2");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid URL escape \"%2\"");
  EXPECT_EQ(pathEscape("a b/c+d"), "a%20b%2Fc+d");
  EXPECT_EQ(pathUnescape("a+b%2F").value_or("?"), "a+b/");
}

TEST(UrlTest, FormEncodingOrdersNames) {
  QueryValues form;
  form.set("secret", "s&t");
  form.set("response", "r r");
  form.set("remoteip", "2001:db8::1");
  form.add("response", "second");
  EXPECT_EQ(form.encode(), "remoteip=2001%3Adb8%3A%3A1&response=r+r&response=second&secret=s%26t");
  EXPECT_EQ(QueryValues().encode(), "");
}

}  // namespace
}  // namespace webgate::base
