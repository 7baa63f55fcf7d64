#include "daemon/listener.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace webgate::daemon {

namespace {

base::Status chownPath(const std::string& path, uid_t uid, gid_t gid) {
  if (::chown(path.c_str(), uid, gid) != 0) {
    return base::fail(base::Error::fromErrno(errno).wrap("chown " + path));
  }
  return {};
}

// Creates `dir` and its missing parents with mode 0770, each given to uid:gid.
base::Status makeSocketDir(const std::filesystem::path& dir, uid_t uid, gid_t gid) {
  if (dir.empty() || std::filesystem::exists(dir))
    return {};
  if (auto parent = makeSocketDir(dir.parent_path(), uid, gid); !parent)
    return parent;
  if (::mkdir(dir.c_str(), 0770) != 0 && errno != EEXIST) {
    return base::fail(base::Error::fromErrno(errno).wrap("mkdir " + dir.string()));
  }
  // mkdir's mode passes through the umask; the directory must be exactly 0770.
  ::chmod(dir.c_str(), 0770);
  return chownPath(dir.string(), uid, gid);
}

}  // namespace

bool UnixListener::serves(const std::string& wantPath, gid_t wantGid) const {
  if (!fd || wantPath != path || wantGid != gid)
    return false;
  struct stat now {};
  return ::lstat(path.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) && now.st_dev == device &&
         now.st_ino == inode && now.st_gid == gid && (now.st_mode & 07777) == 0660;
}

void UnixListener::closeAndRemove() {
  struct stat now {};
  if (::lstat(path.c_str(), &now) == 0 && now.st_dev == device && now.st_ino == inode)
    ::unlink(path.c_str());
  fd.reset();
}

base::Result<gid_t> lookupGroup(const std::string& name) {
  std::vector<char> buf(16384);
  group grp{};
  group* found = nullptr;
  const int rc = ::getgrnam_r(name.c_str(), &grp, buf.data(), buf.size(), &found);
  if (rc != 0)
    return base::fail(base::Error::fromErrno(rc).wrap("user: lookup groupname " + name));
  if (found == nullptr)
    return base::fail("user: unknown group " + name);
  return found->gr_gid;
}

base::Result<UnixListener> listenUnix(const std::string& path, gid_t gid) {
  const uid_t uid = ::getuid();
  ::unlink(path.c_str());
  if (auto made = makeSocketDir(std::filesystem::path(path).parent_path(), uid, gid); !made)
    return base::fail(made.error());

  const auto listenError = [&](int err) {
    return base::fail(base::Error::fromErrno(err).wrap("listen unix " + path));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    return listenError(EINVAL);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UnixListener listener{
      .fd = base::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)),
      .path = path,
      .gid = gid};
  if (!listener.fd)
    return listenError(errno);
  // Nobody but the owner may connect before the socket has its group.
  const mode_t oldMask = ::umask(0177);
  const int bound =
      ::bind(listener.fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int bindErr = errno;
  ::umask(oldMask);
  if (bound != 0)
    return listenError(bindErr);
  // Owner, group and mode are final before listen(): until then a connect is refused, so
  // whoever can first connect finds the socket as it stays.
  if (auto owned = chownPath(path, uid, gid); !owned)
    return base::fail(owned.error());
  ::chmod(path.c_str(), 0660);
  if (::listen(listener.fd.get(), SOMAXCONN) != 0)
    return listenError(errno);
  struct stat made {};
  if (::lstat(path.c_str(), &made) != 0)
    return listenError(errno);
  listener.device = made.st_dev;
  listener.inode = made.st_ino;
  return listener;
}

}  // namespace webgate::daemon
