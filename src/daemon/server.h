// The daemon's listener: a fixed number of deciding threads share one Unix socket, and one
// more thread keeps the connections that wait for their peer (see deciding_loop.h and
// waiting_room.h; docs/THREADS.md). Each connection carries one framed request, except on
// the optional keep-alive socket, where a connection carries frame after frame. No thread
// per connection, and no more decisions at once than there are deciding threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "daemon/listener.h"
#include "wire/message.h"

namespace webgate::daemon {

// What a connection needs from the daemon.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual std::uint32_t RequestId() = 0;
  // Decides one request and returns the complete frame of its answer. Runs on a serving
  // thread and may block it. `request` views the frame, which outlives the call.
  virtual std::string ProcessClientRequest(const wire::RequestView& request) = 0;
};

class Server {
 public:
  // `threads` deciding threads (at least 1); `requestTimeout` of zero or less sets no
  // deadline on connections. At most `maxConnections` (at least 1) are open at once: past
  // that, a new connection is closed as soon as it is accepted. A kept-alive connection
  // with no byte of a next frame for `keepaliveIdle` (zero or less: never) is closed quietly.
  Server(RequestHandler& handler, int threads, std::chrono::milliseconds requestTimeout,
         int maxConnections,
         std::chrono::milliseconds keepaliveIdle = std::chrono::milliseconds(60000));
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Starts the serving threads on `listener`, and on `keepalive` when given: the socket whose
  // connections are kept alive between frames. On failure the listeners are closed.
  base::Status Serve(UnixListener listener, std::optional<UnixListener> keepalive = std::nullopt);

  // Stops accepting; returns once no thread accepts any more. Connections not yet accepted
  // stay in the listener's backlog.
  void closeListeners();
  // After closeListeners: the listener, for the next cycle to serve; empty if already taken.
  std::optional<UnixListener> releaseListener();
  // The same for the keep-alive socket.
  std::optional<UnixListener> releaseKeepaliveListener();
  // Connections open now.
  int openConnections() const;
  // After closeListeners: waits until the connections already accepted have been answered,
  // or `limit` has passed, whichever comes first. A peer that was accepted just before a
  // reload is still in the middle of writing its frame; closing it would cost its answer.
  void drainConnections(std::chrono::milliseconds limit);
  // Closes every open connection; one being decided gets no answer. (Kept-alive connections
  // between frames are closed already by closeListeners.)
  void closeConnections();
  // Returns once every connection has ended and the serving threads have returned.
  void waitConnections();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace webgate::daemon
