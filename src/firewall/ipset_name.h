// Turns a kernel ipset index into the set's name through the ipset socket option
// (SO_IP_SET). Both firewall readers use it: iptables and nf_tables rules name a set only
// by its index.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "firewall/sock.h"

namespace webgate::firewall {

// Opens a raw IPv4 socket on `sock` (also for IPv6 tables), asks the kernel's ipset
// protocol version, then the name of the set with `index`. The socket is closed on every
// way out. Errors: "could not open socket: <errno>", "could not getsockopt (version): <errno>",
// "could not getsockopt (name): <errno>" (the errno stays testable), "Incorrect return
// size from kernel during ipset lookup, (wanted 40, got N)", and "Set with index N in
// kernel does not exist." when no set has that index.
base::Result<std::string> getSetNameById(SockHandler& sock, std::uint16_t index);

// How the rule readers name a set index; tests stand in for the kernel with a table.
using SetNameLookup = std::function<base::Result<std::string>(std::uint16_t index)>;

// getSetNameById on a fresh socket for every call.
SetNameLookup kernelSetNames();

}  // namespace webgate::firewall
