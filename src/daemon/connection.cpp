#include "daemon/connection.h"

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/logger.h"

namespace webgate::daemon {

std::optional<Connection> ConnectionCount::admit(base::Fd fd, bool keptAlive) {
  if (open_.fetch_add(1, std::memory_order_relaxed) < cap_)
    return Connection(std::move(fd), *this, keptAlive);
  open_.fetch_sub(1, std::memory_order_relaxed);
  return std::nullopt;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
    state_ = other.state_;
    keptAlive_ = other.keptAlive_;
    idleWatch_ = other.idleWatch_;
    readEmpty_ = other.readEmpty_;
    count_ = other.count_;
    buffer = std::move(other.buffer);
    readAhead = std::move(other.readAhead);
    sent = other.sent;
    deadline = other.deadline;
    nextFrameMisses_ = other.nextFrameMisses_;
    nextFrameSkips_ = other.nextFrameSkips_;
  }
  return *this;
}

void Connection::startWriting(std::string answer, std::size_t alreadySent) {
  state_ = State::Writing;
  buffer = std::move(answer);
  sent = alreadySent;
}

void Connection::readNext() {
  buffer = std::move(readAhead);
  readAhead.clear();
  sent = 0;
  state_ = buffer.empty() ? State::Idle : State::Reading;
}

bool Connection::readNextFrameAtOnce() {
  if (asksAtOnce() || ++nextFrameSkips_ == kSlowPeerProbe) {
    nextFrameSkips_ = 0;
    return true;
  }
  return false;
}

void Connection::noteNextFrameRead(bool found) {
  if (found)
    nextFrameMisses_ = 0;
  else if (nextFrameMisses_ < kMissesOfASlowPeer)
    ++nextFrameMisses_;
}

int Connection::release() {
  if (!fd_)
    return 0;
  // Off the count before the close: a peer that has seen its connection end may connect
  // again at once, and must find the room it left.
  count_->open_.fetch_sub(1, std::memory_order_relaxed);
  return fd_.reset() == 0 ? 0 : errno;
}

void Connection::close() {
  if (const int err = release(); err != 0) {
    const std::string text = errnoText(err);
    base::logError(fmt::format("connection close: {}", text), {{"error", base::Error(text)}});
  }
}

void Connection::failRead(std::string_view text) {
  base::logError(fmt::format("read: {}", text), {{"error", base::Error(std::string(text))}});
  close();
}

void Connection::failRead(int err, std::size_t held) {
  if (err == ECONNRESET && keptAlive_ && held == 0)
    return close();
  failRead(errnoText(err));
}

void Connection::failWrite(PeerFacts& facts, std::string_view text) {
  facts.gather(fd());
  const bool exists = facts.peer && processRunning(*facts.peer);
  base::logError(fmt::format("connection serve: {}", text),
                 {{"error", base::Error(std::string(text))},
                  {"process_name", facts.name},
                  {"process_path", facts.path},
                  {"process_exist", exists}});
  close();
}

void PeerFacts::gather(int fd) {
  if (gathered)
    return;
  gathered = true;
  auto process = ConnProcess(fd);
  if (!process) {
    name = process.error().text();
    path = "ConnProcessError: " + process.error().text();
    return;
  }
  peer = *process;
  auto comm = processName(*process);
  name = comm ? *comm : "ProcessNameError: " + comm.error().text();
  auto exe = processPath(*process);
  path = exe ? *exe : "ProcessPathError: " + exe.error().text();
}

std::string errnoText(int err) {
  if (err == ETIMEDOUT)
    return "i/o timeout";
  return base::Error::fromErrno(err).text();
}

}  // namespace webgate::daemon
