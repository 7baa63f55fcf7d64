// The six lists of kernel sets the daemon consults (white, remote-proxy, ignore, black,
// gray, splash). The configuration names sets directly or names "list:set" sets whose
// members are looked up in the kernel at start and again every refresh period
// (ipset_refresh_interval_ms, 10 seconds by default).
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ipset_proto.h"

namespace webgate::ipset {
class IPSetSocketBatch;
class IPSetSocketFactory;
}  // namespace webgate::ipset

namespace webgate::daemon {

using base::IPSetProto;
using SetList = std::shared_ptr<const std::vector<IPSetProto>>;

struct DaemonIPSet {
  SetList Current;                 // members of Lists found at the last refresh, then Static
  std::vector<IPSetProto> Static;  // sets named directly
  std::vector<std::string> Lists;  // "list:set" sets to expand
};

// Classifies configured entries: a bare name or ipv4://name / ip://name is an IPv4 set,
// ipv6://name an IPv6 set, list://name a list:set to expand. Entries that are not URLs,
// have another scheme or give an empty name are dropped. Current starts equal to Static.
DaemonIPSet GetSetsProto(const std::vector<std::string>& entries);

// The current members of the named list:set sets, each with the family its HEADER
// reports. Sets that do not exist, are not list:set, or fail to answer contribute nothing.
std::vector<IPSetProto> resolveSetsLists(ipset::IPSetSocketBatch& batch,
                                         const std::vector<std::string>& names);

enum class ListKind : std::size_t { White, RemoteProxy, Ignore, Black, Gray, Splash };
inline constexpr std::size_t kListKinds = 6;

class SetCatalogue {
 public:
  // The configured entries of each list, in ListKind order.
  explicit SetCatalogue(const std::array<std::vector<std::string>, kListKinds>& entries);
  SetCatalogue(const SetCatalogue&) = delete;
  SetCatalogue& operator=(const SetCatalogue&) = delete;
  ~SetCatalogue() { stopRefresh(); }

  bool hasLists() const;
  // The published list of one kind; never modified after publication.
  SetList current(ListKind kind) const;

  // Expands the Lists of all six catalogues outside the lock, then publishes the six new
  // Current lists at once. Does nothing when the pool is closed.
  void UpdateSetsLists(ipset::IPSetSocketFactory& factory);

  // Runs UpdateSetsLists every `period` until stopRefresh.
  void startRefresh(std::shared_ptr<ipset::IPSetSocketFactory> factory,
                    std::chrono::milliseconds period);
  void stopRefresh();

 private:
  std::array<DaemonIPSet, kListKinds> sets_;
  mutable std::shared_mutex setsLock_;  // guards the Current member of each of sets_
  std::jthread refresh_;
};

}  // namespace webgate::daemon
