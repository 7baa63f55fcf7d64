#include <gtest/gtest.h>

#include <string>

#include "daemon/request_url.h"

namespace webgate::daemon {
namespace {

TEST(RequestUrlTest, AuthorityIsTheRoutedHostAlone) {
  struct Case {
    std::string raw;
    bool accepted;
    std::string host;  // when accepted
  };
  const Case cases[] = {
      {"http://white.example/page?a=1", true, "white.example"},
      {"https://White.Example:8443/", true, "White.Example:8443"},
      {"http://white.example", true, "white.example"},
      {"http://white.example:/x", true, "white.example:"},
      {"http://192.0.2.1:8080/x", true, "192.0.2.1:8080"},
      {"http://[2001:db8::1]:8080/x", true, "[2001:db8::1]:8080"},
      {"http://[::ffff:192.0.2.1]/x", true, "[::ffff:192.0.2.1]"},
      {"http://under_score.example/x", true, "under_score.example"},
      {"http:///x", true, ""},
      {"/page?next=http://x@white.example/", true, ""},
      {"http://a b/", false, ""},  // the parser's own refusal
      // What a parser reads as white.example while the web server served another site.
      {"http://x@white.example/page", false, ""},
      {"http://x:y@white.example/page", false, ""},
      {"http://x@white.example:8080/page", false, ""},
      {"http://white.example?/page", false, ""},
      {"http://white.example#/page", false, ""},
      {"http://white.example?", false, ""},
      // Characters no host name has.
      {"http://white.example%2f/page", false, ""},
      {"http://white!.example/", false, ""},
      {"http://white.example:80x/", false, ""},
      {"http://[2001:db8::1%25eth0]/", false, ""},
      {"http://[]/", false, ""},
      {"http://[2001:db8::1]x/", false, ""},
      {"//x@white.example/page", false, ""},
  };
  for (const Case& c : cases) {
    const auto url = parseRequestUrl(c.raw);
    EXPECT_EQ(url.has_value(), c.accepted) << c.raw;
    if (url && c.accepted) {
      EXPECT_EQ(url->Host, c.host) << c.raw;
    }
  }
}

}  // namespace
}  // namespace webgate::daemon
