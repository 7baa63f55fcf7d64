// Kept-alive connections between two frames. The deciding threads watch them through one
// epoll instance of their own, nested in each deciding thread's epoll:
// when a next frame starts, whichever deciding thread is free takes the connection straight
// from here, reads and decides, with no hand-over to the waiting room and back.
//
// A connection is registered when it is first parked and stays so until it closes or idles
// out. Its event carries its descriptor and a generation that grows with each connection
// registered under that number, so that a connection that left meanwhile is never mistaken
// for a later one on the same descriptor. It is watched in one of two ways, chosen at each
// park from how its peer asks (Connection::asksAtOnce):
//
// - A peer that asks again as soon as it has its answer: one-shot, re-armed at each park.
//   Its next frame mostly comes while a deciding thread still holds the connection and reads
//   it at once; one-shot, that frame wakes no other thread for nothing.
// - A peer that asks later (a web server under load): edge-triggered, armed once. Its next
//   frame comes while it is parked, and parking it again costs no system call. Bytes bring
//   an edge only when they come after the socket was read empty, and an edge that comes
//   while a thread holds the connection (or the waiting room does) finds no connection to
//   hand out: it leaves a mark instead. So a park re-arms the connection, and epoll looks at
//   its readiness again and wakes a thread at once if bytes are unread, unless its holder
//   read the socket empty since taking it and no edge left a mark meanwhile. No frame is
//   missed, whether or not the holder looked for one just before parking. The edge that
//   leaves the mark also turns the watch off until that park: a peer writing piece by piece
//   while its connection is away wakes the deciding threads once, not at each piece. And a
//   hang-up that came with the bytes handed out, which a read stopping at their end cannot
//   see and which brings no later edge, makes the next park re-arm as well.
//
// Neither each connection in every deciding thread's epoll with EPOLLEXCLUSIVE | EPOLLET,
// nor one epoll instance shared by every deciding thread, though either wakes one thread per
// frame: both were built and measured, and both were slower. With one client the round trip
// doubled (87 against 43 µs; 127 against 49), likely because the one thread woken is the one
// that went idle last, on a CPU that a virtual machine is slow to wake, where of several
// woken threads the first to run takes the connection; under load the shared instance's
// lock, met by every wait, re-arm and accept, cost more than the wasted wake-ups. The kernel
// refuses EPOLLEXCLUSIVE for an epoll instance, so a thread that another one beats to a
// connection finds nothing and waits again.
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
#include "base/fd.h"
#include "daemon/connection.h"

namespace webgate::daemon {

class IdleConnections {
 public:
  using Clock = Connection::Clock;

  // `idleLimit`: how long a connection may idle; zero or less: without end.
  explicit IdleConnections(std::chrono::milliseconds idleLimit) : idleLimit_(idleLimit) {}
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  // Makes the epoll instance that the deciding threads watch.
  base::Status open();
  // Readable while a parked connection has something to read (or has ended).
  int fd() const { return epoll_.get(); }
  // Called when a connection is parked with a deadline earlier than the keeper (the
  // waiting room) means to wake: the keeper then looks at nextDeadline() again.
  void setKeeperWake(std::function<void()> wake) { keeperWake_ = std::move(wake); }

  // Keeps an answered kept-alive connection (Idle, nothing read of its next frame) until its
  // peer writes or ends it, or its idle deadline. Bytes already unread wake a thread as soon
  // as it is parked. Once close() has run it ends here, quietly.
  void park(Connection conn);
  // A parked connection whose peer wrote or ended it; nothing when another thread was quicker
  // or the connection left meanwhile.
  std::optional<Connection> takeReady();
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

  struct Slot {
    std::optional<Connection> conn;
    std::uint32_t prev = kNone, next = kNone;  // the deadline order, oldest at head_
    Clock::time_point deadline;
  };
  // What the watch knows of a descriptor number.
  struct Watch {
    std::uint32_t generation = 0;  // of the last connection registered under this number
    std::uint32_t slot = kNone;    // where it is parked; kNone while it is away
    // The next park re-arms it, since epoll's edges may not cover what it holds unread: an
    // edge was taken while it was away (and turned the watch off), or the edge that handed
    // it out carried a hang-up (after which its peer writes nothing more).
    bool rearmAtPark = false;
  };

  // Arms `conn`, being parked, in the way its peer asks (see the top of this file): under a
  // new generation when it was not registered, and without a system call when it stays
  // edge-triggered, was read empty and nothing came while it was away. Under mutex_. False,
  // with the failure logged, when epoll refused it.
  bool arm(Connection& conn);
  // Takes the connection out of slot `index` and frees the slot; under mutex_.
  Connection release(std::uint32_t index);

  const std::chrono::milliseconds idleLimit_;
  base::Fd epoll_;
  std::function<void()> keeperWake_;

  std::mutex mutex_;  // guards everything below
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
  std::vector<Watch> watches_;  // by descriptor number
  std::uint32_t head_ = kNone, tail_ = kNone;
  Clock::time_point keeperWakesAt_ = Clock::time_point::max();
  bool closed_ = false;
};

}  // namespace webgate::daemon
