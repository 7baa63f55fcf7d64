#include "daemon/idle_connections.h"

#include <sys/epoll.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "base/logger.h"

namespace webgate::daemon {

namespace {

std::uint64_t eventKey(std::uint32_t index, std::uint32_t generation) {
  return (static_cast<std::uint64_t>(generation) << 32) | index;
}

}  // namespace

base::Status IdleConnections::open() {
  epoll_ = base::Fd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_)
    return base::fail(base::Error::fromErrno(errno).wrap("epoll_create1"));
  return {};
}

void IdleConnections::park(Connection conn) {
  bool wakeKeeper = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_)
      return;  // the stop has begun: ends quietly, like those parked before it
    std::uint32_t index;
    if (free_.empty()) {
      index = static_cast<std::uint32_t>(slots_.size());
      slots_.emplace_back();
    } else {
      index = free_.back();
      free_.pop_back();
    }
    Slot& slot = slots_[index];
    ++slot.generation;
    slot.deadline = idleLimit_.count() > 0 ? Clock::now() + idleLimit_ : Clock::time_point::max();
    conn.deadline = slot.deadline;
    // Armed under the lock: the slot is filled before any thread can see the event, and
    // nobody can end the connection (and free its number) between filling and arming.
    epoll_event ev{.events = EPOLLIN | EPOLLONESHOT,
                   .data = {.u64 = eventKey(index, slot.generation)}};
    const int fd = conn.fd();
    // A connection parked before is still registered, disarmed by its last event.
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev) != 0 &&
        (errno != ENOENT || ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0)) {
      const std::string text = errnoText(errno);
      free_.push_back(index);
      base::logError(fmt::format("epoll: {}", text), {{"error", base::Error(text)}});
      conn.close();
      return;
    }
    slot.conn.emplace(std::move(conn));
    slot.prev = tail_;
    slot.next = kNone;
    if (tail_ != kNone)
      slots_[tail_].next = index;
    else
      head_ = index;
    tail_ = index;
    if (slot.deadline < keeperWakesAt_) {
      keeperWakesAt_ = slot.deadline;
      wakeKeeper = true;
    }
  }
  if (wakeKeeper && keeperWake_)
    keeperWake_();
}

std::optional<Connection> IdleConnections::takeReady() {
  epoll_event ev;
  if (::epoll_wait(epoll_.get(), &ev, 1, 0) != 1)
    return std::nullopt;  // another thread took it
  const auto index = static_cast<std::uint32_t>(ev.data.u64);
  const auto generation = static_cast<std::uint32_t>(ev.data.u64 >> 32);
  std::lock_guard lock(mutex_);
  if (index >= slots_.size() || slots_[index].generation != generation || !slots_[index].conn)
    return std::nullopt;
  return release(index);
}

std::vector<Connection> IdleConnections::takeExpired(Clock::time_point now) {
  std::vector<Connection> expired;
  std::lock_guard lock(mutex_);
  while (head_ != kNone && slots_[head_].deadline <= now) {
    // Disarmed, so that a frame starting now wakes no deciding thread for a connection that
    // is no longer here.
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, slots_[head_].conn->fd(), nullptr);
    expired.push_back(release(head_));
  }
  return expired;
}

IdleConnections::Clock::time_point IdleConnections::nextDeadline(Clock::time_point keeperWakesAt) {
  std::lock_guard lock(mutex_);
  const auto next = head_ == kNone ? Clock::time_point::max() : slots_[head_].deadline;
  keeperWakesAt_ = std::min(keeperWakesAt, next);
  return next;
}

void IdleConnections::close() {
  std::vector<Connection> parked;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    while (head_ != kNone)
      parked.push_back(release(head_));
  }
  // Closed here, outside the lock, by the daemon itself: nothing is logged.
}

Connection IdleConnections::release(std::uint32_t index) {
  Slot& slot = slots_[index];
  if (slot.prev != kNone)
    slots_[slot.prev].next = slot.next;
  else
    head_ = slot.next;
  if (slot.next != kNone)
    slots_[slot.next].prev = slot.prev;
  else
    tail_ = slot.prev;
  Connection conn = std::move(*slot.conn);
  slot.conn.reset();
  free_.push_back(index);
  return conn;
}

}  // namespace webgate::daemon
