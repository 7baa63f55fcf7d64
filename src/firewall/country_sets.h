// Which kernel ipsets hold blocked countries: the sets whose name holds ".country-" and
// whose firewall rule ends in DROP or REJECT, read from each family's "filter" table
// (legacy iptables, or nf_tables when the family has no legacy table). CountrySets keeps
// the list for the request path and reads the firewall again once it is older than the
// configured interval, one read at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ipset_proto.h"
#include "firewall/set_verdicts.h"

namespace webgate::firewall {

// A rule reader's GetSetNames for one table of one family.
using FirewallReader = std::function<base::Result<SetVerdicts>(std::string_view table, bool ipv6)>;

struct FirewallReaders {
  FirewallReader iptables;
  FirewallReader nftables;
};

// The two kernel readers, each asked with jumps followed and country sets only.
FirewallReaders kernelReaders();

// Reads `table` for IPv4, then IPv6: the iptables reader first, the nftables reader when
// it fails; a family whose two readers fail contributes nothing, and nothing is reported.
// With `blocking`, a set enters the list when its verdict is exactly "DROP" or "REJECT";
// without, exactly the other sets do. IPv4 sets (family 2) come first, then IPv6 (10).
std::vector<base::IPSetProto> pullCountriesIpSets(std::string_view table, bool blocking);
std::vector<base::IPSetProto> pullCountriesIpSets(std::string_view table, bool blocking,
                                                  const FirewallReaders& readers);

using CountryPuller = std::function<std::vector<base::IPSetProto>()>;
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// pullCountriesIpSets("filter", true) on the kernel.
CountryPuller kernelCountryPuller();

class CountrySets {
 public:
  using List = std::shared_ptr<const std::vector<base::IPSetProto>>;

  explicit CountrySets(std::chrono::seconds interval, CountryPuller puller = kernelCountryPuller(),
                       MonotonicClock clock = std::chrono::steady_clock::now);
  CountrySets(const CountrySets&) = delete;
  CountrySets& operator=(const CountrySets&) = delete;
  ~CountrySets() { Stop(); }

  // The current list. The first call reads the firewall, and so does the first call that
  // comes more than `interval` after the last read began; the caller waits for the read.
  // While one read runs, other callers wait for it and then see its result (and read again
  // only if that one is already too old for them). The list is never changed once handed
  // out. After Stop, the last list (an empty one if none was read) is returned at once.
  List Get();
  // What Get would return at once, without reading the firewall or waiting for a read;
  // null when Get would read or wait (nothing read yet, the last read too old, a read
  // under way).
  List GetIfFresh();

  // Ends the service: returns once no read runs any more; later calls never read.
  void Stop();

 private:
  const std::chrono::seconds interval_;
  const CountryPuller puller_;
  const MonotonicClock clock_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable readDone_;
  bool reading_ = false;
  bool stopped_ = false;
  List cache_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace webgate::firewall
