#include <sys/socket.h>
#include <sys/uio.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>

#include "firewall/nftables.h"
#include "firewall_netns.h"

namespace webgate::firewall::nftables {
namespace {

using testing_netns::FreshNetns;
using testing_netns::run;
using SetMap = std::map<std::string, std::string>;

struct Family {
  bool ipv6;
  std::string tool;       // the nf_tables-based iptables command of the family
  std::string setFamily;  // the ipset family
  std::string nftFamily;  // the nft family keyword
};
const Family kV4{false, "iptables-nft", "inet", "ip"};
const Family kV6{true, "ip6tables-nft", "inet6", "ip6"};

void PrintTo(const Family& family, std::ostream* out) {
  *out << family.tool;
}

// Shell lines: IPT stands for the family's iptables-nft command, NFT for "nft" with the
// family keyword after it; SETA (a.country-aa), SETB (b.country-bb) and SETP (plain)
// exist beforehand.
struct RuleCase {
  const char* name;
  std::vector<std::string> rules;
  bool followJumps;
  bool countryOnly;
  SetMap expected;
};

void PrintTo(const RuleCase& rc, std::ostream* out) {
  *out << rc.name;
}

std::string forFamily(std::string line, const Family& family) {
  line = std::regex_replace(line, std::regex("IPT"), family.tool);
  line = std::regex_replace(line, std::regex("NFT"), "nft add rule " + family.nftFamily);
  line = std::regex_replace(line, std::regex("SETA"), "a.country-aa");
  line = std::regex_replace(line, std::regex("SETB"), "b.country-bb");
  return std::regex_replace(line, std::regex("SETP"), "plain");
}

const RuleCase kRuleCases[] = {
    {"drop",
     {"IPT -A INPUT -m set --match-set SETA src -j DROP"},
     true,
     true,
     {{"a.country-aa", "DROP"}}},
    // The nf_tables-based tools store -j REJECT and -j LOG as compatible targets: the
    // reader reports them by name, as the legacy reader does.
    {"reject_target",
     {"IPT -A INPUT -m set --match-set SETA src -j REJECT"},
     true,
     true,
     {{"a.country-aa", "REJECT"}}},
    {"log_target",
     {"IPT -A INPUT -m set --match-set SETA src -j LOG"},
     true,
     true,
     {{"a.country-aa", "LOG"}}},
    {"jump_into_accepting_chain",
     {"IPT -N user", "IPT -A user -j LOG", "IPT -A user -j ACCEPT",
      "IPT -A INPUT -m set --match-set SETA src -j user"},
     true,
     true,
     {{"a.country-aa", "ACCEPT"}}},
    {"jump_into_rejecting_chain",
     {"IPT -N user", "IPT -A user -j DROP", "IPT -A user -j REJECT",
      "IPT -A INPUT -m set --match-set SETA src -j user"},
     true,
     true,
     {{"a.country-aa", "REJECT"}}},
    {"jump_not_followed",
     {"IPT -N user", "IPT -A user -j DROP", "IPT -A INPUT -m set --match-set SETA src -j user"},
     false,
     true,
     {{"a.country-aa", "JUMP"}}},
    {"jump_into_empty_chain",
     {"IPT -N user", "IPT -A INPUT -m set --match-set SETA src -j user"},
     true,
     true,
     {{"a.country-aa", "UNKNOWN"}}},
    {"goto_is_followed",
     {"IPT -N user", "IPT -A user -j DROP", "IPT -A INPUT -m set --match-set SETA src -g user"},
     true,
     true,
     {{"a.country-aa", "DROP"}}},
    {"goto_not_followed",
     {"IPT -N user", "IPT -A user -j DROP", "IPT -A INPUT -m set --match-set SETA src -g user"},
     false,
     true,
     {{"a.country-aa", "GOTO"}}},
    {"second_match_after_the_set_match",
     {"IPT -A INPUT -m set --match-set SETA src -m comment --comment after -j DROP"},
     true,
     true,
     {{"a.country-aa", "DROP"}}},
    {"second_match_before_the_set_match",
     {"IPT -A INPUT -m comment --comment before -m set --match-set SETA src -j DROP"},
     true,
     true,
     {{"a.country-aa", "DROP"}}},
    {"counting_rule_after_drop_changes_nothing",
     {"IPT -A INPUT -m set --match-set SETA src -j DROP",
      "IPT -A INPUT -m set --match-set SETA src"},
     true,
     true,
     {{"a.country-aa", "DROP"}}},
    {"later_rule_wins",
     {"IPT -A INPUT -m set --match-set SETA src -j DROP",
      "IPT -A OUTPUT -m set --match-set SETA dst -j ACCEPT"},
     true,
     true,
     {{"a.country-aa", "ACCEPT"}}},
    {"country_only_leaves_out_plain_sets",
     {"IPT -A INPUT -m set --match-set SETP src -j DROP",
      "IPT -A INPUT -m set --match-set SETB src -j DROP"},
     true,
     true,
     {{"b.country-bb", "DROP"}}},
    {"without_country_only_plain_sets_count",
     {"IPT -A INPUT -m set --match-set SETP src -j DROP",
      "IPT -A INPUT -m set --match-set SETB src -j DROP"},
     true,
     false,
     {{"b.country-bb", "DROP"}, {"plain", "DROP"}}},
    {"nat_table_does_not_count",
     {"IPT -t nat -A PREROUTING -m set --match-set SETB src -j ACCEPT",
      "IPT -A INPUT -m set --match-set SETA src -j DROP"},
     true,
     false,
     {{"a.country-aa", "DROP"}}},
    {"native_rules_name_no_ipset",
     {"nft add table NFAM filter",
      "nft add chain NFAM filter INPUT '{ type filter hook input priority 0; }'",
      "NFT filter INPUT meta l4proto tcp counter drop"},
     true,
     false,
     {}},
    {"no_filter_table", {}, true, false, {}},
};

class NftRuleCaseTest : public FreshNetns,
                        public testing::WithParamInterface<std::tuple<RuleCase, Family>> {};

TEST_P(NftRuleCaseTest, SetVerdicts) {
  const auto& [rc, family] = GetParam();
  for (const char* set : {"a.country-aa", "b.country-bb", "plain"}) {
    ASSERT_TRUE(run(std::string("ipset create ") + set + " hash:net family " + family.setFamily));
  }
  for (const auto& line : rc.rules) {
    ASSERT_TRUE(
        run(std::regex_replace(forFamily(line, family), std::regex("NFAM"), family.nftFamily)));
  }
  auto table = Init("filter", family.ipv6);
  ASSERT_TRUE(table) << table.error().text();
  EXPECT_EQ(table->GetSetNames(rc.followJumps, rc.countryOnly), rc.expected);
}

INSTANTIATE_TEST_SUITE_P(Nft, NftRuleCaseTest,
                         testing::Combine(testing::ValuesIn(kRuleCases), testing::Values(kV4, kV6)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param).ipv6 ? "_v6" : "_v4");
                         });

