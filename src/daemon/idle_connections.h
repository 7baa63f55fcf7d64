// Kept-alive connections between two frames. Each is watched, one-shot, on the epoll
// instance that every deciding thread waits on (deciding_watch.h): when a next frame starts,
// one free deciding thread is woken and takes the connection straight from here, reads and
// decides, with no hand-over to the waiting room and back. The event carries the
// connection's slot and that slot's generation, so a connection that left meanwhile (it
// idled out, the daemon stopped) is never mistaken for a later one in the same slot.
//
// Not each connection in every deciding thread's own epoll with EPOLLEXCLUSIVE | EPOLLET,
// which would wake one thread and need no re-arming: built and measured, it doubled the
// round trip with one client (87 against 43 µs) and gained nothing under load.
//
// The waiting room ends those that idle too long: it sleeps until the earliest idle
// deadline and is woken when the first connection is parked while it sleeps longer.
// Idle deadlines all come from one period, so they are kept in parking order, in a list
// threaded through the slots from which a taken connection unlinks itself at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "daemon/connection.h"

namespace webgate::daemon {

class IdleConnections {
 public:
  using Clock = Connection::Clock;

  // `idleLimit`: how long a connection may idle; zero or less: without end.
  explicit IdleConnections(std::chrono::milliseconds idleLimit) : idleLimit_(idleLimit) {}
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  // The epoll instance on which parked connections are watched (not owned); before the
  // first park().
  void watchOn(int epollFd) { epoll_ = epollFd; }
  // Whether an event's data is a parked connection's key.
  static bool isKey(std::uint64_t data) { return (data & kKeyBit) != 0; }
  // Called when a connection is parked with a deadline earlier than the keeper (the
  // waiting room) means to wake: the keeper then looks at nextDeadline() again.
  void setKeeperWake(std::function<void()> wake) { keeperWake_ = std::move(wake); }

  // Keeps an answered kept-alive connection (Idle, nothing read of its next frame) until its
  // peer writes or ends it, or its idle deadline. Once close() has run it ends here, quietly.
  void park(Connection conn);
  // The parked connection whose event carried `key` (its peer wrote or ended it); nothing
  // when the connection left meanwhile.
  std::optional<Connection> take(std::uint64_t key);
  // The connections whose idle deadline is past `now`, taken off epoll, oldest first.
  std::vector<Connection> takeExpired(Clock::time_point now);
  // The earliest idle deadline (max when none), noting that the keeper sleeps until
  // `keeperWakesAt` or that deadline, whichever comes first.
  Clock::time_point nextDeadline(Clock::time_point keeperWakesAt);
  // Ends every parked connection, quietly, and each one parked from now on: a stop or reload
  // does not wait out idle limits.
  void close();

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  static constexpr std::uint64_t kKeyBit = std::uint64_t{1} << 63;

  struct Slot {
    std::optional<Connection> conn;
    std::uint32_t generation = 0;
    std::uint32_t prev = kNone, next = kNone;  // the deadline order, oldest at head_
    Clock::time_point deadline;
  };

  // Takes the connection out of slot `index` and frees the slot; under mutex_.
  Connection release(std::uint32_t index);

  const std::chrono::milliseconds idleLimit_;
  int epoll_ = -1;
  std::function<void()> keeperWake_;

  std::mutex mutex_;  // guards everything below
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
  std::uint32_t head_ = kNone, tail_ = kNone;
  Clock::time_point keeperWakesAt_ = Clock::time_point::max();
  bool closed_ = false;
};

}  // namespace webgate::daemon
