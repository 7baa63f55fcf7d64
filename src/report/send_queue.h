// A transport that sends from a bounded queue on a thread of its own. The logging thread
// only copies the event into the queue: a report server that is slow, or that never
// answers, holds up the one sending thread, never a thread that decides requests. A full
// queue drops the new event and counts it; nothing here logs (it runs inside the logger).
//
// Shutdown (close, or the destructor): queued events get `shutdownTimeout` to leave, then
// the send in progress is cancelled (Transport::cancel), what is still queued is dropped and
// counted, and the thread is joined. The end of the process therefore waits at most about
// shutdownTimeout for reports, whatever the server does.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "report/transport.h"

namespace webgate::report {

// A server that answers takes well under a second per event, so 100 queued events ride
// out any burst of errors that the daemon makes in normal running. Against a server that
// hangs (30 s per send) a flood of errors that web clients provoke would otherwise grow
// without bound; an event with stack traces and breadcrumbs is some tens of kilobytes, so a
// full queue holds a few megabytes. The first events of a burst, usually the ones that
// name its cause, are those kept.
inline constexpr std::size_t kSendQueueCapacity = 100;

class QueuedTransport : public Transport {
 public:
  // `sender` sends one event at a time on the queue's thread, which starts with the first
  // event.
  explicit QueuedTransport(std::unique_ptr<Transport> sender,
                           std::size_t capacity = kSendQueueCapacity,
                           std::chrono::milliseconds shutdownTimeout = std::chrono::seconds(2));
  ~QueuedTransport() override;
  QueuedTransport(const QueuedTransport&) = delete;
  QueuedTransport& operator=(const QueuedTransport&) = delete;

  // Queues a copy of the event and returns without waiting for any send. Errors:
  // "sentry: send queue full, event dropped" (counted), "sentry: send queue closed" after
  // cancel (counted), or the thread that could not be started.
  base::Status sendEvent(const Event& event) override;
  // Waits at most `timeout` until the queue is empty and no send is in progress; true then.
  bool flush(std::chrono::milliseconds timeout) override;
  // Closes the queue: cancels the send in progress, drops what is queued. The thread ends
  // on its own soon after; close() waits for it.
  void cancel() override;
  // Flushes for at most `grace`, cancels, and joins the thread.
  void close(std::chrono::milliseconds grace) override;
  std::uint64_t droppedEvents() const override { return dropped_.load(); }

 private:
  void run(std::stop_token stop);

  const std::unique_ptr<Transport> sender_;
  const std::size_t capacity_;
  const std::chrono::milliseconds shutdownTimeout_;
  std::atomic<std::uint64_t> dropped_{0};

  std::mutex mutex_;                    // guards everything below
  std::condition_variable_any queued_;  // an event was queued (or stop was requested)
  std::condition_variable idle_;        // the queue is empty and no send is in progress
  std::deque<Event> queue_;
  bool sending_ = false;
  bool closed_ = false;
  std::jthread thread_;   // started under mutex_ while open, joined under joinMutex_ once closed
  std::mutex joinMutex_;  // lets a second close() wait for the first one's join
};

}  // namespace webgate::report
