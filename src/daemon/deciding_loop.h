// A deciding thread. It accepts a connection, reads its frame at once, decides, answers and
// closes it: the frame is nearly always there when the connection is accepted, so a request
// normally crosses no thread and wakes nobody. A connection that has to wait for its peer
// (the rest of its frame, room for the rest of its answer) goes to the waiting room; a frame
// that the waiting room completes comes back through the job queue to whichever deciding
// thread is free. Deciding may block the thread (a captcha verification may take seconds).
// Every deciding thread waits on one shared epoll instance (deciding_watch.h), one event at
// a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "daemon/connection.h"
#include "daemon/deciding_watch.h"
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

  void start();
  void join();
  // From the server, after it set the phase (see DecidingProgress).
  void passIfWaiting(ServePhase phase) { progress_.passIfWaiting(phase); }

 private:
  using Clock = std::chrono::steady_clock;

  void run();
  void applyPhase();
  void stopListening();
  void takeJob();
  // Takes the connections that waited in the listeners' backlogs through a restart.
  void acceptBacklog();
  // Accepts one connection from the listener that `tag` names (the keep-alive socket's:
  // kept alive) and serves it; false when none was pending or accepting has stopped.
  bool acceptOne(DecidingWatch::Tag tag);
  // Whether to go on accepting after `err`.
  bool noteAcceptFailure(int err);
  void refuseConnection();
  void pauseAccepting(int err);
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
  DecidingProgress progress_;
  std::jthread thread_;
  // Reads land here: a frame that is there at once is decided from here and never copied.
  std::unique_ptr<char[]> scratch_;
  // The request being decided, as views of its frame; reused, so that its headers' room is
  // made once.
  wire::RequestView request_;
};

}  // namespace webgate::daemon
