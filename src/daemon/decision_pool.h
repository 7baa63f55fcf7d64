// A fixed set of threads that run request decisions. Decisions may block (netlink
// receives with socket time-outs, the captcha verification over HTTP); the I/O thread
// never does, so it hands each decoded request over here.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace webgate::daemon {

class DecisionPool {
 public:
  explicit DecisionPool(std::size_t threads);
  DecisionPool(const DecisionPool&) = delete;
  DecisionPool& operator=(const DecisionPool&) = delete;
  // Runs every job still queued, then joins the threads.
  ~DecisionPool();

  void post(std::function<void()> job);

 private:
  void run();

  std::mutex mutex_;  // guards jobs_ and stopping_
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace webgate::daemon
