// The daemon's Unix socket. It is made once and handed from one start cycle to the next, so
// that a reload never leaves the path without a listener: connections that arrive while
// one cycle stops and the next starts wait in its backlog.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace webgate::daemon {

struct UnixListener {
  base::Fd fd;
  std::string path;
  gid_t gid = 0;
  // The socket file as made: a file since removed or replaced at the path is not ours.
  dev_t device = 0;
  ino_t inode = 0;

  // Whether this listener still is the socket file at `path`, given to group `gid`.
  bool serves(const std::string& wantPath, gid_t wantGid) const;
  // Closes the socket and removes its file, unless the file at the path is no longer ours.
  void closeAndRemove();
};

// The numeric id of the group `name`. Errors: "user: lookup groupname <name>: <cause>",
// "user: unknown group <name>".
base::Result<gid_t> lookupGroup(const std::string& name);

// Replaces any file at `path` with a new listening Unix stream socket (mode 0660) owned by
// this process's user and group `gid`, creating a missing directory (mode 0770, same owners).
// Errors: "listen unix <path>: <cause>", "chown <path>: <cause>", "mkdir <dir>: <cause>".
base::Result<UnixListener> listenUnix(const std::string& path, gid_t gid);

}  // namespace webgate::daemon
