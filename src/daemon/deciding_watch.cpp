/*
 * Runs one epoll instance that reports an end signal, queued jobs and up to two listening sockets,
 * told apart by tags. The listeners can be taken off for a while and put back, or taken off for
 * good, while the other two stay registered. The mutex guards the listeners' registration and its
 * flags; the pause time is atomic, so checking for a due resume normally takes no lock.
 */
#include "daemon/deciding_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace webgate::daemon {

namespace {

std::int64_t toNs(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

base::Status DecidingWatch::open(int listenFd, int keepaliveFd, int jobsFd) {
  listenFd_ = listenFd;
  keepaliveFd_ = keepaliveFd;
  epoll_ = base::Fd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_)
    return base::fail(base::Error::fromErrno(errno).wrap("epoll_create1"));
  end_ = base::Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!end_)
    return base::fail(base::Error::fromErrno(errno).wrap("eventfd"));
  // Level-triggered, unlike the listeners: both are reported for as long as they stay readable.
  epoll_event end{.events = EPOLLIN, .data = {.u64 = kEnd}};
  epoll_event jobs{.events = EPOLLIN, .data = {.u64 = kJobs}};
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, end_.get(), &end) != 0 ||
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, jobsFd, &jobs) != 0)
    return base::fail(base::Error::fromErrno(errno).wrap("epoll_ctl"));
  std::lock_guard lock(mutex_);
  if (!watchListeners())
    return base::fail(base::Error::fromErrno(errno).wrap("epoll_ctl"));
  return {};
}

void DecidingWatch::end() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(end_.get(), &one, sizeof one);
}

void DecidingWatch::rearm(Tag listener) {
  std::lock_guard lock(mutex_);
  // Off the epoll there is nothing to modify; adding a listener again reports pending connections
  // by itself.
  if (!listening_)
    return;
  // Modifying the registration looks at the listener again, and queues it if a connection
  // is still pending.
  epoll_event ev{.events = EPOLLIN | EPOLLET, .data = {.u64 = listener}};
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listener == kListener ? listenFd_ : keepaliveFd_, &ev);
}

void DecidingWatch::stopListening() {
  std::lock_guard lock(mutex_);
  // Nothing here clears this flag, so a later pause or resume cannot bring the listeners back.
  stopped_ = true;
  pausedUntilNs_.store(0, std::memory_order_relaxed);
  unwatchListeners();
}

void DecidingWatch::pauseListening(std::chrono::steady_clock::time_point resumeAt) {
  std::lock_guard lock(mutex_);
  if (stopped_)
    return;
  unwatchListeners();
  pausedUntilNs_.store(toNs(resumeAt), std::memory_order_relaxed);
}

bool DecidingWatch::resumeListeningIfDue() {
  // Zero means no pause. True therefore says only that there is nothing to wait for, which also
  // holds after stopListening.
  const std::int64_t until = pausedUntilNs_.load(std::memory_order_relaxed);
  if (until == 0)
    return true;
  const auto now = std::chrono::steady_clock::now();
  if (toNs(now) < until)
    return false;
  std::lock_guard lock(mutex_);
  if (stopped_ || listening_ || pausedUntilNs_.load(std::memory_order_relaxed) == 0)
    return true;  // another thread was quicker, or the server closed them meanwhile
  if (!watchListeners()) {
    // Still short of descriptors for the registration: later.
    unwatchListeners();
    pausedUntilNs_.store(toNs(now + std::chrono::milliseconds(100)), std::memory_order_relaxed);
    return false;
  }
  pausedUntilNs_.store(0, std::memory_order_relaxed);
  return true;
}

// Without a pause this is the clock's epoch, not a time to wait for.
std::chrono::steady_clock::time_point DecidingWatch::resumeAt() const {
  return std::chrono::steady_clock::time_point(
      std::chrono::nanoseconds(pausedUntilNs_.load(std::memory_order_relaxed)));
}

bool DecidingWatch::watchListeners() {
  epoll_event listener{.events = EPOLLIN | EPOLLET, .data = {.u64 = kListener}};
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listenFd_, &listener) != 0)
    return false;
  // Set before the second add: if that one fails, unwatchListeners still removes the first, and a
  // retry does not fail on a listener already registered.
  listening_ = true;
  if (keepaliveFd_ < 0)
    return true;
  epoll_event kept{.events = EPOLLIN | EPOLLET, .data = {.u64 = kKeepalive}};
  return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, keepaliveFd_, &kept) == 0;
}

void DecidingWatch::unwatchListeners() {
  if (!listening_)
    return;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listenFd_, nullptr);
  if (keepaliveFd_ >= 0)
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, keepaliveFd_, nullptr);
  listening_ = false;
}

}  // namespace webgate::daemon
