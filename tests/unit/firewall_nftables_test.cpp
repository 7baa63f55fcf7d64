/*
 * Checks that nf_tables chains and rules read over netlink turn into the right map from set name
 * to verdict, with no live firewall needed. Captured datagrams are split into messages and
 * replayed through a fake connection to test the full table reading, then decoded a second time by
 * libnftnl as an independent judge. Hand-built attributes, some with damaged lengths, cover single
 * rules and chains, and a table built in memory covers the following of jumps. The last tests run
 * the real netlink connection over scripted system calls, where sequence numbers, port ids and the
 * order of the datagrams decide what counts as an answer.
 */
#include <libmnl/libmnl.h>
#include <libnftnl/chain.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nf_tables_compat.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>

#include "firewall/bytes.h"
#include "firewall/nftables.h"
#include "netlink/attribute.h"

namespace webgate::firewall::nftables {
namespace {

using netlink::Bytes;
using netlink::RtAttr;

// The set indexes of the captured ruleset (see tests/fixtures/firewall/README.md).
const std::vector<std::string> kFixtureSets = {
    "a.country-aa", "b.country-bb", "c.country-cc", "d.country-dd", "e.country-ee",
    "f.country-ff", "g.country-gg", "h.country-hh", "i.country-ii", "j.country-jj",
    "k.country-kk", "l.country-ll", "plain"};

// The position in kFixtureSets is the kernel index, so 0 gives "a.country-aa" and 12 gives
// "plain"; 13 and above fail like an index named in failing. The lambda holds its own copy of
// failing, so it may outlive this call.
SetNameLookup fixtureLookup(std::vector<std::uint16_t> failing = {}) {
  return [failing](std::uint16_t index) -> base::Result<std::string> {
    if (std::ranges::find(failing, index) != failing.end() || index >= kFixtureSets.size()) {
      return base::fail("Set with index " + std::to_string(index) + " in kernel does not exist.");
    }
    return kFixtureSets[index];
  };
}

// The captured datagrams of one reading of the table: the chain dump, then one rule dump
// per chain of the table, each ended by NLMSG_DONE.
std::vector<netlink::NetlinkMessage> capturedMessages() {
  // The directory comes from a build-time macro, which must be a string literal path. Binary mode
  // matters because any changed byte would shift the message lengths.
  std::ifstream in(std::string(WEBGATE_FIXTURES_DIR) + "/firewall/nft_filter_v4.nl",
                   std::ios::binary);
  const std::vector<std::uint8_t> raw((std::istreambuf_iterator<char>(in)), {});
  auto messages = netlink::splitDatagram(raw);
  EXPECT_TRUE(messages) << messages.error().text();
  // The expectation above does not stop the test, so a failed split hands the callers an empty
  // list instead of a bad access.
  return messages.value_or(std::vector<netlink::NetlinkMessage>{});
}

// Answers each request with the next captured reply and keeps the requests.
class ReplayConn final : public NftConn {
 public:
  // Cuts the flat list into one reply per request. An empty group is open from the start, and an
  // end marker is dropped while it opens the next group. Messages A, DONE, DONE thus become the
  // groups {A}, {} and {}, of which the last is removed.
  explicit ReplayConn(std::vector<netlink::NetlinkMessage> messages) {
    replies_.emplace_back();
    for (auto& message : messages) {
      if (message.Header.Type == NLMSG_DONE) {
        replies_.emplace_back();
      } else {
        replies_.back().push_back(std::move(message));
      }
    }
    // The group opened by the final end marker belongs to no request. Messages without a closing
    // marker would sit in this group and be dropped too, so an unfinished dump is not offered as a
    // reply.
    replies_.pop_back();
  }
  // Stores the bytes as they stand, with no sequence number assigned, so tests can compare them
  // with a freshly built request.
  base::Status sendRequest(netlink::NetlinkRequest& request) override {
    sent.push_back(request.Serialize());
    return {};
  }
  // Replies are matched by order alone, whatever was asked. Running out gives EAGAIN, the same
  // error a socket gives when its receive timeout expires.
  base::Result<std::vector<netlink::NetlinkMessage>> receiveReply() override {
    if (replies_.empty())
      return base::failErrno(EAGAIN);
    auto reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
  }
  std::vector<Bytes> sent;

