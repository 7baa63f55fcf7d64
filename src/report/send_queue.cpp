#include "report/send_queue.h"

#include <pthread.h>

#include <system_error>

namespace webgate::report {

QueuedTransport::QueuedTransport(std::unique_ptr<Transport> sender, std::size_t capacity,
                                 std::chrono::milliseconds shutdownTimeout)
    : sender_(std::move(sender)), capacity_(capacity), shutdownTimeout_(shutdownTimeout) {}

QueuedTransport::~QueuedTransport() {
  close(shutdownTimeout_);
}

base::Status QueuedTransport::sendEvent(const Event& event) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      dropped_.fetch_add(1);
      return base::fail("sentry: send queue closed");
    }
    if (queue_.size() >= capacity_) {
      dropped_.fetch_add(1);
      return base::fail("sentry: send queue full, event dropped");
    }
    if (!thread_.joinable()) {
      try {
        thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
      } catch (const std::system_error& e) {
        dropped_.fetch_add(1);
        return base::fail(base::Error::fromCode(e.code()).wrap("sentry: send thread"));
      }
    }
    queue_.push_back(event);
  }
  queued_.notify_one();
  return {};
}

bool QueuedTransport::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && !sending_; });
}

void QueuedTransport::cancel() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    thread_.request_stop();
  }
  sender_->cancel();
}

void QueuedTransport::close(std::chrono::milliseconds grace) {
  (void)flush(grace);
  cancel();
  // Closed, so nothing starts the thread any more; a second closer waits for the first.
  std::lock_guard lock(joinMutex_);
  if (thread_.joinable())
    thread_.join();
}

void QueuedTransport::run(std::stop_token stop) {
  // Shown in top -H and in debuggers next to the deciding threads.
  pthread_setname_np(pthread_self(), "report-send");
  std::unique_lock lock(mutex_);
  while (queued_.wait(lock, stop, [this] { return !queue_.empty(); }) && !stop.stop_requested()) {
    const Event event = std::move(queue_.front());
    queue_.pop_front();
    sending_ = true;
    lock.unlock();
    // A failed send has nowhere to be told: the logger is the caller of this whole path.
    (void)sender_->sendEvent(event);
    lock.lock();
    sending_ = false;
    if (queue_.empty())
      idle_.notify_all();
  }
  dropped_.fetch_add(queue_.size());
  queue_.clear();
  sending_ = false;
  idle_.notify_all();
}

}  // namespace webgate::report
