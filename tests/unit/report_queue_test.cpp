// The send queue between the hook and the HTTP transport: order, the bound and its count,
// flush, a bounded shutdown, and a logging thread that never waits for a sender that hangs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "report/send_queue.h"
#include "report/sentry_hook.h"

namespace webgate::report {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using SteadyClock = std::chrono::steady_clock;

// A logging call that waits for a report server that does not answer takes the whole send
// limit, 30 s. One that does not wait takes a few milliseconds (the stack trace), a few tens
// when the machine is loaded and the thread loses its core for a while; sanitizer builds
// run it 5 to 15 times slower. The bounds sit between the two, far from both.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 10;
#else
constexpr int kSlowdown = 1;
#endif
constexpr auto kCallBound = kSlowdown * std::chrono::milliseconds(250);
constexpr auto kTwentyCallsBound = kSlowdown * std::chrono::seconds(1);

// What a GatedSender did; outlives the transport that owns the sender.
struct SenderLog {
  std::mutex mutex;  // guards everything below
  std::condition_variable changed;
  bool open = true;
  bool cancelled = false;
  int started = 0;
  std::vector<std::string> sent;  // event messages, in the order of their sends

  void setOpen(bool value) {
    std::lock_guard lock(mutex);
    open = value;
    changed.notify_all();
  }
  // Waits until `started` reaches `n`; false after 5 s.
  bool waitStarted(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return started >= n; });
  }
  std::vector<std::string> sentSoFar() {
    std::lock_guard lock(mutex);
    return sent;
  }
};

// A sender whose sends wait while the gate is closed, as a report server that does not
// answer holds a send; cancel() ends a waiting send the way the HTTP transport's does.
class GatedSender : public Transport {
 public:
  explicit GatedSender(std::shared_ptr<SenderLog> log) : log_(std::move(log)) {}

  base::Status sendEvent(const Event& event) override {
    std::unique_lock lock(log_->mutex);
    ++log_->started;
    log_->changed.notify_all();
    // The HTTP transport's own limit, so that a test that waits for a send fails instead
    // of hanging.
    if (!log_->changed.wait_for(lock, 30s, [&] { return log_->open || log_->cancelled; }))
      return base::fail("timed out");
    if (log_->cancelled)
      return base::fail("cancelled");
    log_->sent.push_back(event.message);
    return {};
  }
  bool flush(std::chrono::milliseconds) override { return true; }
  void cancel() override {
    std::lock_guard lock(log_->mutex);
    log_->cancelled = true;
    log_->changed.notify_all();
  }

 private:
  std::shared_ptr<SenderLog> log_;
};

Event eventNamed(std::string message) {
  Event event;
  event.message = std::move(message);
  return event;
}

std::vector<std::string> numbers(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i)
    out.push_back(std::to_string(i));
  return out;
}

struct Queue {
  explicit Queue(std::size_t capacity = kSendQueueCapacity,
                 std::chrono::milliseconds shutdown = 2s) {
    transport =
        std::make_unique<QueuedTransport>(std::make_unique<GatedSender>(log), capacity, shutdown);
  }
  base::Status send(int n) { return transport->sendEvent(eventNamed(std::to_string(n))); }

  std::shared_ptr<SenderLog> log = std::make_shared<SenderLog>();
  std::unique_ptr<QueuedTransport> transport;
};

TEST(SendQueueTest, DeliversEveryEventInOrder) {
  Queue q;
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(q.send(i).has_value()) << i;
  EXPECT_TRUE(q.transport->flush(5s));
  EXPECT_THAT(q.log->sentSoFar(), ElementsAreArray(numbers(0, 50)));
  EXPECT_EQ(q.transport->droppedEvents(), 0u);
}

TEST(SendQueueTest, FullQueueDropsTheNewestAndCountsThem) {
  Queue q(/*capacity=*/4);
  q.log->setOpen(false);
  ASSERT_TRUE(q.send(0).has_value());
  ASSERT_TRUE(q.log->waitStarted(1));  // 0 is in flight, the queue is empty again
  for (int i = 1; i <= 4; ++i)
    ASSERT_TRUE(q.send(i).has_value()) << i;
  for (int i = 5; i <= 6; ++i) {
    const auto full = q.send(i);
    ASSERT_FALSE(full.has_value()) << i;
    EXPECT_EQ(full.error().text(), "sentry: send queue full, event dropped");
  }
  EXPECT_EQ(q.transport->droppedEvents(), 2u);

  q.log->setOpen(true);
  ASSERT_TRUE(q.transport->flush(5s));
  EXPECT_THAT(q.log->sentSoFar(), ElementsAreArray(numbers(0, 5)));
  // Once drained there is room again; the count stays.
  ASSERT_TRUE(q.send(7).has_value());
  ASSERT_TRUE(q.transport->flush(5s));
  EXPECT_EQ(q.log->sentSoFar().back(), "7");
  EXPECT_EQ(q.transport->droppedEvents(), 2u);
}

