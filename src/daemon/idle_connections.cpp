#include "daemon/idle_connections.h"

#include <sys/epoll.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "base/logger.h"

namespace webgate::daemon {

namespace {

constexpr std::uint32_t kGenerationMask = 0x7fffffff;

}  // namespace

std::optional<Connection> IdleConnections::park(Connection conn) {
  bool wakeKeeper = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_)
      return std::nullopt;  // the stop has begun: ends quietly, like those parked before it
    std::uint32_t index = conn.watch_ == this ? conn.watchSlot_ : kNone;
    if (index == kNone) {
      index = watch(conn);
      if (index == kNone)
        return std::nullopt;
    }
    Slot& slot = slots_[index];
    if (slot.bytesWhileOut) {
      // Their event went to a thread that found the connection out: read them now.
      slot.bytesWhileOut = false;
      return conn;
    }
    slot.state = SlotState::Parked;
    slot.deadline = idleLimit_.count() > 0 ? Clock::now() + idleLimit_ : Clock::time_point::max();
    conn.deadline = slot.deadline;
    slot.conn.emplace(std::move(conn));
    link(index);
    if (slot.deadline < keeperWakesAt_) {
      keeperWakesAt_ = slot.deadline;
      wakeKeeper = true;
    }
  }
  if (wakeKeeper && keeperWake_)
    keeperWake_();
  return std::nullopt;
}

std::uint32_t IdleConnections::watch(Connection& conn) {
  std::uint32_t index;
  if (free_.empty()) {
    index = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  } else {
    index = free_.back();
    free_.pop_back();
  }
  Slot& slot = slots_[index];
  slot.generation = (slot.generation + 1) & kGenerationMask;
  slot.state = SlotState::Out;
  slot.bytesWhileOut = false;
  // Registered under the lock: nobody can end the connection (and free its number) between
  // taking the slot and registering it.
  epoll_event ev{.events = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE,
                 .data = {.u64 = kEventBit | (std::uint64_t{slot.generation} << 32) | index}};
  for (std::size_t i = 0; i < watchers_.size(); ++i) {
    if (::epoll_ctl(watchers_[i], EPOLL_CTL_ADD, conn.fd(), &ev) == 0)
      continue;
    const std::string text = errnoText(errno);
    while (i-- > 0)
      ::epoll_ctl(watchers_[i], EPOLL_CTL_DEL, conn.fd(), nullptr);
    freeSlot(index);
    base::logError(fmt::format("epoll: {}", text), {{"error", base::Error(text)}});
    conn.close();
    return kNone;
  }
  conn.watch_ = this;
  conn.watchSlot_ = index;
  return index;
}

std::optional<Connection> IdleConnections::take(std::uint64_t data) {
  const auto index = static_cast<std::uint32_t>(data);
  const auto generation = static_cast<std::uint32_t>(data >> 32) & kGenerationMask;
  std::lock_guard lock(mutex_);
  if (index >= slots_.size() || slots_[index].generation != generation)
    return std::nullopt;  // it left; the event is stale
  Slot& slot = slots_[index];
  if (slot.state == SlotState::Out) {
    slot.bytesWhileOut = true;
    return std::nullopt;
  }
  if (slot.state != SlotState::Parked)
    return std::nullopt;
  return unpark(index);
}

void IdleConnections::unwatch(Connection& conn) {
  if (conn.watch_ != this)
    return;
  std::lock_guard lock(mutex_);
  for (int watcher : watchers_)
    ::epoll_ctl(watcher, EPOLL_CTL_DEL, conn.fd(), nullptr);
  freeSlot(conn.watchSlot_);
  conn.watch_ = nullptr;
}

std::vector<Connection> IdleConnections::takeExpired(Clock::time_point now) {
  std::vector<Connection> expired;
  std::lock_guard lock(mutex_);
  while (head_ != kNone && slots_[head_].deadline <= now) {
    const std::uint32_t index = head_;
    Connection conn = unpark(index);
    // Off every epoll, so that a frame starting now wakes no deciding thread for a
    // connection that is no longer here.
    for (int watcher : watchers_)
      ::epoll_ctl(watcher, EPOLL_CTL_DEL, conn.fd(), nullptr);
    freeSlot(index);
    conn.watch_ = nullptr;
    expired.push_back(std::move(conn));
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
    while (head_ != kNone) {
      const std::uint32_t index = head_;
      parked.push_back(unpark(index));
      freeSlot(index);
      parked.back().watch_ = nullptr;  // closing takes it off every epoll
    }
  }
  // Closed here, outside the lock, by the daemon itself: nothing is logged.
}

Connection IdleConnections::unpark(std::uint32_t index) {
  Slot& slot = slots_[index];
  unlink(index);
  Connection conn = std::move(*slot.conn);
  slot.conn.reset();
  slot.state = SlotState::Out;
  return conn;
}

void IdleConnections::link(std::uint32_t index) {
  Slot& slot = slots_[index];
  slot.prev = tail_;
  slot.next = kNone;
  if (tail_ != kNone)
    slots_[tail_].next = index;
  else
    head_ = index;
  tail_ = index;
}

void IdleConnections::unlink(std::uint32_t index) {
  Slot& slot = slots_[index];
  if (slot.prev != kNone)
    slots_[slot.prev].next = slot.next;
  else
    head_ = slot.next;
  if (slot.next != kNone)
    slots_[slot.next].prev = slot.prev;
  else
    tail_ = slot.prev;
  slot.prev = slot.next = kNone;
}

void IdleConnections::freeSlot(std::uint32_t index) {
  Slot& slot = slots_[index];
  slot.state = SlotState::Free;
  slot.bytesWhileOut = false;
  // A new generation at once: an event still on its way for the old one is stale.
  slot.generation = (slot.generation + 1) & kGenerationMask;
  free_.push_back(index);
}

void IdleConnections::forget(std::uint32_t index) {
  std::lock_guard lock(mutex_);
  // Only a connection that a thread holds ends on its own; a parked one leaves through
  // unpark first.
  if (index < slots_.size() && slots_[index].state == SlotState::Out)
    freeSlot(index);
}

}  // namespace webgate::daemon
