// The set-verdict question both rule readers answer (GetSetNames): which verdict the firewall
// gives the packets of each ipset its rules name. The readers keep the rule records their
// formats call for; each hands this one walk a view of what a rule decides.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webgate::firewall {

// Set name to the verdict text of the rule that decides it.
using SetVerdicts = std::map<std::string, std::string>;

// What one rule decides for the sets it names.
struct DecidingRule {
  std::vector<std::string_view> sets;  // in match order
  // The rule's own verdict text; nothing for a rule that lets the packet go on (a counting
  // rule), which decides nothing for its sets.
  std::optional<std::string_view> verdict;
  int jumpIndex = -1;  // the chain the rule hands the packet to, -1 when none
};
using DecidingChain = std::vector<DecidingRule>;

// Maps every set named by a deciding rule to that rule's verdict; the last rule naming a set
// decides. With `followJumps`, a rule that jumps into a chain takes the last ACCEPT, DROP or
// REJECT among that chain's verdicts ("UNKNOWN" when it has none); only that one chain is
// looked at, not the chains it jumps to in turn. With `countryOnly`, only sets whose name
// holds ".country-" count. Each jumpIndex is -1 or an index into `chains`.
SetVerdicts setVerdicts(const std::vector<DecidingChain>& chains, bool followJumps,
                        bool countryOnly);

}  // namespace webgate::firewall
