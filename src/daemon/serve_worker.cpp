#include "daemon/serve_worker.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/logger.h"
#include "metrics/metrics.h"
#include "wire/frame.h"
#include "wire/message.h"

namespace webgate::daemon {

namespace {

// An unbroken run of accept failures this long, or lasting past this window, restarts the
// daemon instead of spinning.
constexpr int kMaxAcceptFailures = 12;
constexpr auto kAcceptFailureWindow = std::chrono::seconds(5);
// Connections taken per wake-up before looking at the others again.
constexpr int kAcceptBurst = 32;
constexpr int kMaxEvents = 256;
// Out of descriptors, accepting rests this long: closing connections frees some meanwhile,
// and the pending ones wait in the listener's backlog instead of being taken and dropped.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// At most one line per this period about refused connections or missing descriptors.
constexpr auto kPressureLogPeriod = std::chrono::seconds(10);

// epoll_event.data tags of the descriptors that are not connections.
char listenerTag;
char wakeTag;
char jobsTag;

std::string errnoText(int err) {
  if (err == ETIMEDOUT)
    return "i/o timeout";
  return base::Error::fromErrno(err).text();
}

// True for the one caller, across threads, that may log now; the next may log a period later.
bool takeLogTurn(std::atomic<std::int64_t>& nextNs) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const std::int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  std::int64_t next = nextNs.load(std::memory_order_relaxed);
  if (nowNs < next)
    return false;
  const std::int64_t period =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kPressureLogPeriod).count();
  return nextNs.compare_exchange_strong(next, nowNs + period, std::memory_order_relaxed);
}

}  // namespace

ServeWorker::ServeWorker(ServeShared& shared, Role role)
    : shared_(shared), role_(role), scratch_(std::make_unique<char[]>(wire::kMaxFrameBuffer)) {}

ServeWorker::~ServeWorker() {
  join();
}

base::Status ServeWorker::open() {
  epoll_ = base::Fd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_)
    return base::fail(base::Error::fromErrno(errno).wrap("epoll_create1"));
  wakeFd_ = base::Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wakeFd_)
    return base::fail(base::Error::fromErrno(errno).wrap("eventfd"));
  epoll_event wake{.events = EPOLLIN, .data = {.ptr = &wakeTag}};
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wakeFd_.get(), &wake) != 0)
    return base::fail(base::Error::fromErrno(errno).wrap("epoll_ctl"));
  if (role_ == Role::Deciding) {
    // Exclusive: a new connection or job wakes one idle thread, not all of them.
    epoll_event jobs{.events = EPOLLIN | EPOLLEXCLUSIVE, .data = {.ptr = &jobsTag}};
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, shared_.jobsFd.get(), &jobs) != 0)
      return base::fail(base::Error::fromErrno(errno).wrap("epoll_ctl"));
    epoll_event listener{.events = EPOLLIN | EPOLLEXCLUSIVE, .data = {.ptr = &listenerTag}};
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, shared_.listenFd, &listener) != 0)
      return base::fail(base::Error::fromErrno(errno).wrap("epoll_ctl"));
    listening_ = true;
  }
  return {};
}

void ServeWorker::start() {
  thread_ = std::jthread([this] { run(); });
}

void ServeWorker::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wakeFd_.get(), &one, sizeof one);
}

void ServeWorker::join() {
  if (thread_.joinable())
    thread_.join();
}

void ServeWorker::hand(ParkedConnection conn) {
  {
    std::lock_guard lock(handedMutex_);
    handed_.push_back(std::move(conn));
  }
  wake();
}

