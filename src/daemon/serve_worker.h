// The threads that serve connections. A deciding thread accepts a connection, reads its
// frame at once, decides, answers and closes it: the frame is nearly always there when the
// connection is accepted, so a request normally crosses no thread and wakes nobody. A
// connection that has to wait for its peer (the rest of its frame, room for the rest of
// its answer) goes to the one waiting-room thread, which never decides and so keeps every
// deadline even while deciding threads are held (a captcha verification may take
// seconds); a frame it completes goes back to whichever deciding thread is free.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "daemon/peer_process.h"
#include "daemon/server.h"

namespace webgate::daemon {

// The server's stages of shutting down, in order; every serving thread passes each one.
enum class ServePhase : int {
  Serving = 0,
  ListenerClosed = 1,     // the listener is off every thread's epoll
  ConnectionsClosed = 2,  // every connection closed, unanswered ones without an answer
  Ended = 3,              // the threads return
};

// A connection on its way between threads.
struct ParkedConnection {
  int fd = -1;
  bool writing = false;
  std::string buffer;    // the frame so far, or the whole answer
  std::size_t sent = 0;  // of the answer
  std::chrono::steady_clock::time_point deadline;
};

// A complete frame that the waiting room read, for a deciding thread.
struct DecideJob {
  int fd = -1;
  std::string body;
};

class ServeWorker;

// What the serving threads share with the server that owns them.
struct ServeShared {
  ServeShared(RequestHandler& h, std::chrono::milliseconds t, int cap)
      : handler(h), requestTimeout(t), maxConnections(cap) {}

  RequestHandler& handler;
  const std::chrono::milliseconds requestTimeout;  // zero or less: no deadline
  int listenFd = -1;

  // Connections open now, from accept to close on whichever thread holds them, against the
  // cap; and those refused by the cap since the last log line about them.
  const int maxConnections;
  std::atomic<int> openConnections{0};
  std::atomic<std::uint64_t> refusedSinceLog{0};
  std::atomic<std::int64_t> nextRefusalLogNs{0};     // steady clock
  std::atomic<std::int64_t> nextDescriptorLogNs{0};  // steady clock, for accept's EMFILE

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

  ServeWorker* waitingRoom = nullptr;
  // Frames completed in the waiting room; jobsFd (a semaphore eventfd, one count per job)
  // wakes one idle deciding thread per job.
  std::mutex jobsMutex;
  std::deque<DecideJob> jobs;
  base::Fd jobsFd;
};

class ServeWorker {
 public:
  enum class Role { Deciding, WaitingRoom };

  ServeWorker(ServeShared& shared, Role role);
  ServeWorker(const ServeWorker&) = delete;
  ServeWorker& operator=(const ServeWorker&) = delete;
  ~ServeWorker();

  // Makes the worker's descriptors and registers it for the listener and the jobs.
  base::Status open();
  // Runs the thread; after open().
  void start();
  // Makes the thread look at the server's phase (see ServeShared).
  void wake();
  void join();
  // Waiting room only, from any thread: takes over a connection.
  void hand(ParkedConnection conn);

 private:
  using Clock = std::chrono::steady_clock;

  // A connection that has to wait for its peer: the rest of its frame, or room in the
  // socket for the rest of its answer.
  struct Waiting : ParkedConnection {
    std::list<Waiting>::iterator self;
    bool lastRead = false;  // read once more at the deadline
  };

  // Per-request facts that only log lines need, gathered on first use.
  struct PeerFacts {
    bool gathered = false;
    std::optional<PeerProcess> peer;
    std::string name;
    std::string path;
  };

  void run();
  void applyPhase();
  void takeHandedOver();
  void takeJob();
  void closeQueuedJobs();
  void acceptReady();
  void onAccepted(int fd);
  void onReadable(Waiting& conn);
  // `data` holds all that was read from `fd`, `atEof` whether the peer ended its stream.
  // Returns false, leaving `fd` alone, when the frame is not complete yet; otherwise the
  // connection has been answered or closed.
  bool tryFrame(int fd, std::string_view data, bool atEof);
  void decideAndAnswer(int fd, std::string_view body);
  void onWritable(Waiting& conn);
  void expireDeadlines();
  int epollTimeoutMs() const;

  // Sends the connection to the waiting room, or (there) puts it on epoll and the list.
  void park(ParkedConnection conn);
  Clock::time_point newDeadline() const;
  void release(Waiting& conn);
  // Closes a connection: the one way a connection's descriptor ends, so that the count of
  // open connections stays exact. `logFailure` is off where the daemon closes it itself.
  void closeFd(int fd, bool logFailure = true);
  bool admitConnection();
  void refuseConnection(int fd);
  void pauseAccepting(int err);
  void resumeAcceptingIfDue();
  void logReadError(std::string_view text);
  void logWriteError(int fd, PeerFacts& facts, std::string_view text);
  void gatherPeerFacts(int fd, PeerFacts& facts);

  ServeShared& shared_;
  const Role role_;
  base::Fd epoll_;
  base::Fd wakeFd_;
  std::jthread thread_;
  int appliedPhase_ = 0;
  bool listening_ = false;
  // Out of descriptors: the listener is off this thread's epoll until then.
  std::optional<Clock::time_point> acceptResumeAt_;
  // Connections waiting for their peer, oldest deadline first: every connection has the
  // same time limit, so renewing one moves it to the back and the list stays sorted.
  std::list<Waiting> waiting_;
  // Reads land here first; only an incomplete frame is copied out, so an idle or slow
  // connection costs no buffer of its own until its peer sends something.
  std::unique_ptr<char[]> scratch_;
  // Waiting room: connections handed over by the deciding threads.
  std::mutex handedMutex_;
  std::vector<ParkedConnection> handed_;
};

}  // namespace webgate::daemon