TEST(SendQueueTest, FlushWaitsForTheSendInProgress) {
  Queue q;
  q.log->setOpen(false);
  ASSERT_TRUE(q.send(1).has_value());
  ASSERT_TRUE(q.log->waitStarted(1));  // the queue is empty, the send is not over

  auto start = SteadyClock::now();
  EXPECT_FALSE(q.transport->flush(100ms));
  EXPECT_GE(SteadyClock::now() - start, 100ms);

  std::jthread opener([&] {
    std::this_thread::sleep_for(150ms);
    q.log->setOpen(true);
  });
  start = SteadyClock::now();
  EXPECT_TRUE(q.transport->flush(5s));
  EXPECT_GE(SteadyClock::now() - start, 100ms);
  EXPECT_THAT(q.log->sentSoFar(), ElementsAre("1"));
}

TEST(SendQueueTest, FlushWithNothingQueuedReturnsAtOnce) {
  Queue q;
  const auto start = SteadyClock::now();
  EXPECT_TRUE(q.transport->flush(5s));
  EXPECT_LT(SteadyClock::now() - start, 100ms);
}

TEST(SendQueueTest, CloseIsBoundedAndMayBeCalledTwice) {
  Queue q;
  q.log->setOpen(false);
  ASSERT_TRUE(q.send(1).has_value());
  ASSERT_TRUE(q.log->waitStarted(1));
  const auto start = SteadyClock::now();
  {
    std::jthread other([&] { q.transport->close(100ms); });
    q.transport->close(100ms);
  }
  EXPECT_LT(SteadyClock::now() - start, 1s);
  EXPECT_TRUE(q.log->cancelled);
  EXPECT_TRUE(q.log->sentSoFar().empty());
}

TEST(SendQueueTest, ShutdownDeliversWhatIsQueued) {
  Queue q;
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(q.send(i).has_value());
  q.transport.reset();
  EXPECT_THAT(q.log->sentSoFar(), ElementsAreArray(numbers(0, 20)));
}

TEST(SendQueueTest, ShutdownIsBoundedWhenTheSenderHangs) {
  Queue q(kSendQueueCapacity, /*shutdown=*/200ms);
  q.log->setOpen(false);
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(q.send(i).has_value());
  ASSERT_TRUE(q.log->waitStarted(1));

  const auto start = SteadyClock::now();
  q.transport.reset();
  const auto took = SteadyClock::now() - start;
  EXPECT_GE(took, 200ms) << "queued events get their time to leave";
  EXPECT_LT(took, 1s);
  std::lock_guard lock(q.log->mutex);
  EXPECT_TRUE(q.log->cancelled);
  EXPECT_EQ(q.log->started, 1) << "nothing is sent after the cancel";
  EXPECT_TRUE(q.log->sent.empty());
}

TEST(SendQueueTest, CancelClosesTheQueue) {
  Queue q;
  q.transport->cancel();
  const auto closed = q.send(1);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().text(), "sentry: send queue closed");
  EXPECT_EQ(q.transport->droppedEvents(), 1u);
  EXPECT_TRUE(q.log->cancelled);
  EXPECT_TRUE(q.transport->flush(1s));
}

// The hook on a client whose sender hangs, set up as the daemon's reporter is (stack
// traces, error breadcrumbs).
struct HungReporter {
  HungReporter() {
    log->setOpen(false);
    ClientOptions options;
    options.shutdownTimeout = 200ms;
    auto queue = std::make_unique<QueuedTransport>(std::make_unique<GatedSender>(log),
                                                   kSendQueueCapacity, options.shutdownTimeout);
    SentryHookConfiguration config = SentryHookConfiguration::defaults();
    config.IncludeErrorBreadcrumb = true;
    config.StacktraceEnable = true;
    hook = *NewSentryHook(std::make_shared<Client>(options, std::move(queue)),
                          std::make_shared<Scope>(), config);
  }

