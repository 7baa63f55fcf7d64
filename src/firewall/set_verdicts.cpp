#include "firewall/set_verdicts.h"

#include "base/strings.h"

namespace webgate::firewall {

namespace {

constexpr std::string_view kCountryMark = ".country-";

bool isFinalVerdict(std::string_view verdict) {
  return verdict == "ACCEPT" || verdict == "DROP" || verdict == "REJECT";
}

}  // namespace

SetVerdicts setVerdicts(const std::vector<DecidingChain>& chains, bool followJumps,
                        bool countryOnly) {
  SetVerdicts verdicts;
  for (const DecidingChain& chain : chains) {
    for (const DecidingRule& rule : chain) {
      if (!rule.verdict)
        continue;
      for (const std::string_view set : rule.sets) {
        if (countryOnly && !base::containsText(set, kCountryMark))
          continue;
        if (rule.jumpIndex < 0 || !followJumps) {
          verdicts[std::string(set)] = std::string(*rule.verdict);
          continue;
        }
        std::string_view value = "UNKNOWN";
        for (const DecidingRule& inner : chains[static_cast<std::size_t>(rule.jumpIndex)]) {
          if (inner.verdict && isFinalVerdict(*inner.verdict))
            value = *inner.verdict;
        }
        verdicts[std::string(set)] = std::string(value);
      }
    }
  }
  return verdicts;
}

}  // namespace webgate::firewall
