// The one epoll instance that every deciding thread waits on. Waiters of one instance are
// woken one at a time, so a new connection, a queued job or the next frame of a kept-alive
// connection wakes one free thread, never all of them; and each wait takes one event, so
// that the next ready one wakes another free thread instead of queueing behind it.
//
// What it watches:
//   the listeners   edge-triggered: each new connection wakes one thread, which accepts
//                   until nothing is left or re-arms the watch when it stops short;
//   the job queue   level-triggered (a semaphore eventfd): each job is taken once;
//   the end         level-triggered and never read: once the server ends, every thread
//                   is woken in turn and returns (no particular waiter can be woken, so the
//                   earlier phases wake nobody: see DecidingProgress);
//   idle kept-alive connections, one-shot, under keys that IdleConnections makes.
//
// Not each thread with an instance of its own, with the shared descriptors registered
// exclusive in each: the kernel refuses EPOLLEXCLUSIVE for an epoll instance, so the idle
// connections' instance, nested in every thread's, woke every waiting thread per frame, and
// the losers spun on its lock (a sixth of the daemon's CPU with one client). The kernel wakes
// the most recent waiter first, so a thread that has just finished is the one woken again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "base/error.h"
#include "base/fd.h"

namespace webgate::daemon {

class DecidingWatch {
 public:
  // The events' data; an idle connection's key has the top bit set (IdleConnections::isKey).
  enum Tag : std::uint64_t { kListener = 1, kKeepalive = 2, kJobs = 3, kEnd = 4 };

  DecidingWatch() = default;
  DecidingWatch(const DecidingWatch&) = delete;
  DecidingWatch& operator=(const DecidingWatch&) = delete;

  // Makes the instance and the end's descriptor, and watches the listeners (`keepaliveFd` -1: none) and
  // the job queue.
  base::Status open(int listenFd, int keepaliveFd, int jobsFd);
  int fd() const { return epoll_.get(); }

  // Wakes every deciding thread, now and from now on: the server ends.
  void end();

  // After an accept run that stopped before the listener was empty: a waiting thread goes on.
  void rearm(Tag listener);
  // Takes the listeners off the watch: for good once the server closes them, or for a pause
  // while the daemon is out of descriptors (resumeAt: when to put them back).
  void stopListening();
  void pauseListening(std::chrono::steady_clock::time_point resumeAt);
  // Puts them back once a pause is over; false when it is not over yet.
  bool resumeListeningIfDue();
  // The pause's end, for the threads' waits; nothing when the listeners are not paused.
  std::chrono::steady_clock::time_point resumeAt() const;
  bool paused() const { return pausedUntilNs_.load(std::memory_order_relaxed) != 0; }

 private:
  bool watchListeners();
  void unwatchListeners();

  base::Fd epoll_;
  base::Fd end_;
  int listenFd_ = -1;
  int keepaliveFd_ = -1;

  std::mutex mutex_;  // orders watching and unwatching the listeners
  bool listening_ = false;
  bool stopped_ = false;                    // for good: the server closes the listeners
  std::atomic<std::int64_t> pausedUntilNs_{0};  // steady clock; 0: not paused
};

}  // namespace webgate::daemon