 private:
  std::deque<std::vector<netlink::NetlinkMessage>> replies_;
};

TEST(NftReplayTest, CapturedRulesetGivesTheSetVerdicts) {
  // The whole capture goes in, so the order in which readTable asks has to match the order of the
  // recorded dumps.
  ReplayConn conn(capturedMessages());
  auto table = readTable(conn, "filter", false, fixtureLookup());
  ASSERT_TRUE(table) << table.error().text();

  std::vector<std::string> names;
  for (const Chain& chain : table->Chains)
    names.push_back(chain.Name);
  // The order matters beyond this check: the request comparison below walks these names, and the
  // next test picks OUTPUT by its position 3.
  EXPECT_EQ(names, (std::vector<std::string>{"logaccept", "emptychain", "INPUT", "OUTPUT"}));

  // d jumps into a chain ending in ACCEPT, e into an empty one, f goes to the accepting
  // chain; g and h have a second match next to the set match, i is only counted and l
  // lives in the nat table.
  EXPECT_EQ(table->GetSetNames(true, true),
            (std::map<std::string, std::string>{{"a.country-aa", "DROP"},
                                                {"b.country-bb", "REJECT"},
                                                {"c.country-cc", "LOG"},
                                                {"d.country-dd", "ACCEPT"},
                                                {"e.country-ee", "UNKNOWN"},
                                                {"f.country-ff", "ACCEPT"},
                                                {"g.country-gg", "DROP"},
                                                {"h.country-hh", "DROP"},
                                                {"j.country-jj", "DROP"},
                                                {"k.country-kk", "DROP"}}));
  // With both flags off, a jump or goto is reported as itself instead of the target chain's
  // verdict, and "plain", which was absent above, shows up. The counted-only set stays out in both
  // modes, since its rule has no verdict.
  const auto unfollowed = table->GetSetNames(false, false);
  EXPECT_EQ(unfollowed.at("d.country-dd"), "JUMP");
  EXPECT_EQ(unfollowed.at("f.country-ff"), "GOTO");
  EXPECT_EQ(unfollowed.at("plain"), "DROP");
  EXPECT_FALSE(unfollowed.contains("i.country-ii"));

  // One chain dump, then one rule dump for each chain of "filter" and none for "nat".
  ASSERT_EQ(conn.sent.size(), 5u);
  // Request 0 is the chain dump, so the rule dump for names[i] is request i + 1. Four names and
  // one chain dump make the five requests.
  EXPECT_EQ(conn.sent[0], chainDumpRequest(false).Serialize());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(conn.sent[i + 1], ruleDumpRequest(false, "filter", names[i]).Serialize());
  }
}

TEST(NftReplayTest, VanishedSetsAndFailedDumps) {
  {
    // a (index 0) vanished: its rule keeps no set. k (10) vanished: the OUTPUT rule keeps
    // j, found before it, but the walk ended before the verdict, so the rule decides
    // nothing.
    ReplayConn conn(capturedMessages());
    // Indexes 0 and 10 stand for sets deleted between the rule dump and the name lookup. The
    // reading as a whole must still succeed.
    auto table = readTable(conn, "filter", false, fixtureLookup({0, 10}));
    ASSERT_TRUE(table) << table.error().text();
    const auto verdicts = table->GetSetNames(true, true);
    EXPECT_FALSE(verdicts.contains("a.country-aa"));
    EXPECT_FALSE(verdicts.contains("j.country-jj"));
    EXPECT_FALSE(verdicts.contains("k.country-kk"));
    // A failed lookup costs only the rule it occurs in; the rules after it keep their verdicts.
    EXPECT_EQ(verdicts.at("b.country-bb"), "REJECT");
    // Looks at the decoded rule itself, because the verdict map leaves out a set whose rule has no
    // action and so could not show that j was kept.
    const Rule& output = table->Chains.at(3).Rules.at(0);
    EXPECT_EQ(output.Sets, std::vector<std::string>{"j.country-jj"});
    EXPECT_EQ(output.Action, "");
  }
  {
    // The answer to the third rule dump never comes.
    auto messages = capturedMessages();
    // The counter lives outside the lambda and is captured by reference, so it survives any
    // copying of the predicate. The && makes it count end markers only.
    std::size_t done = 0;
    const auto cut = std::ranges::find_if(
        messages, [&](const auto& m) { return m.Header.Type == NLMSG_DONE && ++done == 3; });
    // The third marker itself is kept. It closes the second rule dump, leaving three full replies:
    // the chains and the rules of two chains. The fourth receive then finds nothing.
    messages.erase(cut + 1, messages.end());
    ReplayConn conn(std::move(messages));
    auto table = readTable(conn, "filter", false, fixtureLookup());
    ASSERT_FALSE(table);
    // readTable puts its own words in front of the error text but passes the errno on, so a caller
    // can still tell a timeout from other failures.
    EXPECT_EQ(table.error().text(), "Message receiving error: resource temporarily unavailable");
    EXPECT_TRUE(table.error().isErrno(EAGAIN));
  }
}

// The chain dump is answered in full, but none of its chains belongs to "mangle". That is an empty
// table and no error, and with no chain to ask about, the chain dump stays the only request.
TEST(NftReplayTest, OtherTableOrFamilyHasNoChains) {
  ReplayConn conn(capturedMessages());
  auto table = readTable(conn, "mangle", false, fixtureLookup());
  ASSERT_TRUE(table) << table.error().text();
  EXPECT_TRUE(table->Chains.empty());
  EXPECT_TRUE(table->GetSetNames(true, false).empty());
  EXPECT_EQ(conn.sent.size(), 1u);
}

// libnftnl decodes the captured messages on its own; our decoding must agree with it.
std::vector<std::uint8_t> withHeader(const netlink::NetlinkMessage& message) {
  // Splitting left the header as separate fields and the payload on its own, while libnftnl parses
  // one continuous message. The fields go back to their nlmsghdr offsets 0, 4, 6, 8 and 12 in host
  // byte order, 16 bytes in all, with the payload right behind.
  std::vector<std::uint8_t> bytes(netlink::kMessageHeaderLen);
  const auto& h = message.Header;
  std::memcpy(bytes.data(), &h.Len, 4);
  std::memcpy(bytes.data() + 4, &h.Type, 2);
  std::memcpy(bytes.data() + 6, &h.Flags, 2);
  std::memcpy(bytes.data() + 8, &h.Seq, 4);
  std::memcpy(bytes.data() + 12, &h.Pid, 4);
  bytes.insert(bytes.end(), message.Data.begin(), message.Data.end());
  return bytes;
}

// Builds the expected rule from libnftnl's view of the same bytes. It walks the expressions in
// order, and a later verdict or target overwrites an earlier one. A set matched twice would be
// listed twice here, whereas unmarshalRule lists it once, so the captured rules must not repeat a
// set within one rule.
Rule oracleRule(const netlink::NetlinkMessage& message) {
  const auto bytes = withHeader(message);
  std::unique_ptr<nftnl_rule, decltype(&nftnl_rule_free)> rule(nftnl_rule_alloc(), nftnl_rule_free);
  EXPECT_GE(nftnl_rule_nlmsg_parse(reinterpret_cast<const nlmsghdr*>(bytes.data()), rule.get()), 0);
  Rule decoded;
  nftnl_expr_iter* iter = nftnl_expr_iter_create(rule.get());
  for (nftnl_expr* e = nftnl_expr_iter_next(iter); e != nullptr; e = nftnl_expr_iter_next(iter)) {
    const std::string name = nftnl_expr_get_str(e, NFTNL_EXPR_NAME);
    // The name "match" covers every xtables match, so the inner name has to be compared as well to
    // single out set matches.
    if (name == "match" && std::string(nftnl_expr_get_str(e, NFTNL_EXPR_MT_NAME)) == "set") {
      std::uint32_t len = 0;
      const void* info = nftnl_expr_get_data(e, NFTNL_EXPR_MT_INFO, &len);
      std::uint16_t index;
      // The set index is the first two bytes of the match data, in host byte order. Copying it
      // avoids reading through a pointer that may not be aligned.
      std::memcpy(&index, info, sizeof index);
      // An index outside the fixture names throws here, which fails the test instead of yielding a
      // wrong name.
      decoded.Sets.push_back(kFixtureSets.at(index));
    } else if (name == "immediate" && nftnl_expr_get_u32(e, NFTNL_EXPR_IMM_DREG) == 0) {
      // The library returns the code unsigned, so it is turned back into a signed value:
      // 0xfffffffd becomes -3, which is JUMP.
      decoded.Action =
          verdictName(static_cast<std::int32_t>(nftnl_expr_get_u32(e, NFTNL_EXPR_IMM_VERDICT)));
      // Only jumps and gotos carry a chain name, and asking for an unset attribute would give a
      // null pointer to the string.
      if (nftnl_expr_is_set(e, NFTNL_EXPR_IMM_CHAIN)) {
        decoded.TargetName = nftnl_expr_get_str(e, NFTNL_EXPR_IMM_CHAIN);
      }
    } else if (name == "target") {
      decoded.Action = nftnl_expr_get_str(e, NFTNL_EXPR_TG_NAME);
    }
  }
  // The iterator is not covered by the smart pointer that owns the rule. Releasing it here is fine
  // because the names were copied into decoded.
  nftnl_expr_iter_destroy(iter);
  return decoded;
}

TEST(NftOracleTest, DecodingAgreesWithLibnftnl) {
  int chains = 0;
  int rules = 0;
  for (const auto& message : capturedMessages()) {
    const std::uint16_t type = message.Header.Type;
    // The high byte of a netfilter message type is the subsystem and the low byte the message, so
    // a new chain is 0x0a03 and a new rule 0x0a06. End markers match neither and are passed over.
    if (type == ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWCHAIN)) {
      ++chains;
      const auto bytes = withHeader(message);
      std::unique_ptr<nftnl_chain, decltype(&nftnl_chain_free)> expected(nftnl_chain_alloc(),
                                                                         nftnl_chain_free);
      ASSERT_GE(
          nftnl_chain_nlmsg_parse(reinterpret_cast<const nlmsghdr*>(bytes.data()), expected.get()),
          0);
      auto chain = unmarshalChain(message.Data);
      ASSERT_TRUE(chain) << chain.error().text();
      EXPECT_EQ(chain->Name, nftnl_chain_get_str(expected.get(), NFTNL_CHAIN_NAME));
      EXPECT_EQ(chain->TableName, nftnl_chain_get_str(expected.get(), NFTNL_CHAIN_TABLE));
      // The kernel's handle has 64 bits but Chain keeps 32, so the low half of the library's value
      // is what must match.
      EXPECT_EQ(chain->Handle, static_cast<std::uint32_t>(
                                   nftnl_chain_get_u64(expected.get(), NFTNL_CHAIN_HANDLE)));
    } else if (type == ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWRULE)) {
      ++rules;
      const Rule expected = oracleRule(message);
      // The lookup fails for no captured index, as a failure would end the decoding early and
      // differ from libnftnl, which knows nothing of set names.
      auto rule = unmarshalRule(message.Data, fixtureLookup());
      ASSERT_TRUE(rule) << rule.error().text();
      EXPECT_EQ(rule->Sets, expected.Sets) << "rule " << rules;
      EXPECT_EQ(rule->Action, expected.Action) << "rule " << rules;
      EXPECT_EQ(rule->TargetName, expected.TargetName) << "rule " << rules;
    }
  }
  // These totals keep the test from passing on an empty capture, where the loop would compare
  // nothing. Chains of every captured table count here, which is why there is one more than the
  // four in "filter".
  EXPECT_EQ(chains, 5);
  EXPECT_EQ(rules, 13);
}