class NftTest : public FreshNetns {};

TEST_F(NftTest, ChainsOfTheTableOnlyInKernelOrder) {
  ASSERT_TRUE(run("ipset create a.country-aa hash:net"));
  ASSERT_TRUE(run("iptables-nft -N user"));
  ASSERT_TRUE(run("iptables-nft -A INPUT -m set --match-set a.country-aa src -j user"));
  ASSERT_TRUE(run("iptables-nft -t nat -A PREROUTING -j ACCEPT"));
  ASSERT_TRUE(run("nft add table ip6 filter"));
  ASSERT_TRUE(run("nft add chain ip6 filter sixonly"));

  auto table = Init("filter", false);
  ASSERT_TRUE(table) << table.error().text();
  std::vector<std::string> names;
  for (const Chain& chain : table->Chains) {
    names.push_back(chain.Name);
    EXPECT_EQ(chain.TableName, "filter");
  }
  // iptables-nft makes a built-in chain when a rule first needs it, after "user".
  EXPECT_EQ(names, (std::vector<std::string>{"user", "INPUT"}));
  ASSERT_EQ(table->Chains.size(), 2u);
  ASSERT_EQ(table->Chains[1].Rules.size(), 1u);
  const Rule& jump = table->Chains[1].Rules[0];
  EXPECT_EQ(jump.Sets, std::vector<std::string>{"a.country-aa"});
  EXPECT_EQ(jump.Action, "JUMP");
  EXPECT_EQ(jump.TargetName, "user");
  EXPECT_EQ(jump.TargetIndex, 0);
}

// Records every datagram the kernel sends to the reader: the captured replies under
// tests/fixtures/firewall.
class RecordingSyscalls final : public netlink::Syscalls {
 public:
  explicit RecordingSyscalls(std::string path) : out_(path, std::ios::binary) {}
  ssize_t recvmsg(int fd, msghdr* msg, int flags) override {
    const ssize_t got = netlink::Syscalls::recvmsg(fd, msg, flags);
    if (got > 0)
      out_.write(static_cast<const char*>(msg->msg_iov[0].iov_base), got);
    return got;
  }

 private:
  std::ofstream out_;
};

// Run as root with --gtest_also_run_disabled_tests --gtest_filter='*Capture*' and
// WEBGATE_CAPTURE_DIR set. The set indexes are those of the iptables capture.
TEST_F(NftTest, DISABLED_CaptureFixtures) {
  const char* dir = std::getenv("WEBGATE_CAPTURE_DIR");
  ASSERT_NE(dir, nullptr);
  for (const char* s : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}) {
    ASSERT_TRUE(run(std::string("ipset create ") + s + ".country-" + s + s + " hash:net"));
  }
  ASSERT_TRUE(run("ipset create plain hash:net"));
  for (const char* line :
       {"-N logaccept", "-A logaccept -j LOG", "-A logaccept -j ACCEPT", "-N emptychain",
        "-A INPUT -m set --match-set a.country-aa src -j DROP",
        "-A INPUT -m set --match-set b.country-bb dst -j REJECT",
        "-A INPUT -m set ! --match-set c.country-cc src,dst -j LOG",
        "-A INPUT -m set --match-set d.country-dd src -j logaccept",
        "-A INPUT -m set --match-set e.country-ee src -j emptychain",
        "-A INPUT -m set --match-set f.country-ff src -g logaccept",
        "-A INPUT -m set --match-set g.country-gg src -m comment --comment after -j DROP",
        "-A INPUT -m comment --comment before -m set --match-set h.country-hh src -j DROP",
        "-A INPUT -m set --match-set i.country-ii src",
        "-A INPUT -m set --match-set plain src -j DROP",
        "-A OUTPUT -m set --match-set j.country-jj dst -m set --match-set k.country-kk src "
        "-j DROP",
        "-t nat -A PREROUTING -m set --match-set l.country-ll src -j ACCEPT"}) {
    ASSERT_TRUE(run(std::string("iptables-nft ") + line));
  }
  RecordingSyscalls recorder(std::string(dir) + "/nft_filter_v4.nl");
  auto conn = NetlinkNftConn::open(recorder);
  ASSERT_TRUE(conn);
  auto table = readTable(**conn, "filter", false, kernelSetNames());
  ASSERT_TRUE(table) << table.error().text();
}

}  // namespace
}  // namespace webgate::firewall::nftables
