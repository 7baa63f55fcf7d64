#include <gtest/gtest.h>

#include <thread>

#include "firewall/country_sets.h"
#include "firewall_netns.h"

namespace webgate::firewall {
namespace {

using base::IPSetProto;
using testing_netns::FreshNetns;
using testing_netns::readText;
using testing_netns::run;

class CountryTest : public FreshNetns {
 protected:
  void makeSets(const std::vector<std::string>& v4, const std::vector<std::string>& v6) {
    for (const auto& name : v4)
      ASSERT_TRUE(run("ipset create " + name + " hash:net"));
    for (const auto& name : v6) {
      ASSERT_TRUE(run("ipset create " + name + " hash:net family inet6"));
    }
  }
  static bool legacyTableExists(bool ipv6) {
    const std::string names =
        readText(ipv6 ? "/proc/net/ip6_tables_names" : "/proc/net/ip_tables_names");
    return names.find("filter") != std::string::npos;
  }
};

TEST_F(CountryTest, DropCountsJumpIntoAcceptingChainDoesNot) {
  makeSets({"a.country-aa", "b.country-bb"}, {});
  for (const char* line : {"-N user", "-A user -j LOG", "-A user -j ACCEPT",
                           "-A INPUT -m set --match-set a.country-aa src -j DROP",
                           "-A INPUT -m set --match-set b.country-bb src -j user"}) {
    ASSERT_TRUE(run(std::string("iptables-legacy ") + line));
  }
  EXPECT_EQ(pullCountriesIpSets("filter", true), (std::vector<IPSetProto>{{"a.country-aa", 2}}));
  EXPECT_EQ(pullCountriesIpSets("filter", false), (std::vector<IPSetProto>{{"b.country-bb", 2}}));
}

TEST_F(CountryTest, RejectAndDropOfBothFamiliesIpv4First) {
  makeSets({"a.country-aa", "l.country-ll", "plain"}, {"b.country-bb"});
  ASSERT_TRUE(run("ip6tables-legacy -A INPUT -m set --match-set b.country-bb src -j REJECT"));
  ASSERT_TRUE(run("iptables-legacy -A INPUT -m set --match-set a.country-aa src -j REJECT"));
  ASSERT_TRUE(run("iptables-legacy -A INPUT -m set --match-set l.country-ll src -j LOG"));
  ASSERT_TRUE(run("iptables-legacy -A INPUT -m set --match-set plain src -j DROP"));
  EXPECT_EQ(pullCountriesIpSets("filter", true),
            (std::vector<IPSetProto>{{"a.country-aa", 2}, {"b.country-bb", 10}}));
}

TEST_F(CountryTest, Ipv6FromNftablesWhileIpv4FromIptables) {
  makeSets({"a.country-aa", "nft4.country-xx"}, {"b.country-bb"});
  ASSERT_TRUE(run("iptables-legacy -A INPUT -m set --match-set a.country-aa src -j DROP"));
  ASSERT_TRUE(run("ip6tables-nft -A INPUT -m set --match-set b.country-bb src -j DROP"));
  // An nf_tables IPv4 table is not read while the legacy one exists.
  ASSERT_TRUE(run("iptables-nft -A INPUT -m set --match-set nft4.country-xx src -j DROP"));
  EXPECT_EQ(pullCountriesIpSets("filter", true),
            (std::vector<IPSetProto>{{"a.country-aa", 2}, {"b.country-bb", 10}}));
  EXPECT_FALSE(legacyTableExists(true));
}

// The default of current distributions: iptables is the nf_tables one and no legacy table
// exists. Reading must not create one (that would hide the real rules), and the rules come
// from nf_tables for both families.
TEST_F(CountryTest, HostThatFiltersOnlyThroughNftables) {
  makeSets({"a.country-aa", "c.country-cc"}, {"b.country-bb"});
  ASSERT_TRUE(run("iptables-nft -A INPUT -m set --match-set a.country-aa src -j DROP"));
  ASSERT_TRUE(run("iptables-nft -A INPUT -m set --match-set c.country-cc src -j REJECT"));
  ASSERT_TRUE(run("ip6tables-nft -A INPUT -m set --match-set b.country-bb src -j DROP"));
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(
        pullCountriesIpSets("filter", true),
        (std::vector<IPSetProto>{{"a.country-aa", 2}, {"c.country-cc", 2}, {"b.country-bb", 10}}));
  }
  EXPECT_FALSE(legacyTableExists(false));
  EXPECT_FALSE(legacyTableExists(true));
}

TEST_F(CountryTest, ExistingEmptyLegacyTableWins) {
  makeSets({"a.country-aa"}, {});
  ASSERT_TRUE(run("iptables-legacy -L -n"));
  ASSERT_TRUE(run("iptables-nft -A INPUT -m set --match-set a.country-aa src -j DROP"));
  EXPECT_TRUE(pullCountriesIpSets("filter", true).empty());
}

TEST_F(CountryTest, NoFirewallAtAllGivesAnEmptyList) {
  EXPECT_TRUE(pullCountriesIpSets("filter", true).empty());
  EXPECT_FALSE(legacyTableExists(false));
}

TEST_F(CountryTest, IntervalDecidesWhenANewRuleIsSeen) {
  makeSets({"a.country-aa", "b.country-bb"}, {});
  ASSERT_TRUE(run("iptables-legacy -A INPUT -m set --match-set a.country-aa src -j DROP"));

  CountrySets every(std::chrono::seconds(0));
  CountrySets cached(std::chrono::seconds(1));
  EXPECT_EQ(every.Get()->size(), 1u);
  EXPECT_EQ(cached.Get()->size(), 1u);

  ASSERT_TRUE(run("iptables-legacy -A INPUT -m set --match-set b.country-bb src -j DROP"));
  EXPECT_EQ(every.Get()->size(), 2u);   // read again at once
  EXPECT_EQ(cached.Get()->size(), 1u);  // still the list of the first read
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(cached.Get()->size(), 2u);
}

}  // namespace
}  // namespace webgate::firewall
