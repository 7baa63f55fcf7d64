#include "daemon/waiting_room.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "base/logger.h"
#include "wire/frame.h"

namespace webgate::daemon {

namespace {

constexpr int kMaxEvents = 256;

}  // namespace

WaitingRoom::WaitingRoom(ServeShared& shared)
    : shared_(shared), thread_(shared), scratch_(std::make_unique<char[]>(wire::kMaxFrameBuffer)) {
  shared_.idle.setKeeperWake([this] { wake(); });
}

WaitingRoom::~WaitingRoom() {
  join();
}

void WaitingRoom::start() {
  thread_.start([this] { run(); });
}

void WaitingRoom::hand(Connection conn) {
  {
    std::lock_guard lock(handedMutex_);
    handed_.push_back(std::move(conn));
  }
  wake();
}

void WaitingRoom::run() {
  epoll_event events[kMaxEvents];
  while (!thread_.ended()) {
    const int n = ::epoll_wait(thread_.epoll(), events, kMaxEvents, epollTimeoutMs());
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (thread_.isWake(tag)) {
        thread_.drainWake();
        takeHandedOver();
        continue;
      }
      // An entry leaves the list only through its own event or after the round, so no
      // later event of this round names a freed one.
      auto& entry = *static_cast<Entry*>(tag);
      if (entry.conn.state() == Connection::State::Writing)
        onWritable(entry);
      else
        onReadable(entry);
    }
    // A phase change may arrive at any time: looking once per round is enough, since the
    // server wakes the thread after every change.
    applyPhase();
    expireDeadlines();
    expireIdle();
  }
}

void WaitingRoom::applyPhase() {
  const auto target = thread_.newPhase();
  if (!target)
    return;
  // A stop or reload ends the kept-alive connections between frames, quietly: their peers
  // open fresh ones, to this cycle's successor.
  if (*target >= ServePhase::ListenerClosed)
    shared_.idle.close();
  if (*target >= ServePhase::ConnectionsClosed) {
    // Closed by the daemon itself: nothing is logged.
    takeHandedOver();
    waiting_.clear();
    shared_.dropJobs();
  }
  thread_.pass(*target);
}

void WaitingRoom::takeHandedOver() {
  std::vector<Connection> handed;
  {
    std::lock_guard lock(handedMutex_);
    handed.swap(handed_);
  }
  // Once the daemon closes the connections, those handed over end here, unlogged.
  if (shared_.phase.load() >= ServePhase::ConnectionsClosed)
    return;
  for (auto& conn : handed)
    enter(std::move(conn));
}

void WaitingRoom::enter(Connection conn) {
  // Deadlines arrive nearly in order (several threads hand connections over): the entry
  // goes in from the back, where it nearly always belongs.
  auto at = waiting_.end();
  while (at != waiting_.begin() && std::prev(at)->conn.deadline > conn.deadline)
    --at;
  auto it = waiting_.emplace(at, Entry{.conn = std::move(conn), .self = {}, .lastRead = false});
  it->self = it;
  const bool writing = it->conn.state() == Connection::State::Writing;
  epoll_event ev{.events = writing ? EPOLLOUT : EPOLLIN, .data = {.ptr = &*it}};
  if (::epoll_ctl(thread_.epoll(), EPOLL_CTL_ADD, it->conn.fd(), &ev) != 0) {
    const std::string text = errnoText(errno);
    base::logError(fmt::format("epoll: {}", text), {{"error", base::Error(text)}});
    it->conn.close();
    forget(*it);
  }
}

void WaitingRoom::renewDeadline(Entry& entry) {
  entry.conn.deadline = shared_.newDeadline();
  entry.lastRead = false;
  waiting_.splice(waiting_.end(), waiting_, entry.self);
}

void WaitingRoom::onReadable(Entry& entry) {
  Connection& conn = entry.conn;
  const std::size_t room = wire::kMaxFrameBuffer - conn.buffer.size();
  const ssize_t n = ::recv(conn.fd(), scratch_.get(), room, 0);
  if (n < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EINTR)
      return;
    conn.failRead(err, conn.buffer.size());
    return forget(entry);
  }
  conn.buffer.append(scratch_.get(), static_cast<std::size_t>(n));
  const auto body = findFrame(conn, conn.buffer, /*atEof=*/n == 0);
  if (!body) {
    // Ended (closing took it off epoll), or more to come.
    if (conn.ended())
      forget(entry);
    return;
  }
  queueJob(entry);
}

void WaitingRoom::queueJob(Entry& entry) {
  // The job carries the buffer as read: a deciding thread finds the frame again at its
  // start (its length is the first two bytes) and keeps what follows it for a kept-alive
  // connection's next frame.
  ::epoll_ctl(thread_.epoll(), EPOLL_CTL_DEL, entry.conn.fd(), nullptr);
  Connection job = std::move(entry.conn);
  forget(entry);
  if (shared_.phase.load() >= ServePhase::ConnectionsClosed)
    return job.close();
  shared_.pushJob(std::move(job));
}

