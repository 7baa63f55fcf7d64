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
// Accept failures and refused connections taken in a row before looking at the others again.
constexpr int kAcceptBurst = 32;
// Out of descriptors, accepting rests this long: closing connections frees some meanwhile,
// and the pending ones wait in the listener's backlog instead of being taken and dropped.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// At most one line per this period about refused connections or missing descriptors.
constexpr auto kPressureLogPeriod = std::chrono::seconds(10);
// Frames of one kept-alive connection answered in a row before its next one queues behind
// the other connections' work: a peer that never stops sending cannot keep a thread.
constexpr int kFrameBurst = 16;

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
      progress_(shared),
      scratch_(std::make_unique<char[]>(wire::kMaxFrameBuffer)) {}

DecidingLoop::~DecidingLoop() {
  join();
}

void DecidingLoop::start() {
  thread_ = std::jthread([this] { run(); });
}

void DecidingLoop::join() {
  if (thread_.joinable())
    thread_.join();
}

void DecidingLoop::run() {
  DecidingWatch& watch = shared_.watch;
  acceptBacklog();
  for (;;) {
    applyPhase();
    if (progress_.ended())
      return;
    if (watch.paused()) {
      if (shared_.acceptStopped.load())
        watch.stopListening();
      else
        watch.resumeListeningIfDue();
    }
    if (!progress_.startWaiting())
      continue;
    // One event a wait: the next ready one goes to another free thread.
    epoll_event event;
    const int n = ::epoll_wait(watch.fd(), &event, 1, epollTimeoutMs());
    progress_.stopWaiting();
    if (n != 1)
      continue;
    const std::uint64_t tag = event.data.u64;
    if (IdleConnections::isKey(tag)) {
      if (auto conn = shared_.idle.take(tag))
        serve(*conn, 0);
    } else if (tag == DecidingWatch::kListener || tag == DecidingWatch::kKeepalive) {
      acceptOne(static_cast<DecidingWatch::Tag>(tag));
    } else if (tag == DecidingWatch::kJobs) {
      takeJob();
    }
    // kEnd: the next round returns.
  }
}

void DecidingLoop::applyPhase() {
  const auto target = progress_.newPhase();
  if (!target)
    return;
  if (*target >= ServePhase::ListenerClosed)
    shared_.watch.stopListening();
  if (*target >= ServePhase::ConnectionsClosed)
    shared_.dropJobs();
  progress_.pass(*target);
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

void DecidingLoop::acceptBacklog() {
  // The listener's one edge would wake one thread for the whole backlog, to be passed on one
  // connection at a time; and a cycle that a pending signal stops at once would take none.
  // So every thread takes a share first, as a thread of the last cycle took a share of what
  // arrived while it decided.
  for (const auto tag : {DecidingWatch::kListener, DecidingWatch::kKeepalive}) {
    if (tag == DecidingWatch::kKeepalive && shared_.keepaliveFd < 0)
      break;
    for (int i = 0; i < kAcceptBurst && acceptOne(tag); ++i) {
    }
  }
}

bool DecidingLoop::acceptOne(DecidingWatch::Tag tag) {
  const bool keptAlive = tag == DecidingWatch::kKeepalive;
  const int listenFd = keptAlive ? shared_.keepaliveFd : shared_.listenFd;
  // Only failures and refused connections go round again: an accepted one is served, and
  // the watch, re-armed first, wakes another thread for the next one meanwhile.
  for (int i = 0; i < kAcceptBurst; ++i) {
    // Until this thread has passed the listener's close, the server waits for it and the
    // listener stays open; once the server passed it while it waited, the listener may be
    // closed and its number reused.
    if (progress_.passed(ServePhase::ListenerClosed))
      return false;
    if (shared_.acceptStopped.load()) {
      shared_.watch.stopListening();
      return false;
    }
    base::Fd fd(::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      if (noteAcceptFailure(errno))
        continue;
      return false;
    }
    {
      std::lock_guard lock(shared_.mutex);
      shared_.acceptFailures = 0;
    }
    // Edge-triggered: connections still pending would otherwise wait for the next one to
    // arrive. Re-arming looks at the listener again and wakes a thread if one is pending.
    shared_.watch.rearm(tag);
    auto conn = shared_.connections.admit(std::move(fd), keptAlive);
    if (!conn) {
      refuseConnection();
      continue;
    }
    serveAccepted(std::move(*conn));
    return true;
  }
  shared_.watch.rearm(tag);
  return false;
}

bool DecidingLoop::noteAcceptFailure(int err) {
  // Nothing pending (another thread took it, or this one took them all).
  if (err == EAGAIN)
    return false;
  // Interrupted, or a connection that died in the queue: the next one may be there.
  if (err == EINTR || err == ECONNABORTED)
    return true;
  // Out of descriptors or memory for one: a load to wait out, not a broken listener that
  // a restart would mend (a restart would only drop every challenge issued).
  if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
    pauseAccepting(err);
    return false;
  }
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
    return false;
  }
  ++shared_.acceptFailures;
  return true;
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
  shared_.watch.pauseListening(Clock::now() + kAcceptPause);
  if (!takeLogTurn(shared_.nextDescriptorLogNs))
    return;
  const std::string text = errnoText(err);
  base::logError(fmt::format("accept: {}", text),
                 {{"error", base::Error(text)}, {"open_connections", shared_.connections.open()}});
}

int DecidingLoop::epollTimeoutMs() const {
  if (!shared_.watch.paused())
    return -1;
  const auto left = shared_.watch.resumeAt() - Clock::now();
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
    // than registering the socket and waiting for epoll to say so.
    const ssize_t n = ::recv(conn.fd(), buf + have, wire::kMaxFrameBuffer - have, 0);
    if (n < 0) {
      const int err = errno;
      if (err != EAGAIN)
        return conn.failRead(errnoText(err));
    }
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
    // The peer has just had its answer: its next frame is rarely there yet, and epoll says
    // at once when it is, so no read is spent looking for it.
    if (have == 0)
      break;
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
