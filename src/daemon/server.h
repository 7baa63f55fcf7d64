// The daemon's listener: one I/O thread runs the accept loop, every connection's reads
// and writes, and their deadlines. Each connection carries one framed request; its
// decision runs on the decision pool and the answer comes back to the I/O thread to be
// written. No thread per connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "wire/message.h"

namespace webgate::daemon {

class Connection;
class DecisionPool;

// What a connection needs from the daemon.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual std::uint32_t RequestId() = 0;
  // Decides one request and returns the complete frame of its answer. Runs on the
  // decision pool and may block.
  virtual std::string ProcessClientRequest(const wire::Request& request) = 0;
};

// False for errors that only mean that the daemon closed the channel itself (or the peer
// ended the stream cleanly); true for real failures.
bool shouldLogError(const std::error_code& ec);

class Server {
 public:
  // `requestTimeout` of zero or less sets no deadline on connections.
  Server(RequestHandler& handler, DecisionPool& decisions,
         std::chrono::milliseconds requestTimeout);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Replaces any file at `path` with a new Unix stream socket (mode 0660) owned by this
  // process's user and the group `groupName`, creating a missing directory (mode 0770,
  // same owners); then starts the I/O thread and the accept loop.
  base::Status Serve(const std::string& path, const std::string& groupName);

  // Closes the listener and returns once the accept loop has ended.
  void closeListeners();
  // Closes every open connection.
  void closeConnections();
  // Returns once every connection task has ended, then stops the I/O thread.
  void waitConnections();

 private:
  friend class Connection;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace webgate::daemon