void WaitingRoom::readNext(Entry& entry) {
  Connection& conn = entry.conn;
  // Past the listener's close a stop or reload is under way: a connection between frames
  // ends now rather than holding the drain up.
  if (shared_.phase.load() >= ServePhase::ListenerClosed) {
    conn.close();
    return forget(entry);
  }
  conn.readNext();
  if (conn.state() == Connection::State::Idle) {
    // The deciding threads watch it for its next frame from here.
    ::epoll_ctl(thread_.epoll(), EPOLL_CTL_DEL, conn.fd(), nullptr);
    Connection idle = std::move(conn);
    forget(entry);
    return shared_.idle.park(std::move(idle));
  }
  if (wire::ScanMsg(conn.buffer, /*atEOF=*/false).token)
    return queueJob(entry);
  epoll_event ev{.events = EPOLLIN, .data = {.ptr = &entry}};
  if (::epoll_ctl(thread_.epoll(), EPOLL_CTL_MOD, conn.fd(), &ev) != 0) {
    const std::string text = errnoText(errno);
    base::logError(fmt::format("epoll: {}", text), {{"error", base::Error(text)}});
    conn.close();
    return forget(entry);
  }
  renewDeadline(entry);
}

void WaitingRoom::onWritable(Entry& entry) {
  Connection& conn = entry.conn;
  const ssize_t n = ::send(conn.fd(), conn.buffer.data() + conn.sent,
                           conn.buffer.size() - conn.sent, MSG_NOSIGNAL);
  if (n < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EINTR)
      return;
    PeerFacts facts;
    conn.failWrite(facts, errnoText(err));
    return forget(entry);
  }
  conn.sent += static_cast<std::size_t>(n);
  if (conn.sent < conn.buffer.size())
    return;
  if (conn.keptAlive())
    return readNext(entry);
  conn.close();
  forget(entry);
}

void WaitingRoom::expireDeadlines() {
  if (waiting_.empty() || shared_.requestTimeout.count() <= 0)
    return;
  const auto now = Clock::now();
  while (!waiting_.empty() && waiting_.front().conn.deadline <= now) {
    Entry& entry = waiting_.front();
    Connection& conn = entry.conn;
    const bool writing = conn.state() == Connection::State::Writing;
    if (!writing && !entry.lastRead) {
      // Its last bytes may be waiting unread behind this round's events (a busy thread
      // sees at most kMaxEvents at a time): one more read, so that a frame complete by its
      // deadline is answered. The connection then leaves the list or comes round again.
      entry.lastRead = true;
      onReadable(entry);
      continue;
    }
    if (writing) {
      PeerFacts facts;
      conn.failWrite(facts, errnoText(ETIMEDOUT));
    } else {
      conn.failRead(errnoText(ETIMEDOUT));
    }
    forget(entry);
  }
}

void WaitingRoom::expireIdle() {
  if (shared_.keepaliveFd < 0 || shared_.keepaliveIdle.count() <= 0)
    return;
  for (auto& conn : shared_.idle.takeExpired(Clock::now()))
    lastLook(std::move(conn));
}

void WaitingRoom::lastLook(Connection conn) {
  // A frame may have started as the deadline passed, behind this round's events.
  const ssize_t n = ::recv(conn.fd(), scratch_.get(), wire::kMaxFrameBuffer, 0);
  if (n < 0 && errno != EAGAIN && errno != EINTR)
    return conn.failRead(errno, 0);
  if (n <= 0)
    return conn.close();  // idling out is the normal end of a kept-alive connection: unlogged
  conn.startReading();
  conn.buffer.assign(scratch_.get(), static_cast<std::size_t>(n));
  conn.deadline = shared_.newDeadline();
  if (!findFrame(conn, conn.buffer, /*atEof=*/false)) {
    if (!conn.ended())
      enter(std::move(conn));
    return;
  }
  if (shared_.phase.load() >= ServePhase::ConnectionsClosed)
    return conn.close();
  shared_.pushJob(std::move(conn));
}

int WaitingRoom::epollTimeoutMs() {
  auto next = Clock::time_point::max();
  if (!waiting_.empty() && shared_.requestTimeout.count() > 0)
    next = waiting_.front().conn.deadline;
  if (shared_.keepaliveFd >= 0)
    next = std::min(next, shared_.idle.nextDeadline(next));
  if (next == Clock::time_point::max())
    return -1;
  const auto left = next - Clock::now();
  if (left <= Clock::duration::zero())
    return 0;
  // Rounded up, so a wake-up is never a little early and wasted.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace webgate::daemon
