// The iptables rule reader: fetches one table of the kernel's iptables rule set (IPv4 or
// IPv6) through the IPT_SO_GET_INFO / IPT_SO_GET_ENTRIES socket options, rebuilds its
// chains and rules, and tells for every ipset named by an xtables "set" match what the
// firewall does with its packets. The country-set service uses it for the "filter" table.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "firewall/bytes.h"
#include "firewall/ipset_name.h"
#include "firewall/sock.h"

namespace webgate::firewall::iptables {

// One set named by a rule's "set" match.
struct SetData {
  std::string name;
  bool inv = false;  // the match is inverted (! --match-set)
  bool src = false;  // at least one dimension is taken from the packet's source
  bool operator==(const SetData&) const = default;
};

// Rule kinds, as `Rule::typ`.
enum RuleType : std::uint32_t {
  kTypeVerdict = 0,      // standard target with a built-in verdict: target is its name
  kTypeNamed = 1,        // extension target (REJECT, LOG ...): target is its name
  kTypeFallThrough = 2,  // standard target that jumps to the next entry (a counting rule)
  kTypeJump = 3,         // standard target that jumps elsewhere: target is the chain's name
};

struct Rule {
  std::uint32_t typ = kTypeVerdict;
  std::string target;
  int jumpIndex = -1;         // index of the chain jumped to, -1 when none
  int offset = 0;             // byte offset of the rule's entry in the table
  std::int32_t verdict = 0;   // raw verdict of a standard target, 0 for a named one
  std::vector<SetData> sets;  // in match order, no name twice
};

struct Chain {
  std::string name;
  int headOffset = 0;   // offset of the chain's first entry
  int footOffset = -1;  // offset of its closing (policy or RETURN) entry, -1 until known
  std::vector<Rule> rules;
};

struct IpTables {
  std::vector<Chain> chains;  // in the order the chains start in the kernel's blob

  // Maps every set named by a rule to the verdict text of that rule; the last rule naming
  // a set decides. With `followJumps`, a rule that jumps into a chain takes the last
  // ACCEPT, DROP or REJECT of that chain's rules ("UNKNOWN" when it has none); without,
  // the chain's name. With `countryOnly`, only sets whose name holds ".country-" count.
  std::map<std::string, std::string> GetSetNames(bool followJumps, bool countryOnly) const;

  // Prints the parsed table for diagnosis, one line per chain and per rule.
  void ListRules(std::ostream& out) const;
  void ListRules() const;
};

// Reads and parses table `table` of the IPv4 or IPv6 iptables. Fails with "table name too
// long" (more than 31 bytes), with ENOENT when the family has no legacy table of that
// name (nothing is created then: asking the kernel for it would load it), ENOPROTOOPT
// when the kernel has no iptables loaded, with the
// socket's system error, "failed to get header with getSockOpt: %w", "failed to get data
// with getSockOpt: %w", or "malformed entry at offset N: ..." when the blob is not well
// formed. The sockets it opens are closed on every way out.
base::Result<IpTables> GetIpTables(std::string_view table, bool ipv6);

// --- The pieces of GetIpTables, exposed for tests. ---

// The used fields of struct ipt_getinfo (the same layout for IPv6).
struct TableInfo {
  std::string name;
  std::uint32_t validHooks = 0;
  std::array<std::uint32_t, 5> hookEntry{};
  std::uint32_t size = 0;
};
inline constexpr std::size_t kInfoLen = 84;
TableInfo parseInfo(Bytes info);  // `info` holds at least kInfoLen bytes

struct TableBlob {
  TableInfo info;
  std::vector<std::byte> data;  // the entries, info.size bytes
};

// The two socket-option calls on `sock` (opened here, closed on every way out).
base::Result<TableBlob> getBytes(SockHandler& sock, std::string_view table, bool ipv6);

// Whether `table` is a line of the kernel's list of loaded tables (the text of
// /proc/net/ip_tables_names or ip6_tables_names, or the error of reading it). Errors: ENOENT
// ("table \"filter\" does not exist") when it is not listed, ENOPROTOOPT ("no iptables in
// this kernel: ...") when there is no list, else the read error.
base::Status tableLoaded(const base::Result<std::string>& namesText, std::string_view table);

// Rebuilds the chains from the entries blob. The walk never reads outside `data` and
// always advances; an entry that does not fit its own sizes fails the whole table with
// "malformed entry at offset N: <what>". Set indexes are named through `lookup`; a failed
// lookup ends the examination of that rule's matches and is not reported.
base::Result<IpTables> parseBytes(const TableInfo& info, Bytes data, bool ipv6,
                                  const SetNameLookup& lookup);

}  // namespace webgate::firewall::iptables
