#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firewall/set_verdicts.h"

namespace webgate::firewall {
namespace {

// INPUT (0): a counting rule, a jump into COUNTRY, a direct DROP, a jump into EMPTY and an
// unresolved jump whose verdict text is empty. COUNTRY (1) ends in REJECT after an ACCEPT
// and a LOG; EMPTY (2) has only a counting rule and a LOG.
std::vector<DecidingChain> table() {
  return {
      {
          DecidingRule{{"counted.country-aa"}, std::nullopt, -1},
          DecidingRule{{"jumped.country-bb", "plain"}, "COUNTRY", 1},
          DecidingRule{{"direct.country-cc"}, "DROP", -1},
          DecidingRule{{"to-empty.country-dd"}, "EMPTY", 2},
          DecidingRule{{"lost.country-ee"}, "", -1},
      },
      {
          DecidingRule{{}, "ACCEPT", -1},
          DecidingRule{{"inner.country-ff"}, "REJECT", -1},
          DecidingRule{{}, "LOG", -1},
      },
      {
          DecidingRule{{}, std::nullopt, -1},
          DecidingRule{{"again.country-cc", "direct.country-cc"}, "LOG", -1},
      },
  };
}

struct VerdictCase {
  const char* name;
  bool followJumps;
  bool countryOnly;
  SetVerdicts want;
};

class SetVerdictsTest : public testing::TestWithParam<VerdictCase> {};

TEST_P(SetVerdictsTest, LastRuleNamingASetDecides) {
  EXPECT_EQ(setVerdicts(table(), GetParam().followJumps, GetParam().countryOnly), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Table, SetVerdictsTest,
                         testing::Values(VerdictCase{"follow_country",
                                                     true,
                                                     true,
                                                     {{"jumped.country-bb", "REJECT"},
                                                      {"direct.country-cc", "LOG"},
                                                      {"to-empty.country-dd", "UNKNOWN"},
                                                      {"lost.country-ee", ""},
                                                      {"inner.country-ff", "REJECT"},
                                                      {"again.country-cc", "LOG"}}},
                                         VerdictCase{"follow_all",
                                                     true,
                                                     false,
                                                     {{"jumped.country-bb", "REJECT"},
                                                      {"plain", "REJECT"},
                                                      {"direct.country-cc", "LOG"},
                                                      {"to-empty.country-dd", "UNKNOWN"},
                                                      {"lost.country-ee", ""},
                                                      {"inner.country-ff", "REJECT"},
                                                      {"again.country-cc", "LOG"}}},
                                         VerdictCase{"no_follow",
                                                     false,
                                                     true,
                                                     {{"jumped.country-bb", "COUNTRY"},
                                                      {"direct.country-cc", "LOG"},
                                                      {"to-empty.country-dd", "EMPTY"},
                                                      {"lost.country-ee", ""},
                                                      {"inner.country-ff", "REJECT"},
                                                      {"again.country-cc", "LOG"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SetVerdictsTest, NoSetsNoEntries) {
  EXPECT_TRUE(setVerdicts({}, true, true).empty());
  EXPECT_TRUE(setVerdicts({{DecidingRule{{}, "DROP", -1}}}, true, false).empty());
}

}  // namespace
}  // namespace webgate::firewall
