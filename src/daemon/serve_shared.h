// What the serving threads share: the server's phases of shutting down, the listener, the
// cap on open connections, the accept loop's failure run and the queue of frames that the
// waiting room completed; and what each serving thread has of its own (an epoll instance,
// a wake-up descriptor, how far it has come through the phases). The threads themselves are
// the deciding loops (deciding_loop.h) and the waiting room (waiting_room.h).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/fd.h"
#include "daemon/connection.h"
#include "daemon/idle_connections.h"
#include "daemon/server.h"

namespace webgate::daemon {

// The server's stages of shutting down, in order; every serving thread passes each one.
enum class ServePhase : int {
  Serving = 0,
  ListenerClosed = 1,     // the listener is off every thread's epoll
  ConnectionsClosed = 2,  // every connection closed, unanswered ones without an answer
  Ended = 3,              // the threads return
};

struct ServeShared {
  ServeShared(RequestHandler& h, std::chrono::milliseconds t, int cap,
              std::chrono::milliseconds idleLimit)
      : handler(h),
        requestTimeout(t),
        keepaliveIdle(idleLimit),
        connections(cap),
        idle(idleLimit) {}

  // When a connection that starts waiting for its peer now must be done.
  Connection::Clock::time_point newDeadline() const;

  // Queues a connection whose buffer holds one whole frame body, for a deciding thread;
  // jobsFd (a semaphore eventfd, one count per job) wakes one idle deciding thread for it.
  void pushJob(Connection conn);
  // Takes one job when jobsFd says there is one; nothing when another thread was quicker.
  std::optional<Connection> takeJob();
  // Ends every queued connection unanswered, as the daemon stops.
  void dropJobs();

  RequestHandler& handler;
  const std::chrono::milliseconds requestTimeout;  // zero or less: no deadline
  const std::chrono::milliseconds keepaliveIdle;   // zero or less: idle without end
  int listenFd = -1;
  int keepaliveFd = -1;  // the keep-alive socket's listener; -1 when there is none

  // Connections open now, from accept to close on whichever thread holds them; and those
  // refused by the cap since the last log line about them. Declared before anything that
  // holds connections, so that it outlives them.
  ConnectionCount connections;
  std::atomic<std::uint64_t> refusedSinceLog{0};
  std::atomic<std::int64_t> nextRefusalLogNs{0};     // steady clock
  std::atomic<std::int64_t> nextDescriptorLogNs{0};  // steady clock, for accept's EMFILE
  // Kept-alive connections between frames, watched by the deciding threads (opened only
  // when there is a keep-alive socket).
  IdleConnections idle;

  std::atomic<ServePhase> phase{ServePhase::Serving};
  std::mutex mutex;  // guards reached and the accept failure run
  std::condition_variable changed;
  // How many threads have passed each phase.
  std::array<std::size_t, 4> reached{};

  // The accept loop's unbroken failure run, shared by all threads; once it is too long the
  // daemon restarts (SIGHUP) and nobody accepts any more.
  int acceptFailures = 0;
  std::chrono::steady_clock::time_point failureWindowEnd;
  std::atomic<bool> acceptStopped{false};

  base::Fd jobsFd;

 private:
  std::mutex jobsMutex_;  // guards jobs_
  std::deque<Connection> jobs_;
};

// Looks for the first whole frame in `data`, all that was read from `conn` so far (`atEof`:
// and then its peer ended its stream). Returns the frame's body, a view into `data`; or
// nothing, having ended `conn` when no frame can come any more (the stream ended, or `data`
// fills the largest frame buffer: "read: bufio.Scanner: token too long"), and leaving it
// alone when more may come.
std::optional<std::string_view> findFrame(Connection& conn, std::string_view data, bool atEof);

// One serving thread's own descriptors and its progress through the server's phases.
class ServeThread {
 public:
  explicit ServeThread(ServeShared& shared) : shared_(shared) {}
  ServeThread(const ServeThread&) = delete;
  ServeThread& operator=(const ServeThread&) = delete;
  ~ServeThread() { join(); }

  // Makes the epoll instance and the wake-up descriptor on it.
  base::Status open();
  int epoll() const { return epoll_.get(); }
  // Whether an epoll event's tag is the wake-up; drainWake() then takes the wake-ups.
  bool isWake(const void* tag) const { return tag == &wakeFd_; }
  void drainWake();

  template <typename Body>
  void start(Body body) {
    thread_ = std::jthread(std::move(body));
  }
  // From any thread: the thread looks at the server's phase, and at whatever it was given.
  void wake();
  void join();

  // The phase the server asks for, when this thread has not passed it yet.
  std::optional<ServePhase> newPhase() const;
  // Tells the server that this thread has passed every phase up to `phase`.
  void pass(ServePhase phase);
  bool ended() const { return passed_ == ServePhase::Ended; }

 private:
  ServeShared& shared_;
  base::Fd epoll_;
  base::Fd wakeFd_;
  std::jthread thread_;
  ServePhase passed_ = ServePhase::Serving;
};

}  // namespace webgate::daemon
