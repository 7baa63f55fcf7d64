#include "daemon/deciding_loop.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "base/logger.h"
#include "daemon/waiting_room.h"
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
// Out of descriptors, accepting rests this long: closing connections frees some meanwhile,
// and the pending ones wait in the listener's backlog instead of being taken and dropped.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// At most one line per this period about refused connections or missing descriptors.
constexpr auto kPressureLogPeriod = std::chrono::seconds(10);
// The wake-up, the jobs, the two listeners and the idle kept-alive connections: each gives at
// most one event per wait.
constexpr int kMaxEvents = 5;
// Frames of one kept-alive connection answered in a row before its next one queues behind
// the other connections' work: a peer that never stops sending cannot keep a thread.
constexpr int kFrameBurst = 16;

// epoll_event.data tags of the shared descriptors.
char listenerTag;
char keepaliveTag;
char jobsTag;
char idleTag;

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

DecidingLoop::DecidingLoop(ServeShared& shared, WaitingRoom& waitingRoom)
    : shared_(shared),
      waitingRoom_(waitingRoom),
      thread_(shared),
      scratch_(std::make_unique<char[]>(wire::kMaxFrameBuffer)) {}

DecidingLoop::~DecidingLoop() {
  join();
}

base::Status DecidingLoop::open() {
  if (auto opened = thread_.open(); !opened)
    return opened;
  // Exclusive: a new connection or job wakes one idle thread, not all of them.
  epoll_event jobs{.events = EPOLLIN | EPOLLEXCLUSIVE, .data = {.ptr = &jobsTag}};
  if (::epoll_ctl(thread_.epoll(), EPOLL_CTL_ADD, shared_.jobsFd.get(), &jobs) != 0)
    return base::fail(base::Error::fromErrno(errno).wrap("epoll_ctl"));
  epoll_event listener{.events = EPOLLIN | EPOLLEXCLUSIVE, .data = {.ptr = &listenerTag}};
  if (::epoll_ctl(thread_.epoll(), EPOLL_CTL_ADD, shared_.listenFd, &listener) != 0)
    return base::fail(base::Error::fromErrno(errno).wrap("epoll_ctl"));
  if (shared_.keepaliveFd >= 0) {
    epoll_event kept{.events = EPOLLIN | EPOLLEXCLUSIVE, .data = {.ptr = &keepaliveTag}};
    if (::epoll_ctl(thread_.epoll(), EPOLL_CTL_ADD, shared_.keepaliveFd, &kept) != 0)
      return base::fail(base::Error::fromErrno(errno).wrap("epoll_ctl"));
    // Not exclusive: the kernel refuses EPOLLEXCLUSIVE for an epoll instance. A frame on an
    // idle connection may so wake every waiting deciding thread; one takes it, the others
    // find nothing and wait again.
    epoll_event idle{.events = EPOLLIN, .data = {.ptr = &idleTag}};
    if (::epoll_ctl(thread_.epoll(), EPOLL_CTL_ADD, shared_.idle.fd(), &idle) != 0)
      return base::fail(base::Error::fromErrno(errno).wrap("epoll_ctl"));
  }
  listening_ = true;
  return {};
}

void DecidingLoop::start() {
  thread_.start([this] { run(); });
}

void DecidingLoop::run() {
  epoll_event events[kMaxEvents];
  while (!thread_.ended()) {
    const int n = ::epoll_wait(thread_.epoll(), events, kMaxEvents, epollTimeoutMs());
    for (int i = 0; i < n; ++i) {
      const void* tag = events[i].data.ptr;
      if (tag == &listenerTag)
        acceptReady(shared_.listenFd, /*keptAlive=*/false);
      else if (tag == &keepaliveTag)
        acceptReady(shared_.keepaliveFd, /*keptAlive=*/true);
      else if (tag == &jobsTag)
        takeJob();
      else if (tag == &idleTag)
        takeIdle();
      else
        thread_.drainWake();
    }
    // A phase change may arrive at any time: looking once per round is enough, since the
    // server wakes the thread after every change.
    applyPhase();
    resumeAcceptingIfDue();
  }
}

void DecidingLoop::applyPhase() {
  const auto target = thread_.newPhase();
  if (!target)
    return;
  if (*target >= ServePhase::ListenerClosed)
    stopListening();
  if (*target >= ServePhase::ConnectionsClosed)
    shared_.dropJobs();
  thread_.pass(*target);
}

void DecidingLoop::stopListening() {
  if (!listening_)
    return;
  ::epoll_ctl(thread_.epoll(), EPOLL_CTL_DEL, shared_.listenFd, nullptr);
  if (shared_.keepaliveFd >= 0)
    ::epoll_ctl(thread_.epoll(), EPOLL_CTL_DEL, shared_.keepaliveFd, nullptr);
  listening_ = false;
}

