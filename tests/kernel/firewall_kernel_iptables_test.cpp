#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>

#include "firewall/ipset_name.h"
#include "firewall/iptables.h"
#include "firewall_netns.h"

namespace webgate::firewall::iptables {
namespace {

using testing_netns::FreshNetns;
using testing_netns::readText;
using testing_netns::run;
using SetMap = std::map<std::string, std::string>;

struct Family {
  bool ipv6;
  std::string tool;       // the legacy iptables command of the family
  std::string setFamily;  // the ipset family
};
const Family kV4{false, "iptables-legacy", "inet"};
const Family kV6{true, "ip6tables-legacy", "inet6"};

// Shell lines with IPT standing for the family's iptables command; the sets SETA
// (a.country-aa), SETB (b.country-bb) and SETP (plain, no country mark) exist beforehand.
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
void PrintTo(const Family& family, std::ostream* out) {
  *out << family.tool;
}

std::string forFamily(std::string line, const Family& family) {
  line = std::regex_replace(line, std::regex("IPT"), family.tool);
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
    {"reject",
     {"IPT -A INPUT -m set --match-set SETA src -j REJECT"},
     true,
     true,
     {{"a.country-aa", "REJECT"}}},
    {"log",
     {"IPT -A INPUT -m set --match-set SETA src -j LOG"},
     true,
     true,
     {{"a.country-aa", "LOG"}}},
    {"jump_log_then_drop",
     {"IPT -N user", "IPT -A user -j LOG", "IPT -A user -j DROP",
      "IPT -A INPUT -m set --match-set SETA src -j user"},
     true,
     true,
     {{"a.country-aa", "DROP"}}},
    {"jump_not_followed_names_the_chain",
     {"IPT -N user", "IPT -A user -j LOG", "IPT -A user -j DROP",
      "IPT -A INPUT -m set --match-set SETA src -j user"},
     false,
     true,
     {{"a.country-aa", "user"}}},
    {"jump_drop_then_accept",
     {"IPT -N user", "IPT -A user -j DROP", "IPT -A user -j ACCEPT",
      "IPT -A INPUT -m set --match-set SETA src -j user"},
     true,
     true,
     {{"a.country-aa", "ACCEPT"}}},
    {"jump_only_log",
     {"IPT -N user", "IPT -A user -j LOG", "IPT -A INPUT -m set --match-set SETA src -j user"},
     true,
     true,
     {{"a.country-aa", "UNKNOWN"}}},
    {"jump_empty_chain",
     {"IPT -N user", "IPT -A INPUT -m set --match-set SETA src -j user"},
     true,
     true,
     {{"a.country-aa", "UNKNOWN"}}},
    {"jump_looks_one_chain_deep",
     {"IPT -N inner", "IPT -A inner -j DROP", "IPT -N user", "IPT -A user -j inner",
      "IPT -A INPUT -m set --match-set SETA src -j user"},
     true,
     true,
     {{"a.country-aa", "UNKNOWN"}}},
    {"goto_counts_as_jump",
     {"IPT -N user", "IPT -A user -j DROP", "IPT -A INPUT -m set --match-set SETA src -g user"},
     true,
     true,
     {{"a.country-aa", "DROP"}}},
    {"counting_rule_names_no_set", {"IPT -A INPUT -m set --match-set SETA src"}, true, true, {}},
    {"later_rule_wins",
     {"IPT -A INPUT -m set --match-set SETA src -j DROP",
      "IPT -A OUTPUT -m set --match-set SETA dst -j ACCEPT"},
     true,
     true,
     {{"a.country-aa", "ACCEPT"}}},
    {"country_only_leaves_out_plain_sets",
     {"IPT -A INPUT -m set --match-set SETP src -j DROP",
      "IPT -A INPUT -m set --match-set SETA src -j DROP"},
     true,
     true,
     {{"a.country-aa", "DROP"}}},
    {"without_country_only_plain_sets_count",
     {"IPT -A INPUT -m set --match-set SETP src -j DROP",
      "IPT -A INPUT -m set --match-set SETA src -j DROP"},
     true,
     false,
     {{"a.country-aa", "DROP"}, {"plain", "DROP"}}},
    {"set_after_three_other_matches",
     {"IPT -A INPUT -p tcp --dport 80 -m comment --comment 'three before' -m conntrack "
      "--ctstate NEW -m set --match-set SETA src -m limit --limit 5/s -j DROP"},
     true,
     true,
     {{"a.country-aa", "DROP"}}},
    {"drop_and_jump_into_accepting_chain",
     {"IPT -N user", "IPT -A user -j LOG", "IPT -A user -j ACCEPT",
      "IPT -A INPUT -m set --match-set SETA src -j DROP",
      "IPT -A INPUT -m set --match-set SETB src -j user"},
     true,
     true,
     {{"a.country-aa", "DROP"}, {"b.country-bb", "ACCEPT"}}},
    {"empty_table", {"IPT -L -n"}, true, false, {}},
};

class RuleCaseTest : public FreshNetns,
                     public testing::WithParamInterface<std::tuple<RuleCase, Family>> {};

TEST_P(RuleCaseTest, SetVerdicts) {
  const auto& [rc, family] = GetParam();
  for (const char* set : {"a.country-aa", "b.country-bb", "plain"}) {
    ASSERT_TRUE(run(std::string("ipset create ") + set + " hash:net family " + family.setFamily));
  }
  for (const auto& line : rc.rules)
    ASSERT_TRUE(run(forFamily(line, family)));

  auto table = GetIpTables("filter", family.ipv6);
  ASSERT_TRUE(table) << table.error().text();
  EXPECT_EQ(table->GetSetNames(rc.followJumps, rc.countryOnly), rc.expected);
}

INSTANTIATE_TEST_SUITE_P(Legacy, RuleCaseTest,
                         testing::Combine(testing::ValuesIn(kRuleCases), testing::Values(kV4, kV6)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param).ipv6 ? "_v6" : "_v4");
                         });

