// How a report client hands finished events on: a transport sends them (HTTP), or queues
// them for a thread that does. Nothing here logs: transports run inside the logger's hooks.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/error.h"
#include "report/event.h"

namespace webgate::report {

class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Status sendEvent(const Event& event) = 0;
  // Waits at most `timeout` for events still on their way; true when none is left.
  virtual bool flush(std::chrono::milliseconds timeout) = 0;
  // Ends a send in progress as soon as it can and fails every later one, for an owner that
  // is going away and must not wait out a send's whole time limit.
  virtual void cancel() {}
  // Ends the transport for good: what is on its way gets at most `grace` to leave, then it
  // is cancelled. When close returns, nothing of the transport runs any more.
  virtual void close(std::chrono::milliseconds grace) {
    (void)flush(grace);
    cancel();
  }
  // Events given up without a send: a queue that was full, or still held at shutdown.
  virtual std::uint64_t droppedEvents() const { return 0; }
};

}  // namespace webgate::report