void DecidingLoop::takeJob() {
  auto job = shared_.takeJob();
  if (!job)
    return;
  if (shared_.phase.load() >= ServePhase::ConnectionsClosed)
    return job->close();
  // The waiting room queues a connection once its buffer starts with a whole frame.
  const auto scan = wire::ScanMsg(job->buffer, /*atEOF=*/false);
  const std::string_view rest = std::string_view(job->buffer).substr(scan.advance);
  if (!decideAndAnswer(*job, scan.token.value_or(std::string_view()), rest))
    return;
  // Copied before readNext() clears the buffer that `rest` lies in.
  std::memcpy(scratch_.get(), rest.data(), rest.size());
  job->readNext();
  serve(*job, rest.size());
}

void DecidingLoop::takeIdle() {
  // Under load another kept-alive connection is nearly always ready by the time one is
  // answered: taking it at once saves a wait and leaves the other threads asleep. A bounded
  // run, so that new connections and jobs get their turn.
  for (int i = 0; i < kFrameBurst; ++i) {
    auto conn = shared_.idle.takeReady();
    if (!conn)
      return;
    serve(*conn, 0);
    if (shared_.phase.load() != ServePhase::Serving)
      return;
  }
}

void DecidingLoop::acceptReady(int listenFd, bool keptAlive) {
  for (int i = 0; i < kAcceptBurst; ++i) {
    if (shared_.acceptStopped.load())
      return stopListening();
    base::Fd fd(::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd)
      return noteAcceptFailure(errno);
    {
      std::lock_guard lock(shared_.mutex);
      shared_.acceptFailures = 0;
    }
    auto conn = shared_.connections.admit(std::move(fd), keptAlive);
    if (!conn) {
      refuseConnection();
      continue;
    }
    serveAccepted(std::move(*conn));
    // A decision may have taken long: let a phase change stop further accepts.
    if (shared_.phase.load() != ServePhase::Serving)
      return;
  }
}

void DecidingLoop::noteAcceptFailure(int err) {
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
}

void DecidingLoop::refuseConnection() {
  metrics::registry().connectionsRefused.inc();
  shared_.refusedSinceLog.fetch_add(1, std::memory_order_relaxed);
  if (!takeLogTurn(shared_.nextRefusalLogNs))
    return;
  const std::uint64_t refused = shared_.refusedSinceLog.exchange(0, std::memory_order_relaxed);
  base::logWarning("connection limit reached, new connections closed",
                   {{"limit", shared_.connections.cap()}, {"refused", refused}});
}

void DecidingLoop::pauseAccepting(int err) {
  stopListening();
  acceptResumeAt_ = Clock::now() + kAcceptPause;
  if (!takeLogTurn(shared_.nextDescriptorLogNs))
    return;
  const std::string text = errnoText(err);
  base::logError(fmt::format("accept: {}", text),
                 {{"error", base::Error(text)}, {"open_connections", shared_.connections.open()}});
}

void DecidingLoop::resumeAcceptingIfDue() {
  if (!acceptResumeAt_ || Clock::now() < *acceptResumeAt_)
    return;
  acceptResumeAt_.reset();
  if (shared_.phase.load() != ServePhase::Serving || shared_.acceptStopped.load())
    return;
  epoll_event listener{.events = EPOLLIN | EPOLLEXCLUSIVE, .data = {.ptr = &listenerTag}};
  epoll_event kept{.events = EPOLLIN | EPOLLEXCLUSIVE, .data = {.ptr = &keepaliveTag}};
  if (::epoll_ctl(thread_.epoll(), EPOLL_CTL_ADD, shared_.listenFd, &listener) != 0) {
    acceptResumeAt_ = Clock::now() + kAcceptPause;  // still short of descriptors: later
    return;
  }
  if (shared_.keepaliveFd >= 0 &&
      ::epoll_ctl(thread_.epoll(), EPOLL_CTL_ADD, shared_.keepaliveFd, &kept) != 0) {
    ::epoll_ctl(thread_.epoll(), EPOLL_CTL_DEL, shared_.listenFd, nullptr);
    acceptResumeAt_ = Clock::now() + kAcceptPause;
    return;
  }
  listening_ = true;
}

int DecidingLoop::epollTimeoutMs() const {
  if (!acceptResumeAt_)
    return -1;
  const auto left = *acceptResumeAt_ - Clock::now();
  if (left <= Clock::duration::zero())
    return 0;
  // Rounded up, so a wake-up is never a little early and wasted.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void DecidingLoop::serveAccepted(Connection conn) {
  serve(conn, 0);
}