class LegacyTest : public FreshNetns, public testing::WithParamInterface<Family> {};

TEST_P(LegacyTest, SetMatchFlags) {
  const Family& family = GetParam();
  for (const char* set : {"a.country-aa", "b.country-bb", "plain"}) {
    ASSERT_TRUE(run(std::string("ipset create ") + set + " hash:net family " + family.setFamily));
  }
  ASSERT_TRUE(run(family.tool + " -A INPUT -m set ! --match-set a.country-aa src -j DROP"));
  ASSERT_TRUE(run(family.tool + " -A INPUT -m set --match-set b.country-bb dst,src -j DROP"));
  ASSERT_TRUE(run(family.tool + " -A INPUT -m set --match-set plain dst -j DROP"));

  auto table = GetIpTables("filter", family.ipv6);
  ASSERT_TRUE(table) << table.error().text();
  ASSERT_GE(table->chains.size(), 1u);
  const Chain& input = table->chains[0];
  EXPECT_EQ(input.name, "INPUT");
  ASSERT_EQ(input.rules.size(), 3u);
  EXPECT_EQ(input.rules[0].sets, (std::vector<SetData>{{"a.country-aa", true, true}}));
  EXPECT_EQ(input.rules[1].sets, (std::vector<SetData>{{"b.country-bb", false, true}}));
  EXPECT_EQ(input.rules[2].sets, (std::vector<SetData>{{"plain", false, false}}));
}

TEST_P(LegacyTest, MissingTableFailsWithoutCreatingIt) {
  const Family& family = GetParam();
  const std::string names =
      family.ipv6 ? "/proc/net/ip6_tables_names" : "/proc/net/ip_tables_names";
  auto table = GetIpTables("filter", family.ipv6);
  ASSERT_FALSE(table);
  EXPECT_TRUE(table.error().isErrno(ENOENT)) << table.error().text();
  EXPECT_EQ(readText(names).find("filter"), std::string::npos);

  // Another table of the family exists: the missing one is still not made.
  ASSERT_TRUE(run(family.tool + " -t mangle -L -n"));
  ASSERT_FALSE(GetIpTables("filter", family.ipv6));
  EXPECT_EQ(readText(names).find("filter"), std::string::npos);
  EXPECT_TRUE(GetIpTables("mangle", family.ipv6));
}

TEST_P(LegacyTest, TableNameOf32BytesIsTooLong) {
  auto table = GetIpTables(std::string(32, 'f'), GetParam().ipv6);
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().text(), "table name too long");
}

int openFds() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (::readdir(dir) != nullptr)
    ++count;
  ::closedir(dir);
  return count;
}

TEST_P(LegacyTest, EverySocketIsClosed) {
  const Family& family = GetParam();
  ASSERT_TRUE(run("ipset create a.country-aa hash:net family " + family.setFamily));
  ASSERT_TRUE(run(family.tool + " -A INPUT -m set --match-set a.country-aa src -j DROP"));
  const int before = openFds();
  ASSERT_TRUE(GetIpTables("filter", family.ipv6));
  ASSERT_FALSE(GetIpTables("nat", family.ipv6));
  SockHandle sock;
  ASSERT_FALSE(getBytes(sock, "nosuchtable", family.ipv6));
  EXPECT_EQ(openFds(), before);
}

INSTANTIATE_TEST_SUITE_P(Families, LegacyTest, testing::Values(kV4, kV6),
                         [](const auto& info) { return info.param.ipv6 ? "v6" : "v4"; });

class SetNameTest : public FreshNetns {};