// --- Hand-made messages for the cases the kernel does not send. ---

RtAttr text(std::uint16_t type, std::string_view value) {
  return RtAttr(type, netlink::zeroTerminated(value));
}
// Integers in nf_tables attributes travel in network byte order, unlike the lengths and types of
// the attributes themselves.
RtAttr be32(std::uint16_t type, std::uint32_t value) {
  return RtAttr(type, netlink::bigEndian32(value));
}
// The nested flag is part of the type on the wire, so a reader has to mask it off before comparing
// types.
RtAttr nest(std::uint16_t type, const std::vector<RtAttr>& children) {
  RtAttr attr(type | netlink::kAttrNested);
  for (const auto& child : children)
    attr.AddChild(child);
  return attr;
}
// Wraps an expression the way the kernel lists it: a list element holding the name and a nested
// block whose attribute numbers depend on that name.
RtAttr expr(std::string_view name, const std::vector<RtAttr>& data) {
  return nest(NFTA_LIST_ELEM, {text(NFTA_EXPR_NAME, name), nest(NFTA_EXPR_DATA, data)});
}
// Only the leading index of the match data is filled in; the rest stays zero. A length below 2
// leaves no room for the index, which is how the one-byte case is made.
RtAttr setMatch(std::uint16_t index, std::size_t infoLen = 40) {
  Bytes info(infoLen);
  if (infoLen >= 2)
    std::memcpy(info.data(), &index, 2);
  return expr("match", {text(NFTA_MATCH_NAME, "set"), be32(NFTA_MATCH_REV, 4),
                        RtAttr(NFTA_MATCH_INFO, info)});
}
RtAttr otherMatch(std::string_view name) {
  return expr("match", {text(NFTA_MATCH_NAME, name), be32(NFTA_MATCH_REV, 0),
                        RtAttr(NFTA_MATCH_INFO, Bytes(8))});
}
// Builds a verdict as the kernel sends it: register 0, then data holding the code and, for jumps
// and gotos, the chain. Negative codes keep their bit pattern through the unsigned cast.
RtAttr verdict(std::int32_t code, std::string_view chain = {}) {
  std::vector<RtAttr> fields = {be32(NFTA_VERDICT_CODE, static_cast<std::uint32_t>(code))};
  if (!chain.empty())
    fields.push_back(text(NFTA_VERDICT_CHAIN, chain));
  return expr("immediate", {be32(NFTA_IMMEDIATE_DREG, 0),
                            nest(NFTA_IMMEDIATE_DATA, {nest(NFTA_DATA_VERDICT, fields)})});
}
// Has the same wrapping as verdict() but takes the inner fields as given, so a case can leave out
// the code or give it a wrong length.
RtAttr verdictFields(const std::vector<RtAttr>& fields) {
  return expr("immediate", {be32(NFTA_IMMEDIATE_DREG, 0),
                            nest(NFTA_IMMEDIATE_DATA, {nest(NFTA_DATA_VERDICT, fields)})});
}
// With a nonzero register this is an immediate that carries a plain value where a verdict would
// be.
RtAttr loadRegister(std::uint32_t reg) {
  return expr("immediate", {be32(NFTA_IMMEDIATE_DREG, reg),
                            nest(NFTA_IMMEDIATE_DATA, {RtAttr(NFTA_DATA_VALUE, Bytes(4))})});
}
RtAttr compatTarget(std::string_view name) {
  return expr("target", {text(NFTA_TARGET_NAME, name), be32(NFTA_TARGET_REV, 0),
                         RtAttr(NFTA_TARGET_INFO, Bytes(8))});
}
RtAttr counter() {
  return expr("counter", {RtAttr(NFTA_COUNTER_BYTES, Bytes(8))});
}

