// The iptables reader's walk over the kernel's entries blob, and what is computed from the
// chains it rebuilds. The input is one byte of flags (bit 0: IPv6), then struct ipt_getinfo
// as the kernel returns it (84 bytes), then the entries, as in the captured tables.
#include <cstddef>
#include <cstdint>
#include <span>
#include <sstream>
#include <string>

#include "firewall/ipset_name.h"
#include "firewall/iptables.h"
#include "fuzz_support.h"

namespace {

using namespace webgate;
namespace ipt = firewall::iptables;

// Names the first sixteen indexes, some with the country mark; the others are sets that
// have gone away.
base::Result<std::string> lookup(std::uint16_t index) {
  if (index >= 16)
    return base::fail("Set with index " + std::to_string(index) + " in kernel does not exist.");
  return (index % 3 == 0 ? "plain" : "s.country-") + std::to_string(index);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 + ipt::kInfoLen)
    return -1;
  const bool ipv6 = (data[0] & 1) != 0;
  const auto bytes = std::as_bytes(std::span(data + 1, size - 1));
  const ipt::TableInfo info = ipt::parseInfo(bytes.first(ipt::kInfoLen));
  const auto table = ipt::parseBytes(info, bytes.subspan(ipt::kInfoLen), ipv6, lookup);
  if (!table)
    return 0;

  for (const ipt::Chain& chain : table->chains) {
    for (const ipt::Rule& rule : chain.rules) {
      FUZZ_CHECK(rule.offset >= 0 && static_cast<std::size_t>(rule.offset) < size);
      FUZZ_CHECK(rule.jumpIndex >= -1 && rule.jumpIndex < static_cast<int>(table->chains.size()));
    }
  }
  for (const bool followJumps : {false, true}) {
    for (const bool countryOnly : {false, true})
      (void)table->GetSetNames(followJumps, countryOnly);
  }
  std::ostringstream listing;
  table->ListRules(listing);
  return 0;
}
