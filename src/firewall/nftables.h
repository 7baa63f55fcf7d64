// The nf_tables rule reader: dumps the chains and rules of one nf_tables table of the
// IPv4 or IPv6 family and tells for every ipset named by a rule's xtables-compatible "set"
// match (the form the nf_tables-based iptables tools store) what the firewall does with
// its packets. The same question as the iptables reader, for hosts that filter through
// nf_tables; the country-set service asks it when a family has no legacy table.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "firewall/ipset_name.h"
#include "firewall/nft_conn.h"
#include "netlink/message.h"

namespace webgate::firewall::nftables {

struct Rule {
  std::vector<std::string> Sets;  // in match order, no name twice
  // The rule's decision: a verdict name ("DROP", "ACCEPT", "JUMP", "GOTO" ...), the name of
  // an xtables target ("REJECT", "LOG" ...), "REJECT" for a reject expression, or empty
  // when the rule decides nothing (a counting rule).
  std::string Action;
  std::string TargetName;  // the chain a jump or goto names
  int TargetIndex = -1;    // index of that chain in the table, -1 when none
};

struct Chain {
  std::string Name;
  std::string TableName;
  std::uint32_t Handle = 0;  // low 32 bits of the kernel's handle
  std::vector<Rule> Rules;
};

struct Table {
  std::string Name;
  bool IPv6 = false;
  std::vector<Chain> Chains;  // in the order the kernel lists them

  // The same contract as the iptables reader's: set name to the decision of the last rule
  // naming it; with `followJumps` a jump or goto takes the last ACCEPT, DROP or REJECT among
  // the rules of the chain it names ("UNKNOWN" when none), without it the rule's own
  // "JUMP" or "GOTO"; with `countryOnly` only names holding ".country-" count. A rule that
  // decides nothing names no set.
  std::map<std::string, std::string> GetSetNames(bool followJumps, bool countryOnly) const;
};

// Reads table `table` of the IPv4 (NFPROTO_IPV4) or IPv6 family: one chain dump, then one
// rule dump per chain of that table. A family without that table gives an empty table.
// Errors: the socket's, the chain dump's (a kernel error reply becomes its system error),
// "Message sending error: %w" / "Message receiving error: %w" for a rule dump, and the
// decoding errors of unmarshalChain / unmarshalRule. No partial table is returned.
base::Result<Table> Init(std::string_view table, bool ipv6);

// --- The pieces of Init, exposed for tests. ---

base::Result<Table> readTable(NftConn& conn, std::string_view table, bool ipv6,
                              const SetNameLookup& lookup);

netlink::NetlinkRequest chainDumpRequest(bool ipv6);
netlink::NetlinkRequest ruleDumpRequest(bool ipv6, std::string_view table, std::string_view chain);

// A chain message's payload (struct nfgenmsg, then the attributes). Errors: "malformed
// chain message: ..." for a payload shorter than its header or a damaged attribute list.
base::Result<Chain> unmarshalChain(netlink::ByteView payload);

// A rule message's payload. Errors as for chains ("malformed rule message: ..."). Damage
// inside the expression list, or a set index that cannot be named, ends the walk of that
// rule's expressions: the rule keeps what was found before and no error is reported.
base::Result<Rule> unmarshalRule(netlink::ByteView payload, const SetNameLookup& lookup);

// The name of an nf_tables verdict code; empty for a code outside the table.
std::string_view verdictName(std::int32_t code);

}  // namespace webgate::firewall::nftables
