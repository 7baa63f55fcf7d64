// Kept-alive connections between two frames, and the watch the deciding threads keep on
// them. A kept-alive connection is registered in every deciding thread's epoll with
// EPOLLEXCLUSIVE | EPOLLET once, when it first idles: the kernel then wakes one waiting
// deciding thread per arrival of bytes, which takes the connection from here and decides
// its next frame. Nothing is registered or re-armed per request, no other thread is woken
// and nothing passes through the waiting room.
//
// Each watched connection has a slot. The event names the slot and the slot's generation,
// so an event for a connection that has left (it closed, idled out, went to the waiting
// room) is never taken for a later one in the same slot. A slot is Parked (the connection
// is here, idle) or Out (a thread holds it). Bytes that arrive while it is Out can wake
// another thread, which finds nothing to take: it marks the slot, and the holder, parking
// the connection again, reads once more instead. Edge-triggered, so no thread spins on
// bytes that the holder has not read yet.
//
// The waiting room ends those that idle too long: it sleeps until the earliest idle
// deadline and is woken when the first connection is parked while it sleeps longer. Idle
// deadlines all come from one period, so they are kept in parking order, in a list threaded
// through the slots, from which a taken connection unlinks itself at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "daemon/connection.h"

namespace webgate::daemon {

class IdleConnections {
 public:
  using Clock = Connection::Clock;

  // `idleLimit`: how long a connection may idle; zero or less: without end.
  explicit IdleConnections(std::chrono::milliseconds idleLimit) : idleLimit_(idleLimit) {}
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  // Registers a deciding thread's epoll instance; before any connection is parked.
  void addWatcher(int epollFd) { watchers_.push_back(epollFd); }
  // Called when a connection is parked with a deadline earlier than the keeper (the
  // waiting room) means to wake: the keeper then looks at nextDeadline() again.
  void setKeeperWake(std::function<void()> wake) { keeperWake_ = std::move(wake); }

  // Whether an epoll event's data is a watched connection's (and not a thread's own tag).
  static bool isEvent(std::uint64_t data) { return (data & kEventBit) != 0; }

  // Keeps an answered kept-alive connection (Idle, nothing read of its next frame) until
  // bytes come, its peer ends it or its idle deadline. Returns it instead when bytes came
  // while a thread held it: the caller reads again. Once close() has run it ends here,
  // quietly.
  std::optional<Connection> park(Connection conn);
  // The parked connection that the event `data` names; nothing when it is not parked here
  // (another thread took it, or it left).
  std::optional<Connection> take(std::uint64_t data);
  // Ends the watch on a connection that goes to the waiting room.
  void unwatch(Connection& conn);
  // The connections whose idle deadline is past `now`, no longer watched, oldest first.
  std::vector<Connection> takeExpired(Clock::time_point now);
  // The earliest idle deadline (max when none), noting that the keeper sleeps until
  // `keeperWakesAt` or that deadline, whichever comes first.
  Clock::time_point nextDeadline(Clock::time_point keeperWakesAt);
  // Ends every parked connection, quietly, and each one parked from now on: a stop or reload
  // does not wait out idle limits.
  void close();

 private:
  friend class Connection;
  static constexpr std::uint32_t kNone = UINT32_MAX;
  static constexpr std::uint64_t kEventBit = std::uint64_t{1} << 63;

  enum class SlotState : std::uint8_t { Free, Parked, Out };
  struct Slot {
    std::optional<Connection> conn;  // while Parked
    std::uint32_t generation = 0;
    SlotState state = SlotState::Free;
    bool bytesWhileOut = false;
    std::uint32_t prev = kNone, next = kNone;  // the deadline order, oldest at head_
    Clock::time_point deadline;
  };

  // A new slot for `conn`, registered with every watcher; kNone (and `conn` ended) when the
  // kernel refused. Under mutex_.
  std::uint32_t watch(Connection& conn);
  // Takes a Parked slot's connection out of the deadline list; it stays watched (Out).
  Connection unpark(std::uint32_t index);
  void link(std::uint32_t index);
  void unlink(std::uint32_t index);
  // Frees the slot; its events are stale from now on. Under mutex_.
  void freeSlot(std::uint32_t index);
  // A watched connection ends (Connection's release): its slot goes.
  void forget(std::uint32_t index);

  const std::chrono::milliseconds idleLimit_;
  std::vector<int> watchers_;
  std::function<void()> keeperWake_;

  std::mutex mutex_;  // guards everything below
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
  std::uint32_t head_ = kNone, tail_ = kNone;
  Clock::time_point keeperWakesAt_ = Clock::time_point::max();
  bool closed_ = false;
};

}  // namespace webgate::daemon