void ServeWorker::run() {
  epoll_event events[kMaxEvents];
  while (appliedPhase_ < static_cast<int>(ServePhase::Ended)) {
    const int n = ::epoll_wait(epoll_.get(), events, kMaxEvents, epollTimeoutMs());
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &wakeTag) {
        std::uint64_t count;
        [[maybe_unused]] auto got = ::read(wakeFd_.get(), &count, sizeof count);
        if (role_ == Role::WaitingRoom)
          takeHandedOver();
      } else if (tag == &jobsTag) {
        takeJob();
      } else if (tag == &listenerTag) {
        acceptReady();
      } else {
        auto& conn = *static_cast<Waiting*>(tag);
        if (conn.writing)
          onWritable(conn);
        else
          onReadable(conn);
      }
    }
    // A phase change may arrive at any time: looking once per round is enough, since the
    // server wakes the thread after every change.
    applyPhase();
    expireDeadlines();
    resumeAcceptingIfDue();
  }
}

void ServeWorker::applyPhase() {
  const int target = static_cast<int>(shared_.phase.load());
  if (target == appliedPhase_)
    return;
  if (target >= static_cast<int>(ServePhase::ListenerClosed) && listening_) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, shared_.listenFd, nullptr);
    listening_ = false;
  }
  if (target >= static_cast<int>(ServePhase::ConnectionsClosed)) {
    // Closed by the daemon itself: nothing is logged.
    if (role_ == Role::WaitingRoom)
      takeHandedOver();
    while (!waiting_.empty()) {
      closeFd(waiting_.front().fd, /*logFailure=*/false);
      waiting_.pop_front();
    }
    closeQueuedJobs();
  }
  {
    std::lock_guard lock(shared_.mutex);
    for (int p = appliedPhase_ + 1; p <= target; ++p)
      ++shared_.reached[p];
  }
  shared_.changed.notify_all();
  appliedPhase_ = target;
}

void ServeWorker::takeHandedOver() {
  std::vector<ParkedConnection> handed;
  {
    std::lock_guard lock(handedMutex_);
    handed.swap(handed_);
  }
  for (auto& conn : handed) {
    if (shared_.phase.load() >= ServePhase::ConnectionsClosed)
      closeFd(conn.fd, /*logFailure=*/false);
    else
      park(std::move(conn));
  }
}

void ServeWorker::takeJob() {
  std::uint64_t one;
  if (::read(shared_.jobsFd.get(), &one, sizeof one) != sizeof one)
    return;  // another thread took it
  DecideJob job;
  {
    std::lock_guard lock(shared_.jobsMutex);
    if (shared_.jobs.empty())
      return;
    job = std::move(shared_.jobs.front());
    shared_.jobs.pop_front();
  }
  if (shared_.phase.load() >= ServePhase::ConnectionsClosed)
    return closeFd(job.fd);
  decideAndAnswer(job.fd, job.body);
}

void ServeWorker::closeQueuedJobs() {
  std::deque<DecideJob> jobs;
  {
    std::lock_guard lock(shared_.jobsMutex);
    jobs.swap(shared_.jobs);
  }
  for (const auto& job : jobs)
    closeFd(job.fd, /*logFailure=*/false);
}

void ServeWorker::acceptReady() {
  for (int i = 0; i < kAcceptBurst; ++i) {
    if (shared_.acceptStopped.load()) {
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, shared_.listenFd, nullptr);
      listening_ = false;
      return;
    }
    const int fd = ::accept4(shared_.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      {
        std::lock_guard lock(shared_.mutex);
        shared_.acceptFailures = 0;
      }
      if (!admitConnection()) {
        refuseConnection(fd);
        continue;
      }
      onAccepted(fd);
      // A decision may have taken long: let a phase change stop further accepts.
      if (shared_.phase.load() != ServePhase::Serving)
        return;
      continue;
    }
    const int err = errno;
    // Nothing pending (another thread took it), or a connection that died in the queue.
    if (err == EAGAIN || err == EINTR || err == ECONNABORTED)
      return;
    // Out of descriptors or memory for one: a load to wait out, not a broken listener that
    // a restart would mend (a restart would only drop every challenge issued).
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
      return pauseAccepting(err);
    const std::string text = errnoText(err);
    base::logError(fmt::format("accept: {}", text), {{"error", base::Error(text)}});
    std::lock_guard lock(shared_.mutex);
    const auto now = Clock::now();
    if (shared_.acceptFailures == 0) {
      shared_.failureWindowEnd = now + kAcceptFailureWindow;
    } else if (shared_.acceptFailures >= kMaxAcceptFailures - 1 || now > shared_.failureWindowEnd) {
      // The entry treats SIGHUP as a full restart, which rebuilds the listener.
      if (!shared_.acceptStopped.exchange(true))
        ::kill(::getpid(), SIGHUP);
      return;
    }
    ++shared_.acceptFailures;
    return;
  }
}

