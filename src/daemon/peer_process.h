// Which local process is on the other end of a Unix-socket connection. Used for the log
// only: nothing here is trusted for access decisions.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace webgate::daemon {

struct PeerProcess {
  pid_t pid = 0;
};

// The peer's process id from SO_PEERCRED on the connected descriptor.
base::Result<pid_t> connProcessPid(int fd);
// A handle to the peer process, or the system's error when it no longer exists.
base::Result<PeerProcess> ConnProcess(int fd);
base::Result<PeerProcess> openProcess(pid_t pid);
// The process's short name (/proc/<pid>/comm) and executable path (/proc/<pid>/exe).
base::Result<std::string> processName(const PeerProcess& process);
base::Result<std::string> processPath(const PeerProcess& process);
bool processRunning(const PeerProcess& process);

}  // namespace webgate::daemon
