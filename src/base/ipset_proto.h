// One kernel ipset of a list, as the decision pipeline and the firewall readers see it:
// its name and its address family (2 for IPv4, 10 for IPv6; 0 for an entry whose family
// is not known yet).
#pragma once

#include <string>

namespace webgate::base {

struct IPSetProto {
  std::string Name;
  int Family = 0;

  bool operator==(const IPSetProto&) const = default;
};

}  // namespace webgate::base