bool ServeWorker::admitConnection() {
  if (shared_.openConnections.fetch_add(1, std::memory_order_relaxed) < shared_.maxConnections)
    return true;
  shared_.openConnections.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void ServeWorker::refuseConnection(int fd) {
  ::close(fd);  // never counted as open
  metrics::registry().connectionsRefused.inc();
  shared_.refusedSinceLog.fetch_add(1, std::memory_order_relaxed);
  if (!takeLogTurn(shared_.nextRefusalLogNs))
    return;
  const std::uint64_t refused = shared_.refusedSinceLog.exchange(0, std::memory_order_relaxed);
  base::logWarning("connection limit reached, new connections closed",
                   {{"limit", shared_.maxConnections}, {"refused", refused}});
}

void ServeWorker::pauseAccepting(int err) {
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, shared_.listenFd, nullptr);
  listening_ = false;
  acceptResumeAt_ = Clock::now() + kAcceptPause;
  if (!takeLogTurn(shared_.nextDescriptorLogNs))
    return;
  const std::string text = errnoText(err);
  base::logError(
      fmt::format("accept: {}", text),
      {{"error", base::Error(text)}, {"open_connections", shared_.openConnections.load()}});
}

void ServeWorker::resumeAcceptingIfDue() {
  if (!acceptResumeAt_ || Clock::now() < *acceptResumeAt_)
    return;
  acceptResumeAt_.reset();
  if (shared_.phase.load() != ServePhase::Serving || shared_.acceptStopped.load())
    return;
  epoll_event listener{.events = EPOLLIN | EPOLLEXCLUSIVE, .data = {.ptr = &listenerTag}};
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, shared_.listenFd, &listener) == 0) {
    listening_ = true;
  } else {
    acceptResumeAt_ = Clock::now() + kAcceptPause;  // still short of descriptors: later
  }
}

void ServeWorker::onAccepted(int fd) {
  // The peer nearly always wrote its frame before we got here: read it at once rather
  // than registering the socket and waiting for epoll to say so.
  const ssize_t n = ::recv(fd, scratch_.get(), wire::kMaxFrameBuffer, 0);
  if (n < 0) {
    const int err = errno;
    if (err == EAGAIN) {
      park({.fd = fd, .writing = false, .buffer = {}, .sent = 0, .deadline = newDeadline()});
      return;
    }
    logReadError(errnoText(err));
    return closeFd(fd);
  }
  const std::string_view data(scratch_.get(), static_cast<std::size_t>(n));
  if (!tryFrame(fd, data, n == 0))
    park({.fd = fd,
          .writing = false,
          .buffer = std::string(data),
          .sent = 0,
          .deadline = newDeadline()});
}

void ServeWorker::onReadable(Waiting& conn) {
  const std::size_t room = wire::kMaxFrameBuffer - conn.buffer.size();
  const ssize_t n = ::recv(conn.fd, scratch_.get(), room, 0);
  if (n < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EINTR)
      return;
    logReadError(errnoText(err));
    closeFd(conn.fd);
    return release(conn);
  }
  conn.buffer.append(scratch_.get(), static_cast<std::size_t>(n));
  const bool atEof = n == 0;
  if (!wire::ScanMsg(conn.buffer, atEof).token && !atEof &&
      conn.buffer.size() < wire::kMaxFrameBuffer) {
    return;  // more to come
  }
  // Off epoll and the list before deciding: an answer that has to wait comes back as a
  // new entry.
  const int fd = conn.fd;
  const std::string data = std::move(conn.buffer);
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  release(conn);
  tryFrame(fd, data, atEof);
}