  void fire(base::Level level, const std::string& message) {
    hook->Fire(base::Entry{
        Clock::now(),
        level,
        message,
        {{"error", base::Error("unexpected EOF").wrap("parse request")}, {"ip", "192.0.2.7"}}});
  }

  std::shared_ptr<SenderLog> log = std::make_shared<SenderLog>();
  std::shared_ptr<SentryHook> hook;
};

TEST(SendQueueHookTest, LoggingThreadNeverWaitsForAHungSender) {
  HungReporter reporter;
  constexpr int kEntries = 150;  // more than the queue holds
  // Each call is bounded, and so are the first twenty together: a few errors must not add
  // up to a stall either. (The sum of all of them would measure the machine's load more
  // than the hook: each call builds a stack trace.)
  constexpr int kTimedTogether = 20;
  std::vector<std::chrono::nanoseconds> took;
  std::chrono::nanoseconds total{};
  std::jthread logger([&] {
    // Entry 0 pays for the symbolizer's first reading of debug information (some hundred
    // milliseconds at the first stack traces of a process) and becomes the send that hangs;
    // the entries logged while it hangs are what is measured, and the count of the dropped
    // ones below is exact.
    reporter.fire(base::Level::Error, "entry 0");
    if (!reporter.log->waitStarted(1))
      return;
    for (int i = 1; i < kEntries; ++i) {
      const auto before = SteadyClock::now();
      reporter.fire(base::Level::Error, "entry " + std::to_string(i));
      took.push_back(SteadyClock::now() - before);
      if (i <= kTimedTogether)
        total += took.back();
      // A call that waited for the sender fails below; every further one would wait too.
      if (took.back() >= kCallBound)
        break;
    }
  });
  logger.join();

  ASSERT_EQ(took.size(), static_cast<std::size_t>(kEntries - 1)) << "entry " << took.size();
  for (std::size_t i = 0; i < took.size(); ++i)
    EXPECT_LT(took[i], kCallBound) << "entry " << i + 1;
  EXPECT_LT(total, kTwentyCallsBound) << "the first " << kTimedTogether << " together";
  EXPECT_EQ(reporter.hook->DroppedEvents(),
            static_cast<std::uint64_t>(kEntries - 1 - static_cast<int>(kSendQueueCapacity)));
  // Breadcrumbs go on being recorded while the sender hangs.
  EXPECT_EQ(reporter.hook->scope()->breadcrumbs().back().message, "entry 149");
}

TEST(SendQueueHookTest, PanicEntryWaitsForItsOwnEvent) {
  HungReporter reporter;
  std::jthread opener([&] {
    reporter.log->waitStarted(1);
    std::this_thread::sleep_for(50ms);
    reporter.log->setOpen(true);
  });
  // The process aborts after a panic entry: its event must have left when Fire returns.
  reporter.fire(base::Level::Panic, "invariant broken");
  EXPECT_THAT(reporter.log->sentSoFar(), ElementsAre("invariant broken"));
}

TEST(SendQueueHookTest, PanicEntryWaitsNoLongerThanTheShutdownTimeout) {
  HungReporter reporter;
  const auto start = SteadyClock::now();
  reporter.fire(base::Level::Panic, "invariant broken");
  const auto took = SteadyClock::now() - start;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 1s);
}

TEST(SendQueueHookTest, CloseDeliversWhatIsQueuedAndDropsWhatComesAfter) {
  HungReporter reporter;
  for (int i = 0; i < 3; ++i)
    reporter.fire(base::Level::Error, "entry " + std::to_string(i));
  ASSERT_TRUE(reporter.log->waitStarted(1));
  std::jthread opener([&] {
    std::this_thread::sleep_for(50ms);
    reporter.log->setOpen(true);
  });
  reporter.hook->Close();
  EXPECT_THAT(reporter.log->sentSoFar(), ElementsAre("entry 0", "entry 1", "entry 2"));
  EXPECT_EQ(reporter.hook->DroppedEvents(), 0u);
  reporter.fire(base::Level::Error, "after the end");
  EXPECT_EQ(reporter.hook->DroppedEvents(), 1u);
  EXPECT_EQ(reporter.log->sentSoFar().size(), 3u);
}

}  // namespace
}  // namespace webgate::report
