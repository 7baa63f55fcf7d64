#include "daemon/server.h"

#include <sys/eventfd.h>

#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "daemon/deciding_loop.h"
#include "daemon/serve_shared.h"
#include "daemon/waiting_room.h"

namespace webgate::daemon {

struct Server::Impl {
  Impl(RequestHandler& handler, int threads, std::chrono::milliseconds requestTimeout,
       int maxConnections, std::chrono::milliseconds keepaliveIdle)
      : shared(handler, requestTimeout, maxConnections < 1 ? 1 : maxConnections, keepaliveIdle),
        threadCount(threads < 1 ? 1 : threads) {}

  // Moves every thread to `phase` and waits until each has passed it.
  void reachPhase(ServePhase phase) {
    if (!waitingRoom)
      return;
    {
      std::lock_guard lock(shared.mutex);
      if (shared.phase.load() >= phase)
        return;
      shared.phase.store(phase);
    }
    waitingRoom->wake();
    for (auto& loop : deciding)
      loop->wake();
    const std::size_t threads = deciding.size() + 1;
    std::unique_lock lock(shared.mutex);
    shared.changed.wait(lock,
                        [&] { return shared.reached[static_cast<std::size_t>(phase)] == threads; });
  }

  // Declared first, so that it outlives the threads and every connection they hold.
  ServeShared shared;
  const int threadCount;
  std::optional<UnixListener> listener;
  std::optional<UnixListener> keepalive;
  std::unique_ptr<WaitingRoom> waitingRoom;
  std::vector<std::unique_ptr<DecidingLoop>> deciding;
};

Server::Server(RequestHandler& handler, int threads, std::chrono::milliseconds requestTimeout,
               int maxConnections, std::chrono::milliseconds keepaliveIdle)
    : impl_(std::make_unique<Impl>(handler, threads, requestTimeout, maxConnections,
                                   keepaliveIdle)) {}

Server::~Server() {
  closeListeners();
  closeConnections();
  waitConnections();
}

base::Status Server::Serve(UnixListener listener, std::optional<UnixListener> keepalive) {
  impl_->listener = std::move(listener);
  impl_->keepalive = std::move(keepalive);
  auto& shared = impl_->shared;
  shared.listenFd = impl_->listener->fd.get();
  shared.keepaliveFd = impl_->keepalive ? impl_->keepalive->fd.get() : -1;
  shared.jobsFd = base::Fd(::eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC));
  if (!shared.jobsFd) {
    const int err = errno;
    impl_->listener.reset();
    impl_->keepalive.reset();
    return base::fail(base::Error::fromErrno(err).wrap("eventfd"));
  }
  if (impl_->keepalive) {
    if (auto opened = shared.idle.open(); !opened) {
      shared.jobsFd.reset();
      impl_->listener.reset();
      impl_->keepalive.reset();
      return opened;
    }
  }
  // Every descriptor is made before any thread runs: a failure leaves no thread to stop, and
  // once the first request is answered the daemon holds all it will hold while idle.
  auto waitingRoom = std::make_unique<WaitingRoom>(shared);
  std::vector<std::unique_ptr<DecidingLoop>> deciding;
  auto opened = waitingRoom->open();
  for (int i = 0; opened && i < impl_->threadCount; ++i) {
    deciding.push_back(std::make_unique<DecidingLoop>(shared, *waitingRoom));
    opened = deciding.back()->open();
  }
  if (!opened) {
    deciding.clear();
    waitingRoom.reset();
    shared.jobsFd.reset();
    impl_->listener.reset();
    impl_->keepalive.reset();
    return opened;
  }
  // The waiting room runs first: deciding threads hand it connections from their first
  // accept.
  waitingRoom->start();
  for (auto& loop : deciding)
    loop->start();
  impl_->waitingRoom = std::move(waitingRoom);
  impl_->deciding = std::move(deciding);
  return {};
}

void Server::closeListeners() {
  impl_->reachPhase(ServePhase::ListenerClosed);
}

std::optional<UnixListener> Server::releaseListener() {
  // No thread watches it any more once every thread has passed this phase: whoever takes
  // it, or closes it, cannot hand its number to a socket that a thread still takes for the
  // listener.
  impl_->reachPhase(ServePhase::ListenerClosed);
  return std::exchange(impl_->listener, std::nullopt);
}

std::optional<UnixListener> Server::releaseKeepaliveListener() {
  impl_->reachPhase(ServePhase::ListenerClosed);
  return std::exchange(impl_->keepalive, std::nullopt);
}

int Server::openConnections() const {
  return impl_->shared.connections.open();
}

void Server::drainConnections(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (openConnections() > 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void Server::closeConnections() {
  impl_->reachPhase(ServePhase::ConnectionsClosed);
}

void Server::waitConnections() {
  impl_->reachPhase(ServePhase::ConnectionsClosed);
  impl_->reachPhase(ServePhase::Ended);
  for (auto& loop : impl_->deciding)
    loop->join();
  impl_->deciding.clear();
  impl_->waitingRoom.reset();  // joins it
}

}  // namespace webgate::daemon