bool ServeWorker::tryFrame(int fd, std::string_view data, bool atEof) {
  const auto scan = wire::ScanMsg(data, atEof);
  if (scan.token) {
    if (role_ == Role::Deciding) {
      decideAndAnswer(fd, *scan.token);
      return true;
    }
    if (shared_.phase.load() >= ServePhase::ConnectionsClosed) {
      closeFd(fd);
      return true;
    }
    {
      std::lock_guard lock(shared_.jobsMutex);
      shared_.jobs.push_back({.fd = fd, .body = std::string(*scan.token)});
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(shared_.jobsFd.get(), &one, sizeof one);
    return true;
  }
  if (atEof) {
    closeFd(fd);
    return true;
  }
  if (data.size() >= wire::kMaxFrameBuffer) {
    logReadError(wire::kErrTokenTooLong);
    closeFd(fd);
    return true;
  }
  return false;
}

void ServeWorker::decideAndAnswer(int fd, std::string_view body) {
  PeerFacts facts;
  const std::uint32_t requestId = shared_.handler.RequestId();
  const bool debug = base::Logger::instance().enabled(base::Level::Debug);
  if (debug) {
    gatherPeerFacts(fd, facts);
    base::logDebug(fmt::format("--[svc:{}]->> {}", requestId, body),
                   {{"process_name", facts.name}});
  }
  wire::Request request;
  if (auto decoded = request.Unmarshal(body); !decoded) {
    gatherPeerFacts(fd, facts);
    base::logError(fmt::format("parse request: {}", decoded.error().text()),
                   {{"error", decoded.error()},
                    {"data", std::string(body)},
                    {"len", body.size()},
                    {"process_name", facts.name},
                    {"process_path", facts.path}});
    return closeFd(fd);
  }
  std::string frame = shared_.handler.ProcessClientRequest(request);
  if (debug) {
    base::logDebug(fmt::format("<-[svc:{}]--- {}", requestId, frame.size()),
                   {{"process_name", facts.name}});
  }
  // Stop closed the connections while this one was being decided: it gets no answer.
  if (shared_.phase.load() >= ServePhase::ConnectionsClosed)
    return closeFd(fd);
  const ssize_t n = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  if (n == static_cast<ssize_t>(frame.size()))
    return closeFd(fd);
  if (n < 0 && errno != EAGAIN) {
    logWriteError(fd, facts, errnoText(errno));
    return closeFd(fd);
  }
  // A large page that does not fit the socket's buffer: the rest when there is room,
  // under a renewed deadline.
  park({.fd = fd,
        .writing = true,
        .buffer = std::move(frame),
        .sent = n < 0 ? 0 : static_cast<std::size_t>(n),
        .deadline = newDeadline()});
}

void ServeWorker::onWritable(Waiting& conn) {
  const ssize_t n =
      ::send(conn.fd, conn.buffer.data() + conn.sent, conn.buffer.size() - conn.sent, MSG_NOSIGNAL);
  if (n < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EINTR)
      return;
    PeerFacts facts;
    logWriteError(conn.fd, facts, errnoText(err));
  } else {
    conn.sent += static_cast<std::size_t>(n);
    if (conn.sent < conn.buffer.size())
      return;
  }
  closeFd(conn.fd);
  release(conn);
}

void ServeWorker::expireDeadlines() {
  if (waiting_.empty() || shared_.requestTimeout.count() <= 0)
    return;
  const auto now = Clock::now();
  while (!waiting_.empty() && waiting_.front().deadline <= now) {
    Waiting& conn = waiting_.front();
    if (!conn.writing && !conn.lastRead) {
      // Its last bytes may be waiting unread behind this round's events (a busy thread
      // sees at most kMaxEvents at a time): one more read, so that a frame complete by its
      // deadline is answered. The connection then leaves the list or comes round again.
      conn.lastRead = true;
      onReadable(conn);
      continue;
    }
    if (conn.writing) {
      PeerFacts facts;
      logWriteError(conn.fd, facts, errnoText(ETIMEDOUT));
    } else {
      logReadError(errnoText(ETIMEDOUT));
    }
    closeFd(conn.fd);
    release(conn);
  }
}

