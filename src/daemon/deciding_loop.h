// A deciding thread. It accepts a connection, reads its frame at once, decides, answers and
// closes it: the frame is nearly always there when the connection is accepted, so a request
// normally crosses no thread and wakes nobody. A connection that has to wait for its peer
// (the rest of its frame, room for the rest of its answer) goes to the waiting room; a frame
// that the waiting room completes comes back through the job queue to whichever deciding
// thread is free. Deciding may block the thread (a captcha verification may take seconds).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "daemon/connection.h"
#include "daemon/serve_shared.h"
#include "wire/message.h"

namespace webgate::daemon {

class WaitingRoom;

class DecidingLoop {
 public:
  DecidingLoop(ServeShared& shared, WaitingRoom& waitingRoom);
  DecidingLoop(const DecidingLoop&) = delete;
  DecidingLoop& operator=(const DecidingLoop&) = delete;
  ~DecidingLoop();

  // Makes the thread's descriptors and registers it for the listener and the jobs.
  base::Status open();
  // Runs the thread; after open().
  void start();
  // Makes the thread look at the server's phase (see ServeShared).
  void wake() { thread_.wake(); }
  void join() { thread_.join(); }

 private:
  using Clock = std::chrono::steady_clock;

  void run();
  void applyPhase();
  void stopListening();
  void takeJob();
  // Serves the kept-alive connection whose next frame has started, if no thread was quicker.
  void takeIdle();
  // Accepts from `listenFd`; `keptAlive`: the keep-alive socket's.
  void acceptReady(int listenFd, bool keptAlive);
  void noteAcceptFailure(int err);
  void refuseConnection();
  void pauseAccepting(int err);
  void resumeAcceptingIfDue();
  int epollTimeoutMs() const;
  void serveAccepted(Connection conn);
  // Serves `conn`, whose next bytes are the first `have` bytes of the scratch and then what
  // its socket holds: frame after frame while each is there and the connection is kept
  // alive; then it ends or goes on to the waiting room.
  void serve(Connection& conn, std::size_t have);
  // Decides the request in `body` (bytes of the thread's scratch or of the connection's
  // buffer) and answers it; `rest`: the bytes read past its frame. Returns true when the
  // whole answer went out and the connection, kept alive, reads its next frame; otherwise
  // the connection ended here or went on to the waiting room.
  bool decideAndAnswer(Connection& conn, std::string_view body, std::string_view rest);

  ServeShared& shared_;
  WaitingRoom& waitingRoom_;
  ServeThread thread_;
  bool listening_ = false;
  // Out of descriptors: the listener is off this thread's epoll until then.
  std::optional<Clock::time_point> acceptResumeAt_;
  // Reads land here: a frame that is there at once is decided from here and never copied.
  std::unique_ptr<char[]> scratch_;
  // The request being decided, as views of its frame; reused, so that its headers' room is
  // made once.
  wire::RequestView request_;
};

}  // namespace webgate::daemon