TEST_F(SetNameTest, NamesKnownIndexesAndRejectsOthers) {
  ASSERT_TRUE(run("ipset create first hash:net"));
  ASSERT_TRUE(run("ipset create second.country-xx hash:net family inet6"));
  SockHandle sock;
  EXPECT_EQ(getSetNameById(sock, 0).value_or("?"), "first");
  EXPECT_EQ(getSetNameById(sock, 1).value_or("?"), "second.country-xx");

  auto missing = getSetNameById(sock, 7);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Set with index 7 in kernel does not exist.");

  // Beyond the kernel's maximum number of sets the kernel itself refuses.
  auto beyond = getSetNameById(sock, 65000);
  ASSERT_FALSE(beyond);
  EXPECT_TRUE(beyond.error().isErrno(EINVAL)) << beyond.error().text();
  EXPECT_EQ(beyond.error().ownText(), "could not getsockopt (name)");
}

// Makes the captured tables under tests/fixtures/firewall: run this binary as root with
// --gtest_also_run_disabled_tests --gtest_filter='*Capture*' and WEBGATE_CAPTURE_DIR set.
// Each file is the kernel's struct ipt_getinfo (84 bytes) followed by the entries.
class CaptureTest : public FreshNetns {};

void capture(bool ipv6, const std::string& path) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  ASSERT_GE(fd, 0);
  const int level = ipv6 ? SOL_IPV6 : SOL_IP;
  std::vector<char> info(kInfoLen);
  std::strcpy(info.data(), "filter");
  socklen_t len = info.size();
  ASSERT_EQ(::getsockopt(fd, level, 64, info.data(), &len), 0);
  const TableInfo parsed = parseInfo(std::as_bytes(std::span(info)));
  std::vector<char> entries(40 + parsed.size);
  std::strcpy(entries.data(), "filter");
  std::memcpy(entries.data() + 32, &parsed.size, 4);
  len = entries.size();
  ASSERT_EQ(::getsockopt(fd, level, 65, entries.data(), &len), 0);
  ::close(fd);
  std::ofstream out(path, std::ios::binary);
  out.write(info.data(), static_cast<std::streamsize>(info.size()));
  out.write(entries.data() + 40, parsed.size);
}

TEST_F(CaptureTest, DISABLED_CaptureFixtures) {
  const char* dir = std::getenv("WEBGATE_CAPTURE_DIR");
  ASSERT_NE(dir, nullptr);
  // Set indexes follow the order of creation: a=0 ... l=11, plain=12, then the IPv6 sets.
  for (const char* s : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}) {
    ASSERT_TRUE(run(std::string("ipset create ") + s + ".country-" + s + s + " hash:net"));
  }
  ASSERT_TRUE(run("ipset create plain hash:net"));
  ASSERT_TRUE(run("ipset create v6a.country-aa hash:net family inet6"));
  ASSERT_TRUE(run("ipset create v6b.country-bb hash:net family inet6"));
  for (const char* line :
       {"-N logdrop",
        "-A logdrop -j LOG",
        "-A logdrop -j DROP",
        "-N dropaccept",
        "-A dropaccept -j DROP",
        "-A dropaccept -j ACCEPT",
        "-N onlylog",
        "-A onlylog -j LOG",
        "-N emptychain",
        "-A INPUT -m set --match-set a.country-aa src -j DROP",
        "-A INPUT -m set --match-set b.country-bb dst -j REJECT",
        "-A INPUT -m set ! --match-set c.country-cc src,dst -j LOG",
        "-A INPUT -m set --match-set d.country-dd src -j logdrop",
        "-A INPUT -m set --match-set e.country-ee src -j dropaccept",
        "-A INPUT -m set --match-set f.country-ff src -j onlylog",
        "-A INPUT -m set --match-set g.country-gg src -j emptychain",
        "-A INPUT -m set --match-set plain src -j DROP",
        "-A INPUT -m set --match-set h.country-hh src",
        "-A INPUT -p tcp --dport 80 -m comment --comment 'three before' -m conntrack "
        "--ctstate NEW -m set --match-set i.country-ii src -m limit --limit 5/s -j DROP",
        "-A INPUT -m set --match-set b.country-bb src -j DROP",
        "-A INPUT -m set --match-set j.country-jj src -m set --match-set j.country-jj dst "
        "-j DROP",
        "-A OUTPUT -m set --match-set a.country-aa dst -m set --match-set l.country-ll src "
        "-j DROP",
        "-A OUTPUT -m set --match-set k.country-kk dst -g logdrop",
        "-P FORWARD DROP"}) {
    ASSERT_TRUE(run(std::string("iptables-legacy ") + line));
  }
  for (const char* line : {"-N user", "-A user -j LOG", "-A user -j REJECT",
                           "-A INPUT -m set --match-set v6a.country-aa src -j DROP",
                           "-A INPUT -m set ! --match-set v6b.country-bb dst -j user"}) {
    ASSERT_TRUE(run(std::string("ip6tables-legacy ") + line));
  }
  capture(false, std::string(dir) + "/iptables_filter_v4.bin");
  capture(true, std::string(dir) + "/iptables_filter_v6.bin");
}

}  // namespace
}  // namespace webgate::firewall::iptables