int ServeWorker::epollTimeoutMs() const {
  std::optional<Clock::time_point> wakeAt = acceptResumeAt_;
  if (!waiting_.empty() && shared_.requestTimeout.count() > 0 &&
      (!wakeAt || waiting_.front().deadline < *wakeAt)) {
    wakeAt = waiting_.front().deadline;
  }
  if (!wakeAt)
    return -1;
  const auto left = *wakeAt - Clock::now();
  if (left <= Clock::duration::zero())
    return 0;
  // Rounded up, so a wake-up is never a little early and wasted.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

ServeWorker::Clock::time_point ServeWorker::newDeadline() const {
  return shared_.requestTimeout.count() > 0 ? Clock::now() + shared_.requestTimeout
                                            : Clock::time_point::max();
}

void ServeWorker::park(ParkedConnection parked) {
  if (role_ == Role::Deciding)
    return shared_.waitingRoom->hand(std::move(parked));
  // Deadlines arrive nearly in order (several threads hand connections over): the entry
  // goes in from the back, where it nearly always belongs.
  auto at = waiting_.end();
  while (at != waiting_.begin() && std::prev(at)->deadline > parked.deadline)
    --at;
  auto it = waiting_.emplace(at);
  static_cast<ParkedConnection&>(*it) = std::move(parked);
  it->self = it;
  Waiting& conn = *it;
  epoll_event ev{.events = conn.writing ? EPOLLOUT : EPOLLIN, .data = {.ptr = &conn}};
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, conn.fd, &ev) != 0) {
    const std::string text = errnoText(errno);
    base::logError(fmt::format("epoll: {}", text), {{"error", base::Error(text)}});
    closeFd(conn.fd);
    release(conn);
  }
}

void ServeWorker::release(Waiting& conn) {
  // Closing the descriptor took it off epoll already.
  waiting_.erase(conn.self);
}

void ServeWorker::closeFd(int fd, bool logFailure) {
  shared_.openConnections.fetch_sub(1, std::memory_order_relaxed);
  if (::close(fd) != 0 && logFailure) {
    const std::string text = errnoText(errno);
    base::logError(fmt::format("connection close: {}", text), {{"error", base::Error(text)}});
  }
}

void ServeWorker::logReadError(std::string_view text) {
  base::logError(fmt::format("read: {}", text), {{"error", base::Error(std::string(text))}});
}

void ServeWorker::logWriteError(int fd, PeerFacts& facts, std::string_view text) {
  gatherPeerFacts(fd, facts);
  const bool exists = facts.peer && processRunning(*facts.peer);
  base::logError(fmt::format("connection serve: {}", text),
                 {{"error", base::Error(std::string(text))},
                  {"process_name", facts.name},
                  {"process_path", facts.path},
                  {"process_exist", exists}});
}

// The peer's process facts, for the log only. Gathered when a line needs them: the
// lookups cost several system calls and most requests log nothing.
void ServeWorker::gatherPeerFacts(int fd, PeerFacts& facts) {
  if (facts.gathered)
    return;
  facts.gathered = true;
  auto process = ConnProcess(fd);
  if (!process) {
    facts.name = process.error().text();
    facts.path = "ConnProcessError: " + process.error().text();
    return;
  }
  facts.peer = *process;
  auto name = processName(*process);
  facts.name = name ? *name : "ProcessNameError: " + name.error().text();
  auto path = processPath(*process);
  facts.path = path ? *path : "ProcessPathError: " + path.error().text();
}

}  // namespace webgate::daemon
