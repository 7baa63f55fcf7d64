#include "daemon/server.h"

#include <grp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/fd.h"
#include "daemon/serve_worker.h"

namespace webgate::daemon {

namespace {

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

struct Server::Impl {
  Impl(RequestHandler& handler, int threads, std::chrono::milliseconds requestTimeout,
       int maxConnections)
      : shared(handler, requestTimeout, maxConnections < 1 ? 1 : maxConnections),
        threadCount(threads < 1 ? 1 : threads) {}

  // Moves every thread to `phase` and waits until each has passed it.
  void reachPhase(ServePhase phase) {
    if (workers.empty())
      return;
    {
      std::lock_guard lock(shared.mutex);
      if (shared.phase.load() >= phase)
        return;
      shared.phase.store(phase);
    }
    for (auto& worker : workers)
      worker->wake();
    std::unique_lock lock(shared.mutex);
    shared.changed.wait(
        lock, [&] { return shared.reached[static_cast<std::size_t>(phase)] == workers.size(); });
  }

  ServeShared shared;
  const int threadCount;
  base::Fd listener;
  std::vector<std::unique_ptr<ServeWorker>> workers;
};

Server::Server(RequestHandler& handler, int threads, std::chrono::milliseconds requestTimeout,
               int maxConnections)
    : impl_(std::make_unique<Impl>(handler, threads, requestTimeout, maxConnections)) {}

Server::~Server() {
  closeListeners();
  closeConnections();
  waitConnections();
}

base::Status Server::Serve(const std::string& path, const std::string& groupName) {
  const uid_t uid = ::getuid();
  auto gid = lookupGroup(groupName);
  if (!gid)
    return base::fail(gid.error());

  ::unlink(path.c_str());
  if (auto made = makeSocketDir(std::filesystem::path(path).parent_path(), uid, *gid); !made) {
    return made;
  }

  const auto listenError = [&](int err) {
    impl_->listener.reset();
    return base::fail(base::Error::fromErrno(err).wrap("listen unix " + path));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    return listenError(EINVAL);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  impl_->listener = base::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!impl_->listener)
    return listenError(errno);
  // Nobody but the owner may connect before the socket has its group.
  const mode_t oldMask = ::umask(0177);
  const int bound =
      ::bind(impl_->listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int bindErr = errno;
  ::umask(oldMask);
  if (bound != 0)
    return listenError(bindErr);
  if (::listen(impl_->listener.get(), SOMAXCONN) != 0)
    return listenError(errno);
  if (auto owned = chownPath(path, uid, *gid); !owned) {
    impl_->listener.reset();
    return owned;
  }
  ::chmod(path.c_str(), 0660);

  auto& shared = impl_->shared;
  shared.listenFd = impl_->listener.get();
  shared.jobsFd = base::Fd(::eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC));
  if (!shared.jobsFd) {
    const int err = errno;
    impl_->listener.reset();
    return base::fail(base::Error::fromErrno(err).wrap("eventfd"));
  }
  // Every descriptor is made before any thread runs: a failure leaves no thread to stop, and
  // once the first request is answered the daemon holds all it will hold while idle.
  std::vector<std::unique_ptr<ServeWorker>> workers;
  for (int i = 0; i <= impl_->threadCount; ++i) {
    const auto role = i == 0 ? ServeWorker::Role::WaitingRoom : ServeWorker::Role::Deciding;
    workers.push_back(std::make_unique<ServeWorker>(shared, role));
    if (auto opened = workers.back()->open(); !opened) {
      workers.clear();
      shared.jobsFd.reset();
      impl_->listener.reset();
      return opened;
    }
  }
  // Deciding threads hand the waiting room connections from their first accept.
  shared.waitingRoom = workers.front().get();
  impl_->workers = std::move(workers);
  for (auto& worker : impl_->workers)
    worker->start();
  return {};
}

void Server::closeListeners() {
  impl_->reachPhase(ServePhase::ListenerClosed);
  // No thread watches it any more: closing cannot hand its number to a new socket that a
  // thread still takes for the listener.
  impl_->listener.reset();
}

void Server::closeConnections() {
  impl_->reachPhase(ServePhase::ConnectionsClosed);
}

void Server::waitConnections() {
  impl_->reachPhase(ServePhase::ConnectionsClosed);
  impl_->reachPhase(ServePhase::Ended);
  for (auto& worker : impl_->workers)
    worker->join();
  impl_->workers.clear();
}

}  // namespace webgate::daemon
