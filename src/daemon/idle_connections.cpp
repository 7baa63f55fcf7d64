#include "daemon/idle_connections.h"

#include <sys/epoll.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "base/logger.h"

namespace webgate::daemon {

namespace {

std::uint64_t eventKey(std::uint32_t fd, std::uint32_t generation) {
  return (static_cast<std::uint64_t>(generation) << 32) | fd;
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
    // (Re-)armed under the lock, looking at its readiness now: bytes already there wake a
    // thread, which, waiting for this lock, finds the connection in its slot.
    if (!arm(conn)) {
      conn.close();
      return;
    }
    std::uint32_t index;
    if (free_.empty()) {
      index = static_cast<std::uint32_t>(slots_.size());
      slots_.emplace_back();
    } else {
      index = free_.back();
      free_.pop_back();
    }
    Slot& slot = slots_[index];
    slot.deadline = idleLimit_.count() > 0 ? Clock::now() + idleLimit_ : Clock::time_point::max();
    conn.deadline = slot.deadline;
    watches_[static_cast<std::uint32_t>(conn.fd())].slot = index;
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

bool IdleConnections::arm(Connection& conn) {
  const auto fd = static_cast<std::uint32_t>(conn.fd());
  if (fd >= watches_.size())
    watches_.resize(fd + 1);
  Watch& watch = watches_[fd];
  const auto wanted =
      conn.asksAtOnce() ? Connection::IdleWatch::OneShot : Connection::IdleWatch::Edges;
  int op = EPOLL_CTL_MOD;
  if (conn.idleWatch_ == Connection::IdleWatch::None) {
    // A new generation: an edge of the connection that last had this number, taken late,
    // names it and not this one.
    ++watch.generation;
    op = EPOLL_CTL_ADD;
  } else if (wanted == Connection::IdleWatch::Edges &&
             conn.idleWatch_ == Connection::IdleWatch::Edges && conn.readEmpty_ &&
             !watch.rearmAtPark) {
    // Still watched: every byte that came since its holder read the socket empty brought
    // an edge, and none of those edges found it away.
    return true;
  }
  watch.rearmAtPark = false;
  const std::uint32_t events = wanted == Connection::IdleWatch::OneShot
                                   ? EPOLLIN | EPOLLRDHUP | EPOLLONESHOT
                                   : EPOLLIN | EPOLLRDHUP | EPOLLET;
  epoll_event ev{.events = events, .data = {.u64 = eventKey(fd, watch.generation)}};
  if (::epoll_ctl(epoll_.get(), op, conn.fd(), &ev) != 0) {
    const std::string text = errnoText(errno);
    base::logError(fmt::format("epoll: {}", text), {{"error", base::Error(text)}});
    return false;
  }
  conn.idleWatch_ = wanted;
  return true;
}

std::optional<Connection> IdleConnections::takeReady() {
  epoll_event ev;
  // An edge of a connection that is away only leaves its mark: the next one may be a
  // parked connection's.
  while (::epoll_wait(epoll_.get(), &ev, 1, 0) == 1) {
    const auto fd = static_cast<std::uint32_t>(ev.data.u64);
    const auto generation = static_cast<std::uint32_t>(ev.data.u64 >> 32);
    std::lock_guard lock(mutex_);
    if (fd >= watches_.size() || watches_[fd].generation != generation)
      continue;  // a connection that closed or idled out
    Watch& watch = watches_[fd];
    if (watch.slot == kNone) {
      if (!watch.rearmAtPark) {
        // Quiet until the park: one-shot with no event asked for, only a hang-up or an
        // error can still be reported, once. Turned off only once, since each such call
        // looks at the socket again and would report a lasting hang-up again. The
        // generation matched under the lock, so the descriptor is still this connection's,
        // or closed and no longer watched (the call fails then, harmlessly).
        epoll_event quiet{.events = EPOLLONESHOT, .data = ev.data};
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, static_cast<int>(fd), &quiet);
        watch.rearmAtPark = true;
      }
      continue;
    }
    // Its edge is spent: bytes beyond what its taker reads bring none until the socket has
    // been read empty.
    Connection conn = release(watch.slot);
    conn.readEmpty_ = false;
    watch.rearmAtPark = (ev.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    return conn;
  }
  return std::nullopt;  // nothing, or another thread was quicker
}

std::vector<Connection> IdleConnections::takeExpired(Clock::time_point now) {
  std::vector<Connection> expired;
  std::lock_guard lock(mutex_);
  while (head_ != kNone && slots_[head_].deadline <= now) {
    // Unwatched, so that a frame starting now wakes no deciding thread for a connection that
    // is no longer here; parked again, it is registered again.
    Connection& conn = *slots_[head_].conn;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, conn.fd(), nullptr);
    conn.idleWatch_ = Connection::IdleWatch::None;
    ++watches_[static_cast<std::uint32_t>(conn.fd())].generation;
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
  watches_[static_cast<std::uint32_t>(conn.fd())].slot = kNone;
  return conn;
}

}  // namespace webgate::daemon