// The payload starts after the nlmsghdr: a 4-byte nfgenmsg for family 2 (IPv4), then the
// attributes. The expression list must stay last, since the damage test below works out an offset
// from that.
Bytes rulePayload(const std::vector<RtAttr>& exprs) {
  Bytes out = netlink::Nfgenmsg(2, 0, 0).Serialize();
  for (const RtAttr& attr : {text(NFTA_RULE_TABLE, "filter"), text(NFTA_RULE_CHAIN, "INPUT"),
                             nest(NFTA_RULE_EXPRESSIONS, exprs)}) {
    attr.SerializeTo(out);
  }
  return out;
}

// The name becomes part of the test's name, so it must be unique in the suite and made of letters,
// digits and underscores.
struct RuleCase {
  const char* name;
  std::vector<RtAttr> exprs;
  std::vector<std::string> sets;
  std::string action;
  std::string targetName;
};

// googletest finds this by argument-dependent lookup; without it a failure would print the raw
// bytes of the struct.
void PrintTo(const RuleCase& c, std::ostream* out) {
  *out << c.name;
}

class NftRuleTest : public testing::TestWithParam<RuleCase> {};

TEST_P(NftRuleTest, Unmarshal) {
  const Bytes payload = rulePayload(GetParam().exprs);
  // Index 9 is missing for all the cases, so any case using setMatch(9) is one about a vanished
  // set.
  auto rule = unmarshalRule(payload, fixtureLookup({9}));
  ASSERT_TRUE(rule) << rule.error().text();
  EXPECT_EQ(rule->Sets, GetParam().sets);
  EXPECT_EQ(rule->Action, GetParam().action);
  EXPECT_EQ(rule->TargetName, GetParam().targetName);
  // A rule decoded alone cannot know where its target chain sits in a table, so even a jump with a
  // target name has no index yet.
  EXPECT_EQ(rule->TargetIndex, -1);
}

const std::vector<std::string> kA = {"a.country-aa"};

