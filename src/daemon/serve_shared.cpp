#include "daemon/serve_shared.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "wire/frame.h"

namespace webgate::daemon {

Connection::Clock::time_point ServeShared::newDeadline() const {
  return requestTimeout.count() > 0 ? Connection::Clock::now() + requestTimeout
                                    : Connection::Clock::time_point::max();
}

void ServeShared::pushJob(Connection conn) {
  {
    std::lock_guard lock(jobsMutex_);
    jobs_.push_back(std::move(conn));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(jobsFd.get(), &one, sizeof one);
}

std::optional<Connection> ServeShared::takeJob() {
  std::uint64_t one;
  if (::read(jobsFd.get(), &one, sizeof one) != sizeof one)
    return std::nullopt;  // another thread took it
  std::lock_guard lock(jobsMutex_);
  if (jobs_.empty())
    return std::nullopt;
  std::optional<Connection> job(std::move(jobs_.front()));
  jobs_.pop_front();
  return job;
}

void ServeShared::dropJobs() {
  std::deque<Connection> jobs;
  {
    std::lock_guard lock(jobsMutex_);
    jobs.swap(jobs_);
  }
  // Closed here, outside the lock, by the daemon itself: nothing is logged.
}

std::optional<std::string_view> findFrame(Connection& conn, std::string_view data, bool atEof) {
  const auto scan = wire::ScanMsg(data, atEof);
  if (scan.token)
    return scan.token;
  if (atEof) {
    conn.close();
  } else if (data.size() >= wire::kMaxFrameBuffer) {
    conn.failRead(wire::kErrTokenTooLong);
  }
  return std::nullopt;
}

base::Status ServeThread::open() {
  epoll_ = base::Fd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_)
    return base::fail(base::Error::fromErrno(errno).wrap("epoll_create1"));
  wakeFd_ = base::Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wakeFd_)
    return base::fail(base::Error::fromErrno(errno).wrap("eventfd"));
  epoll_event wake{.events = EPOLLIN, .data = {.ptr = &wakeFd_}};
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wakeFd_.get(), &wake) != 0)
    return base::fail(base::Error::fromErrno(errno).wrap("epoll_ctl"));
  return {};
}

void ServeThread::drainWake() {
  std::uint64_t count;
  [[maybe_unused]] auto got = ::read(wakeFd_.get(), &count, sizeof count);
}

void ServeThread::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wakeFd_.get(), &one, sizeof one);
}

void ServeThread::join() {
  if (thread_.joinable())
    thread_.join();
}

std::optional<ServePhase> ServeThread::newPhase() const {
  const ServePhase target = shared_.phase.load();
  if (target == passed_)
    return std::nullopt;
  return target;
}

void ServeThread::pass(ServePhase phase) {
  {
    std::lock_guard lock(shared_.mutex);
    for (int p = static_cast<int>(passed_) + 1; p <= static_cast<int>(phase); ++p)
      ++shared_.reached[static_cast<std::size_t>(p)];
  }
  shared_.changed.notify_all();
  passed_ = phase;
}

}  // namespace webgate::daemon