void DecidingLoop::serve(Connection& conn, std::size_t have) {
  char* const buf = scratch_.get();
  for (int frames = 0;; ++frames) {
    if (frames == kFrameBurst) {
      // Enough in a row: the rest waits its turn, in the job queue when it is a whole frame
      // and otherwise in the waiting room.
      conn.buffer.assign(buf, have);
      conn.startReading();
      conn.deadline = shared_.newDeadline();
      if (wire::ScanMsg(conn.buffer, /*atEOF=*/false).token)
        return shared_.pushJob(std::move(conn));
      if (conn.buffer.empty())
        conn.readNext();
      break;
    }
    // The peer nearly always wrote its frame before we got here: read it at once rather
    // than registering the socket and waiting for epoll to say so. Parked unread, the
    // socket wakes a thread as soon as it is parked if bytes came meanwhile.
    const bool nextFrame = frames > 0 && have == 0;
    if (nextFrame && !conn.readNextFrameAtOnce())
      break;
    const std::size_t room = wire::kMaxFrameBuffer - have;
    const ssize_t n = ::recv(conn.fd(), buf + have, room, 0);
    if (n < 0) {
      const int err = errno;
      if (err != EAGAIN)
        return conn.failRead(err, have);
    }
    if (n < static_cast<ssize_t>(room))
      conn.noteReadEmpty();
    if (nextFrame)
      conn.noteNextFrameRead(n > 0);
    const std::size_t got = have + (n > 0 ? static_cast<std::size_t>(n) : 0);
    const std::string_view data(buf, got);
    const auto body = findFrame(conn, data, /*atEof=*/n == 0);
    if (!body) {
      if (conn.ended())
        return;
      conn.buffer.assign(data);
      break;
    }
    const auto frameEnd = static_cast<std::size_t>(body->data() + body->size() - buf);
    if (!decideAndAnswer(conn, *body, data.substr(frameEnd)))
      return;
    // Answered, and kept alive: what was read past the frame starts the next one.
    conn.readNext();
    have = got - frameEnd;
    std::memmove(buf, buf + frameEnd, have);
    // And the next frame is read at once, unless such reads keep finding nothing (see
    // Connection::asksAtOnce): taken here, it costs no parking and no wake-up of the
    // deciding threads.
  }
  if (conn.state() == Connection::State::Idle) {
    if (conn.buffer.empty())
      return shared_.idle.park(std::move(conn));
    conn.startReading();
  }
  conn.deadline = shared_.newDeadline();
  waitingRoom_.hand(std::move(conn));
}

bool DecidingLoop::decideAndAnswer(Connection& conn, std::string_view body, std::string_view rest) {
  PeerFacts facts;
  const std::uint32_t requestId = shared_.handler.RequestId();
  const bool debug = base::Logger::instance().enabled(base::Level::Debug);
  if (debug) {
    facts.gather(conn.fd());
    base::logDebug(fmt::format("--[svc:{}]->> {}", requestId, body),
                   {{"process_name", facts.name}});
  }
  wire::RequestView& request = request_;
  if (auto decoded = request.Unmarshal(body); !decoded) {
    facts.gather(conn.fd());
    base::logError(fmt::format("parse request: {}", decoded.error().text()),
                   {{"error", decoded.error()},
                    {"data", std::string(body)},
                    {"len", body.size()},
                    {"process_name", facts.name},
                    {"process_path", facts.path}});
    conn.close();
    return false;
  }
  std::string frame = shared_.handler.ProcessClientRequest(request);
  if (debug) {
    base::logDebug(fmt::format("<-[svc:{}]--- {}", requestId, frame.size()),
                   {{"process_name", facts.name}});
  }
  // Stop closed the connections while this one was being decided: it gets no answer.
  if (shared_.phase.load() >= ServePhase::ConnectionsClosed) {
    conn.close();
    return false;
  }
  // An answer that fits no frame (see frameResponse): the connection ends rather than go on
  // without it, or a kept-alive peer would take the next answer for this question's.
  if (frame.empty()) {
    conn.failWrite(facts, "no frame for the answer");
    return false;
  }
  const ssize_t n = ::send(conn.fd(), frame.data(), frame.size(), MSG_NOSIGNAL);
  if (n == static_cast<ssize_t>(frame.size())) {
    // Past the listener's close a stop or reload is under way: a kept-alive connection
    // ends after its answer too, rather than holding the drain up.
    if (conn.keptAlive() && shared_.phase.load() == ServePhase::Serving)
      return true;
    conn.close();
    return false;
  }
  if (n < 0 && errno != EAGAIN) {
    conn.failWrite(facts, errnoText(errno));
    return false;
  }
  // A large page that does not fit the socket's buffer: the rest when there is room,
  // under a renewed deadline.
  if (conn.keptAlive())
    conn.readAhead.assign(rest);  // before the answer takes the buffer `rest` may lie in
  conn.startWriting(std::move(frame), n < 0 ? 0 : static_cast<std::size_t>(n));
  conn.deadline = shared_.newDeadline();
  waitingRoom_.hand(std::move(conn));
  return false;
}

}  // namespace webgate::daemon