// The cases show two different ways to lose a verdict. An immediate that is well formed but holds
// no verdict resets the action, so DROP followed by a register load ends as "". A damaged
// expression or vanished set stops the walk and keeps what was found so far, so DROP followed by
// set 9 stays DROP. Sets are listed in order of first use: indexes 1, 0, 1 give b, then a.
INSTANTIATE_TEST_SUITE_P(
    Cases, NftRuleTest,
    testing::Values(
        RuleCase{"set_counter_drop", {setMatch(0), counter(), verdict(NF_DROP)}, kA, "DROP", ""},
        RuleCase{"jump", {setMatch(0), verdict(NFT_JUMP, "user")}, kA, "JUMP", "user"},
        RuleCase{"goto", {setMatch(0), verdict(NFT_GOTO, "user")}, kA, "GOTO", "user"},
        RuleCase{"set_then_other_match",
                 {setMatch(0), otherMatch("comment"), verdict(NF_DROP)},
                 kA,
                 "DROP",
                 ""},
        RuleCase{"other_match_then_set",
                 {otherMatch("comment"), setMatch(0), verdict(NF_DROP)},
                 kA,
                 "DROP",
                 ""},
        RuleCase{"two_sets_in_order",
                 {setMatch(1), setMatch(0), setMatch(1), verdict(NF_ACCEPT)},
                 {"b.country-bb", "a.country-aa"},
                 "ACCEPT",
                 ""},
        RuleCase{"compat_reject_target",
                 {setMatch(0), counter(), compatTarget("REJECT")},
                 kA,
                 "REJECT",
                 ""},
        RuleCase{"reject_expression",
                 {setMatch(0), expr("reject", {be32(NFTA_REJECT_TYPE, 0)})},
                 kA,
                 "REJECT",
                 ""},
        RuleCase{"counting_rule", {setMatch(0), counter()}, kA, "", ""},
        RuleCase{"code_outside_the_table", {setMatch(0), verdict(42)}, kA, "", ""},
        RuleCase{"register_loaded_before_verdict",
                 {setMatch(0), loadRegister(1), verdict(NF_DROP)},
                 kA,
                 "DROP",
                 ""},
        RuleCase{"register_loaded_after_verdict_clears_it",
                 {setMatch(0), verdict(NF_DROP), loadRegister(1)},
                 kA,
                 "",
                 ""},
        RuleCase{"immediate_without_data",
                 {setMatch(0), verdict(NF_DROP), expr("immediate", {be32(NFTA_IMMEDIATE_DREG, 0)})},
                 kA,
                 "",
                 ""},
        RuleCase{"chain_name_loses_its_nul_bytes",
                 {verdictFields({be32(NFTA_VERDICT_CODE, static_cast<std::uint32_t>(NFT_JUMP)),
                                 RtAttr(NFTA_VERDICT_CHAIN, Bytes{0, 'u', 's', 'r', 0, 0})})},
                 {},
                 "JUMP",
                 "usr"},
        // Set 9 has vanished: the walk of the rule's expressions ends there.
        RuleCase{"vanished_set_before_verdict", {setMatch(9), verdict(NF_DROP)}, {}, "", ""},
        RuleCase{"vanished_set_after_verdict", {verdict(NF_DROP), setMatch(9)}, {}, "DROP", ""},
        RuleCase{"vanished_second_set_keeps_the_first",
                 {setMatch(0), setMatch(9), verdict(NF_DROP)},
                 kA,
                 "",
                 ""},
        // Malformed expressions end the walk in the same way, never reading outside.
        RuleCase{"set_info_of_one_byte",
                 {setMatch(1), setMatch(0, 1), verdict(NF_DROP)},
                 {"b.country-bb"},
                 "",
                 ""},
        RuleCase{"verdict_code_of_two_bytes",
                 {setMatch(0), verdictFields({RtAttr(NFTA_VERDICT_CODE, Bytes{0, 0})})},
                 kA,
                 "",
                 ""},
        RuleCase{"verdict_without_code",
                 {setMatch(0), verdictFields({text(NFTA_VERDICT_CHAIN, "user")})},
                 kA,
                 "",
                 ""},
        RuleCase{"register_of_two_bytes",
                 {setMatch(0), expr("immediate", {RtAttr(NFTA_IMMEDIATE_DREG, Bytes{0, 0})}),
                  verdict(NF_DROP)},
                 kA,
                 "",
                 ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Byte surgery on a serialized rule: the attribute lengths a damaged message would carry.
TEST(NftRuleTest, DamagedExpressionListEndsTheWalk) {
  Bytes payload = rulePayload({setMatch(0), verdict(NF_DROP)});
  // The verdict's list element is the last 4-aligned block; claim more than is left.
  const Bytes tail = rulePayload({setMatch(0)});
  // Both payloads are laid out alike up to the end of the set match, so the size of the shorter
  // one is the offset where the verdict's element starts in the longer one.
  const std::size_t verdictAt = tail.size();
  const std::uint16_t tooLong = 0x7fff;
  // An attribute begins with its two-byte length, so this overwrites the length alone and leaves
  // the type and the content as they were.
  std::memcpy(payload.data() + verdictAt, &tooLong, 2);
  // The outer lengths still cover the message, so only the expression walk sees damage.
  auto rule = unmarshalRule(payload, fixtureLookup());
  ASSERT_TRUE(rule) << rule.error().text();
  // The set found before the damage is kept while the verdict behind it is lost, so the rule ends
  // up deciding nothing.
  EXPECT_EQ(rule->Sets, kA);
  EXPECT_EQ(rule->Action, "");
}

// The error is the full expected text, including byte offsets, so the cases also pin down where
// the damage is reported.
struct MalformedCase {
  const char* name;
  bool chain;  // a chain message, else a rule message
  Bytes payload;
  std::string error;
};

void PrintTo(const MalformedCase& c, std::ostream* out) {
  *out << c.name;
}

// The handle needs more than 32 bits on purpose. With padding the attributes take 12 bytes each
// and start at payload offsets 4, 16 and 28, which makes 40 bytes in all; the malformed cases
// depend on this layout.
Bytes chainPayload() {
  Bytes out = netlink::Nfgenmsg(2, 0, 0).Serialize();
  for (const RtAttr& attr : {text(NFTA_CHAIN_TABLE, "filter"),
                             RtAttr(NFTA_CHAIN_HANDLE, netlink::bigEndian64(0x100000007)),
                             text(NFTA_CHAIN_NAME, "INPUT")}) {
    attr.SerializeTo(out);
  }
  return out;
}

// The position counts from the start of the payload and must be where an attribute begins. The
// decoder's messages count from behind the 4-byte nfgenmsg, so patching at 16 is reported as byte
// 12.
Bytes patched(Bytes bytes, std::size_t at, std::uint16_t length) {
  std::memcpy(bytes.data() + at, &length, 2);
  return bytes;
}

Bytes resized(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

class NftMalformedTest : public testing::TestWithParam<MalformedCase> {};

TEST_P(NftMalformedTest, IsRejected) {
  const MalformedCase& c = GetParam();
  // An exact-size copy, so that a read past the end shows under the sanitizers.
  const std::vector<std::uint8_t> exact(c.payload.begin(), c.payload.end());
  // A decoder that wrongly takes the message leaves this word in place, so the comparison fails
  // with a readable reason.
  std::string error = "accepted";
  if (c.chain) {
    if (auto chain = unmarshalChain(exact); !chain)
      error = chain.error().text();
  } else if (auto rule = unmarshalRule(exact, fixtureLookup()); !rule) {
    error = rule.error().text();
  }
  EXPECT_EQ(error, c.error);
}

// A length of 2 is less than the attribute's own 4-byte header, and 200 runs past the 36 bytes of
// attributes. Cutting the chain to 34 bytes leaves 30 after the header: the last attribute starts
// at byte 24 and needs 10 bytes, but 6 remain. Input too short for the nfgenmsg is reported by its
// whole size instead of an offset.
INSTANTIATE_TEST_SUITE_P(
    Cases, NftMalformedTest,
    testing::Values(
        MalformedCase{"chain_shorter_than_its_header", true, Bytes{2, 0, 0},
                      "malformed chain message: 3 bytes"},
        MalformedCase{"rule_without_payload", false, Bytes{}, "malformed rule message: 0 bytes"},
        MalformedCase{"chain_attribute_of_length_two", true, patched(chainPayload(), 4, 2),
                      "malformed chain message: damaged attribute at byte 0 of 36"},
        MalformedCase{"chain_attribute_past_the_end", true, patched(chainPayload(), 16, 200),
                      "malformed chain message: damaged attribute at byte 12 of 36"},
        MalformedCase{"chain_cut_inside_an_attribute", true, resized(chainPayload(), 34),
                      "malformed chain message: damaged attribute at byte 24 of 30"},
        MalformedCase{"rule_attribute_past_the_end", false,
                      patched(rulePayload({setMatch(0)}), 4, 200),
                      "malformed rule message: damaged attribute at byte 0 of " +
                          std::to_string(rulePayload({setMatch(0)}).size() - 4)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NftChainTest, DecodesNamesAndHandle) {
  auto chain = unmarshalChain(chainPayload());
  ASSERT_TRUE(chain) << chain.error().text();
  EXPECT_EQ(chain->TableName, "filter");
  EXPECT_EQ(chain->Name, "INPUT");
  // The encoded handle is 0x100000007, of which the low 32 bits are 7.
  EXPECT_EQ(chain->Handle, 7u);
  // Up to four trailing bytes after the last attribute end the list, as the scan does.
  Bytes trailing = chainPayload();
  trailing.insert(trailing.end(), {1, 2, 3});
  EXPECT_TRUE(unmarshalChain(trailing));
}

TEST(NftVerdictTest, NamesOfTheCodes) {
  // The named codes run from -5 to 5 without a gap. The neighbours -6 and 6 check both edges, and
  // the extreme values check that the range test itself does not overflow.
  const std::map<std::int32_t, std::string_view> expected = {
      {-6, ""},         {-5, "RETURN"}, {-4, "GOTO"},  {-3, "JUMP"},    {-2, "BREAK"},
      {-1, "CONTINUE"}, {0, "DROP"},    {1, "ACCEPT"}, {2, "STOLEN"},   {3, "QUEUE"},
      {4, "REPEAT"},    {5, "STOP"},    {6, ""},       {INT32_MIN, ""}, {INT32_MAX, ""}};
  for (const auto& [code, name] : expected)
    EXPECT_EQ(verdictName(code), name) << code;
}

// The expected bytes are in little-endian host order: type 0x0a04 appears as 04 0a, and flags
// 0x0301, a request for a dump, as 01 03. The length 20 is the 16-byte netlink header plus 4 bytes
// of nfgenmsg.
TEST(NftRequestTest, DumpRequestsAreLaidOutForTheKernel) {
  // nlmsghdr{len, type, flags, seq 0, pid 0}, nfgenmsg{family, version 0, res_id 0}.
  EXPECT_EQ(chainDumpRequest(true).Serialize(),
            (Bytes{20, 0, 0, 0, 0x04, 0x0a, 0x01, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0}));
  // Attribute lengths count the 4-byte header, the text and its NUL, but no padding: "filter"
  // gives 11 and "INPUT" gives 10. Each takes up 12 bytes, so the message has 20 + 12 + 12 = 44.
  EXPECT_EQ(ruleDumpRequest(false, "filter", "INPUT").Serialize(),
            (Bytes{44, 0, 0,  0, 0x07, 0x0a, 0x0d, 0x03, 0,   0,   0,   0,   0,   0,   0,
                   0,  2, 0,  0, 0,    11,   0,    1,    0,   'f', 'i', 'l', 't', 'e', 'r',
                   0,  0, 10, 0, 2,    0,    'I',  'N',  'P', 'U', 'T', 0,   0,   0}));
}

TEST(NftSetNamesTest, FollowsJumpsOneChainDeep) {
  Table table;
  // The last field of a rule is the position of its target in this list, so 1 is "user" and 2 is
  // "deep"; -1 means there is no such chain or no jump at all.
  table.Chains = {
      Chain{"INPUT",
            "filter",
            1,
            {Rule{{"a.country-aa"}, "JUMP", "user", 1}, Rule{{"b.country-bb"}, "GOTO", "deep", 2},
             Rule{{"c.country-cc"}, "JUMP", "gone", -1}, Rule{{"plain"}, "DROP", "", -1}}},
      Chain{"user",
            "filter",
            2,
            {Rule{{}, "DROP", "", -1}, Rule{{}, "LOG", "", -1}, Rule{{}, "REJECT", "", -1},
             Rule{{}, "", "", -1}}},
      Chain{"deep", "filter", 3, {Rule{{}, "JUMP", "user", 1}}},
  };
  // "user" yields REJECT although it starts with DROP and ends with a rule without a verdict.
  // "deep" only jumps on, which is not followed a second time, hence UNKNOWN. A jump whose target
  // was not found stays JUMP.
  EXPECT_EQ(
      table.GetSetNames(true, true),
      (std::map<std::string, std::string>{
          {"a.country-aa", "REJECT"}, {"b.country-bb", "UNKNOWN"}, {"c.country-cc", "JUMP"}}));
  EXPECT_EQ(table.GetSetNames(false, false),
            (std::map<std::string, std::string>{{"a.country-aa", "JUMP"},
                                                {"b.country-bb", "GOTO"},
                                                {"c.country-cc", "JUMP"},
                                                {"plain", "DROP"}}));
}

// A scripted kernel behind the netlink socket's system calls.
class FakeKernel final : public netlink::Syscalls {
 public:
  // One entry answers one receive call and may hold several messages. A sender port id of 0 is the
  // kernel's.
  struct Datagram {
    Bytes bytes;
    std::uint32_t fromPid = 0;
    int err = 0;  // the receive fails with this errno instead
  };

  int socket(int, int, int) override { return 77; }
  int bind(int, const sockaddr*, socklen_t) override { return 0; }
  // The connection learns its port id from here, and replies must carry the same id in their
  // header to be taken as its own.
  int getsockname(int, sockaddr* addr, socklen_t* len) override {
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    self.nl_pid = kPid;
    std::memcpy(addr, &self, sizeof self);
    *len = sizeof self;
    return 0;
  }
  // Remembers just the receive timeout, without which a lost reply would leave a real socket
  // blocked for good.
  int setsockopt(int, int level, int name, const void*, socklen_t) override {
    if (level == SOL_SOCKET && name == SO_RCVTIMEO)
      receiveTimeoutSet = true;
    return 0;
  }
  // The sequence number sits at byte 8 of the netlink header, after the length, type and flags. It
  // is recorded to show how the connection numbers its requests.
  ssize_t sendto(int, const void* buf, size_t len, int, const sockaddr*, socklen_t) override {
    Bytes sent(static_cast<const std::uint8_t*>(buf), static_cast<const std::uint8_t*>(buf) + len);
    std::uint32_t seq;
    std::memcpy(&seq, sent.data() + 8, 4);
    seqs.push_back(seq);
    return static_cast<ssize_t>(len);
  }
  ssize_t recvmsg(int, msghdr* msg, int) override {
    // An exhausted script acts like a receive timeout, so an answer without an end fails instead
    // of hanging the test.
    if (script.empty()) {
      errno = EAGAIN;
      return -1;
    }
    Datagram d = std::move(script.front());
    // The entry is removed before its error is looked at, so a scripted failure happens once and a
    // retry, as after EINTR, moves on to the next entry.
    script.pop_front();
    if (d.err != 0) {
      errno = d.err;
      return -1;
    }
    // A scripted datagram has to fit in the caller's first buffer.
    std::memcpy(msg->msg_iov[0].iov_base, d.bytes.data(), d.bytes.size());
    sockaddr_nl from{};
    from.nl_family = AF_NETLINK;
    from.nl_pid = d.fromPid;
    std::memcpy(msg->msg_name, &from, sizeof from);
    msg->msg_namelen = sizeof from;
    // Cleared so that the datagram does not count as truncated.
    msg->msg_flags = 0;
    return static_cast<ssize_t>(d.bytes.size());
  }
  int close(int) override {
    ++closed;
    return 0;
  }

  static constexpr std::uint32_t kPid = 4242;
  std::deque<Datagram> script;
  std::vector<std::uint32_t> seqs;
  bool receiveTimeoutSet = false;
  int closed = 0;
};

// The length field leaves out the padding, while the returned bytes include it, so that joined
// messages start on 4-byte boundaries. A 2-byte payload gives length 18 in 20 bytes. The flags
// stay zero.
Bytes message(std::uint16_t type, std::uint32_t seq, Bytes payload,
              std::uint32_t pid = FakeKernel::kPid) {
  const auto len = static_cast<std::uint32_t>(16 + payload.size());
  Bytes out(netlink::alignTo4(len));
  std::memcpy(out.data(), &len, 4);
  std::memcpy(out.data() + 4, &type, 2);
  std::memcpy(out.data() + 8, &seq, 4);
  std::memcpy(out.data() + 12, &pid, 4);
  std::ranges::copy(payload, out.begin() + 16);
  return out;
}

// Kernel errors are negative errno values, and 0 is an acknowledgement.
Bytes errorPayload(std::int32_t code) {
  Bytes out(20);  // the error, then the request's header
  std::memcpy(out.data(), &code, 4);
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(NftConnTest, CollectsTheAnswerOfTheLastRequest) {
  FakeKernel kernel;
  const std::uint16_t newChain = 0x0a03;
  // The first request gets sequence number 1, so only messages with number 1, the right port id
  // and a kernel sender count. That leaves the ones starting with 1 and 2; the interrupted receive
  // is retried and the no-op skipped. The message behind the end marker is discarded and must not
  // turn up in the second answer.
  kernel.script = {
      // A stale reply to an earlier sequence number, one for another socket, and one that
      // does not come from the kernel: none belongs to this answer.
      {join({message(newChain, 0, {9, 9, 9, 9}), message(newChain, 1, {8, 8, 8, 8}, 99)})},
      {message(newChain, 1, {7, 7, 7, 7}), /*fromPid=*/55},
      {Bytes{}, 0, EINTR},
      {join({message(newChain, 1, {1, 0, 0, 0}), message(NLMSG_NOOP, 1, {})})},
      {join({message(newChain, 1, {2, 0, 0, 0}), message(NLMSG_DONE, 1, {0, 0, 0, 0}),
             message(newChain, 1, {3, 0, 0, 0})})},
      // The second exchange ends with an acknowledgement.
      {join({message(newChain, 2, {4, 0, 0, 0}), message(NLMSG_ERROR, 2, errorPayload(0))})},
  };
  {
    auto conn = NetlinkNftConn::open(kernel);
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_TRUE(kernel.receiveTimeoutSet);
    auto request = chainDumpRequest(false);
    ASSERT_TRUE((*conn)->sendRequest(request));
    auto reply = (*conn)->receiveReply();
    ASSERT_TRUE(reply) << reply.error().text();
    ASSERT_EQ(reply->size(), 2u);
    EXPECT_EQ((*reply)[0].Data, (Bytes{1, 0, 0, 0}));
    EXPECT_EQ((*reply)[1].Data, (Bytes{2, 0, 0, 0}));

    // The same request object is sent again and has to get a new sequence number, otherwise late
    // replies to the first sending could pass for answers to the second.
    ASSERT_TRUE((*conn)->sendRequest(request));
    reply = (*conn)->receiveReply();
    ASSERT_TRUE(reply) << reply.error().text();
    ASSERT_EQ(reply->size(), 1u);
    EXPECT_EQ((*reply)[0].Data, (Bytes{4, 0, 0, 0}));
    EXPECT_EQ(kernel.seqs, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(kernel.closed, 0);
  }
  // The connection left its scope just above, and its destructor closes the descriptor exactly
  // once through the kernel object, which must outlive it.
  EXPECT_EQ(kernel.closed, 1);
}

TEST(NftConnTest, Failures) {
  struct Case {
    const char* name;
    std::deque<FakeKernel::Datagram> script;
    std::string text;
    int err;
  };
  // An err of 0 means there is no errno to check. INT32_MIN has no positive counterpart in 32
  // bits, so it is reported as a protocol error instead of being negated. In the timeout case one
  // good message arrives without an end marker, and the answer must fail as a whole rather than
  // come back partial.
  const Case cases[] = {
      {"kernel_error",
       {{message(NLMSG_ERROR, 1, errorPayload(-ENOENT))}},
       "no such file or directory",
       ENOENT},
      {"error_code_out_of_range",
       {{message(NLMSG_ERROR, 1, errorPayload(INT32_MIN))}},
       "protocol error",
       EPROTO},
      {"short_error_message",
       {{message(NLMSG_ERROR, 1, {0xfe, 0xff})}},
       "netlink error message of 2 bytes is too short",
       0},
      {"overrun", {{message(NLMSG_OVERRUN, 1, {})}}, "no buffer space available", ENOBUFS},
      {"timeout", {{message(0x0a03, 1, {1, 0, 0, 0})}}, "resource temporarily unavailable", EAGAIN},
      {"kernel_dropped_replies", {{Bytes{}, 0, ENOBUFS}}, "no buffer space available", ENOBUFS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new kernel and connection for each case restart the numbering at 1, the number used in the
    // scripts. The kernel is declared first so that it still exists when the connection closes.
    FakeKernel kernel;
    kernel.script = c.script;
    auto conn = NetlinkNftConn::open(kernel);
    ASSERT_TRUE(conn) << conn.error().text();
    auto request = chainDumpRequest(false);
    ASSERT_TRUE((*conn)->sendRequest(request));
    auto reply = (*conn)->receiveReply();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), c.text);
    if (c.err != 0) {
      EXPECT_TRUE(reply.error().isErrno(c.err));
    }
  }
}

}  // namespace
}  // namespace webgate::firewall::nftables
