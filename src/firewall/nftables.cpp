#include "firewall/nftables.h"

#include <fmt/format.h>

#include <unordered_map>

#include "firewall/set_verdicts.h"

namespace webgate::firewall::nftables {
namespace {

constexpr std::uint16_t kSubsysNftables = 10;  // NFNL_SUBSYS_NFTABLES
constexpr std::uint16_t kMsgGetChain = 4;      // NFT_MSG_GETCHAIN
constexpr std::uint16_t kMsgGetRule = 7;       // NFT_MSG_GETRULE
constexpr std::uint16_t kNftaRuleTable = 1;
constexpr std::uint16_t kNftaRuleChain = 2;
constexpr std::uint16_t kDumpFlags = 0x301;      // NLM_F_REQUEST | NLM_F_ROOT | NLM_F_MATCH
constexpr std::uint16_t kRuleDumpFlags = 0x30d;  // the same with NLM_F_ACK | NLM_F_ECHO
constexpr std::uint8_t kFamilyIpv4 = 2;          // NFPROTO_IPV4
constexpr std::uint8_t kFamilyIpv6 = 10;         // NFPROTO_IPV6

netlink::Nfgenmsg extraHeader(bool ipv6) {
  return netlink::Nfgenmsg(ipv6 ? kFamilyIpv6 : kFamilyIpv4, /*version=*/0, /*resId=*/0);
}

bool leadsToChain(const Rule& rule) {
  return rule.Action == "JUMP" || rule.Action == "GOTO";
}

// A jump and a goto both hand the packet to the chain they name; a goto only differs in
// where a RETURN goes back to, which does not change what the chain decides.
void resolveJumps(Table& table) {
  std::unordered_map<std::string, int> indexes;
  for (std::size_t i = 0; i < table.Chains.size(); ++i) {
    indexes.emplace(table.Chains[i].Name, static_cast<int>(i));
  }
  for (Chain& chain : table.Chains) {
    for (Rule& rule : chain.Rules) {
      if (!leadsToChain(rule) || rule.TargetIndex != -1 || rule.TargetName.empty())
        continue;
      if (auto found = indexes.find(rule.TargetName); found != indexes.end()) {
        rule.TargetIndex = found->second;
      }
    }
  }
}

}  // namespace

netlink::NetlinkRequest chainDumpRequest(bool ipv6) {
  netlink::NetlinkRequest request((kSubsysNftables << 8) | kMsgGetChain, kDumpFlags);
  request.AddData(extraHeader(ipv6));
  return request;
}

netlink::NetlinkRequest ruleDumpRequest(bool ipv6, std::string_view table, std::string_view chain) {
  netlink::NetlinkRequest request((kSubsysNftables << 8) | kMsgGetRule, kRuleDumpFlags);
  request.AddData(extraHeader(ipv6));
  request.AddData(netlink::RtAttr(kNftaRuleTable, netlink::zeroTerminated(table)));
  request.AddData(netlink::RtAttr(kNftaRuleChain, netlink::zeroTerminated(chain)));
  return request;
}

base::Result<Table> readTable(NftConn& conn, std::string_view table, bool ipv6,
                              const SetNameLookup& lookup) {
  auto chainRequest = chainDumpRequest(ipv6);
  if (auto sent = conn.sendRequest(chainRequest); !sent)
    return std::unexpected(sent.error());
  auto chainReplies = conn.receiveReply();
  if (!chainReplies)
    return std::unexpected(chainReplies.error());

  Table result{std::string(table), ipv6, {}};
  for (const auto& reply : *chainReplies) {
    auto chain = unmarshalChain(reply.Data);
    if (!chain)
      return std::unexpected(chain.error());
    if (chain->TableName != table)
      continue;

    auto ruleRequest = ruleDumpRequest(ipv6, table, chain->Name);
    if (auto sent = conn.sendRequest(ruleRequest); !sent) {
      return base::fail(sent.error().wrap("Message sending error"));
    }
    auto ruleReplies = conn.receiveReply();
    if (!ruleReplies)
      return base::fail(ruleReplies.error().wrap("Message receiving error"));
    for (const auto& ruleReply : *ruleReplies) {
      auto rule = unmarshalRule(ruleReply.Data, lookup);
      if (!rule)
        return std::unexpected(rule.error());
      chain->Rules.push_back(std::move(*rule));
    }
    result.Chains.push_back(std::move(*chain));
  }
  resolveJumps(result);
  return result;
}

base::Result<Table> Init(std::string_view table, bool ipv6) {
  auto conn = NetlinkNftConn::open();
  if (!conn)
    return std::unexpected(conn.error());
  return readTable(**conn, table, ipv6, kernelSetNames());
}

std::map<std::string, std::string> Table::GetSetNames(bool followJumps, bool countryOnly) const {
  std::vector<DecidingChain> view;
  view.reserve(Chains.size());
  for (const Chain& chain : Chains) {
    DecidingChain& rules = view.emplace_back();
    rules.reserve(chain.Rules.size());
    for (const Rule& rule : chain.Rules) {
      DecidingRule& decides = rules.emplace_back();
      // A counting rule lets the packet go on: it decides nothing for its sets, just as
      // the legacy reader skips such a rule.
      if (!rule.Action.empty())
        decides.verdict = rule.Action;
      decides.jumpIndex = rule.TargetIndex;
      decides.sets.assign(rule.Sets.begin(), rule.Sets.end());
    }
  }
  return setVerdicts(view, followJumps, countryOnly);
}

}  // namespace webgate::firewall::nftables
