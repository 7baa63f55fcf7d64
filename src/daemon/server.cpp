#include "daemon/server.h"

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/logger.h"
#include "daemon/decision_pool.h"
#include "daemon/peer_process.h"

namespace webgate::daemon {

namespace {

using asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;

// An unbroken run of accept failures this long, or lasting past this window, restarts the
// daemon instead of spinning.
constexpr int kMaxAcceptFailures = 12;
constexpr auto kAcceptFailureWindow = std::chrono::seconds(5);

const std::error_code kTimedOut = std::make_error_code(std::errc::timed_out);

// The frame reader's first buffer; it doubles up to the frame limit when a frame needs it.
constexpr std::size_t kInitialBuffer = 4096;

std::string errorText(const std::error_code& ec) {
  if (ec == kTimedOut)
    return "i/o timeout";
  return base::Error::fromCode(ec).text();
}

base::Result<gid_t> lookupGroup(const std::string& name) {
  std::vector<char> buf(16384);
  group grp{};
  group* found = nullptr;
  const int rc = ::getgrnam_r(name.c_str(), &grp, buf.data(), buf.size(), &found);
  if (rc != 0)
    return base::fail(base::Error::fromErrno(rc).wrap("user: lookup groupname " + name));
  if (found == nullptr)
    return base::fail("user: unknown group " + name);
  return found->gr_gid;
}

base::Status chownPath(const std::string& path, uid_t uid, gid_t gid) {
  if (::chown(path.c_str(), uid, gid) != 0) {
    return base::fail(base::Error::fromErrno(errno).wrap("chown " + path));
  }
  return {};
}

// Creates `dir` and its missing parents with mode 0770, each given to uid:gid.
base::Status makeSocketDir(const std::filesystem::path& dir, uid_t uid, gid_t gid) {
  if (dir.empty() || std::filesystem::exists(dir))
    return {};
  if (auto parent = makeSocketDir(dir.parent_path(), uid, gid); !parent)
    return parent;
  if (::mkdir(dir.c_str(), 0770) != 0 && errno != EEXIST) {
    return base::fail(base::Error::fromErrno(errno).wrap("mkdir " + dir.string()));
  }
  // mkdir's mode passes through the umask; the directory must be exactly 0770.
  ::chmod(dir.c_str(), 0770);
  return chownPath(dir.string(), uid, gid);
}

}  // namespace

bool shouldLogError(const std::error_code& ec) {
  if (!ec)
    return false;
  if (ec == asio::error::eof)
    return false;
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
    return false;
  return true;
}

class Connection;

struct Server::Impl {
  Impl(RequestHandler& h, DecisionPool& d, std::chrono::milliseconds t)
      : handler(h), decisions(d), requestTimeout(t), acceptor(io) {}

  void acceptNext();
  void onAccept(const std::error_code& ec, stream_protocol::socket socket);
  void connectionEnded(const std::shared_ptr<Connection>& conn);

  RequestHandler& handler;
  DecisionPool& decisions;
  const std::chrono::milliseconds requestTimeout;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      asio::make_work_guard(io)};
  stream_protocol::acceptor acceptor;
  std::jthread ioThread;

  // The accept loop's unbroken failure run.
  int acceptFailures = 0;
  Clock::time_point failureWindowEnd;

  std::mutex stateMutex;  // guards acceptRunning, connList and connTasks
  std::condition_variable stateChanged;
  bool acceptRunning = false;
  std::set<std::shared_ptr<Connection>> connList;
  std::size_t connTasks = 0;
};

// One accepted connection: read one frame, hand it to the decision pool, write the answer.
//
//   reading --frame--> deciding --answer--> writing --> ended
//      \--eof/error/timeout/closed-----------------------^
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& server, stream_protocol::socket socket)
      : server_(server), socket_(std::move(socket)), deadline_(server.io) {}

  void start() {
    fd_ = socket_.native_handle();
    armDeadline();
    // No buffer until the peer has sent something: an idle connection costs only its
    // socket, which matters when thousands are held open at once.
    socket_.async_wait(stream_protocol::socket::wait_read,
                       [self = shared_from_this()](const std::error_code& ec) {
                         if (ec)
                           return self->onRead(ec, 0);
                         self->buffer_.resize(kInitialBuffer);
                         self->readMore();
                       });
  }

  // Called by Stop on the I/O thread: ends whatever the connection is waiting for.
  void closeByServer() {
    closedByServer_ = true;
    closeSocket();
  }

  // Closes the socket if open; returns close()'s failure.
  std::error_code closeSocket() {
    deadline_.cancel();
    std::error_code ec;
    if (socket_.is_open())
      socket_.close(ec);
    return ec;
  }

 private:
  void armDeadline() {
    if (server_.requestTimeout.count() <= 0)
      return;
    timedOut_ = false;
    deadline_.expires_after(server_.requestTimeout);
    deadline_.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (ec)
        return;  // renewed or cancelled
      self->timedOut_ = true;
      std::error_code ignored;
      self->socket_.cancel(ignored);
    });
  }

  void readMore() {
    if (filled_ == buffer_.size()) {
      if (buffer_.size() >= wire::kMaxFrameBuffer) {
        logReadError("bufio.Scanner: token too long");
        return end();
      }
      buffer_.resize(std::min(buffer_.size() * 2, wire::kMaxFrameBuffer));
    }
    socket_.async_read_some(asio::buffer(buffer_.data() + filled_, buffer_.size() - filled_),
                            [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
                              self->onRead(ec, n);
                            });
  }

  void onRead(std::error_code ec, std::size_t n) {
    filled_ += n;
    const bool atEof = ec == asio::error::eof;
    if (ec && !atEof) {
      if (timedOut_ && ec == asio::error::operation_aborted)
        ec = kTimedOut;
      if (shouldLogError(ec) && !closedByServer_)
        logReadError(errorText(ec));
      return end();
    }
    const auto scan = wire::ScanMsg(std::string_view(buffer_.data(), filled_), atEof);
    if (scan.token)
      return decide(std::string(*scan.token));
    if (atEof)
      return end();
    readMore();
  }

  void logReadError(const std::string& text) {
    base::logError(fmt::format("read: {}", text), {{"error", base::Error(text)}});
  }

  // Runs the request on the decision pool; the answer comes back to the I/O thread.
  void decide(std::string body) {
    server_.decisions.post([self = shared_from_this(), body = std::move(body)] {
      auto frame = self->decodeAndDecide(body);
      asio::post(self->server_.io, [self, frame = std::move(frame)]() mutable {
        if (!frame)
          return self->end();
        self->write(std::move(*frame));
      });
    });
  }

  // On a decision thread. Returns the answer's frame, or nothing when the request did not
  // decode (logged here).
  std::optional<std::string> decodeAndDecide(const std::string& body) {
    requestId_ = server_.handler.RequestId();
    if (base::Logger::instance().enabled(base::Level::Debug)) {
      gatherPeerFacts();
      base::logDebug(fmt::format("--[svc:{}]->> {}", requestId_, body),
                     {{"process_name", processName_}});
    }
    wire::Request request;
    if (auto decoded = request.Unmarshal(body); !decoded) {
      gatherPeerFacts();
      base::logError(fmt::format("parse request: {}", decoded.error().text()),
                     {{"error", decoded.error()},
                      {"data", body},
                      {"len", body.size()},
                      {"process_name", processName_},
                      {"process_path", processPath_}});
      return std::nullopt;
    }
    std::string frame = server_.handler.ProcessClientRequest(request);
    base::logDebug(fmt::format("<-[svc:{}]--- {}", requestId_, frame.size()),
                   {{"process_name", processName_}});
    return frame;
  }

  // The peer's process facts, for the log only. Gathered when a line needs them: the
  // lookups cost several system calls and most requests log nothing.
  void gatherPeerFacts() {
    if (factsGathered_)
      return;
    factsGathered_ = true;
    auto process = ConnProcess(fd_);
    if (!process) {
      processName_ = process.error().text();
      processPath_ = "ConnProcessError: " + process.error().text();
      return;
    }
    peer_ = *process;
    auto name = processName(*process);
    processName_ = name ? *name : "ProcessNameError: " + name.error().text();
    auto path = processPath(*process);
    processPath_ = path ? *path : "ProcessPathError: " + path.error().text();
  }

  void write(std::string frame) {
    if (closedByServer_)
      return end();
    armDeadline();
    frame_ = std::move(frame);
    asio::async_write(socket_, asio::buffer(frame_),
                      [self = shared_from_this()](std::error_code ec, std::size_t) {
                        if (ec && !self->closedByServer_) {
                          if (self->timedOut_ && ec == asio::error::operation_aborted)
                            ec = kTimedOut;
                          self->logWriteError(ec);
                        }
                        self->end();
                      });
  }

  void logWriteError(const std::error_code& ec) {
    gatherPeerFacts();
    const bool exists = peer_ && processRunning(*peer_);
    const std::string text = errorText(ec);
    base::logError(fmt::format("connection serve: {}", text), {{"error", base::Error(text)},
                                                               {"process_name", processName_},
                                                               {"process_path", processPath_},
                                                               {"process_exist", exists}});
  }

  void end() { server_.connectionEnded(shared_from_this()); }

  Server::Impl& server_;
  stream_protocol::socket socket_;
  asio::steady_timer deadline_;
  std::string buffer_;
  std::size_t filled_ = 0;
  std::string frame_;
  bool timedOut_ = false;
  bool closedByServer_ = false;
  std::uint32_t requestId_ = 0;
  int fd_ = -1;  // for the peer's credentials; asked only when a line shows them
  bool factsGathered_ = false;
  std::optional<PeerProcess> peer_;
  std::string processName_;
  std::string processPath_;
};

void Server::Impl::acceptNext() {
  acceptor.async_accept([this](const std::error_code& ec, stream_protocol::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void Server::Impl::onAccept(const std::error_code& ec, stream_protocol::socket socket) {
  if (ec) {
    if (!acceptor.is_open() || !shouldLogError(ec)) {
      std::lock_guard lock(stateMutex);
      acceptRunning = false;
      stateChanged.notify_all();
      return;
    }
    const std::string text = errorText(ec);
    base::logError(fmt::format("accept: {}", text), {{"error", base::Error(text)}});
    const auto now = Clock::now();
    if (acceptFailures == 0) {
      failureWindowEnd = now + kAcceptFailureWindow;
    } else if (acceptFailures >= kMaxAcceptFailures - 1 || now > failureWindowEnd) {
      // The entry treats SIGHUP as a full restart, which rebuilds the listener.
      ::kill(::getpid(), SIGHUP);
      std::lock_guard lock(stateMutex);
      acceptRunning = false;
      stateChanged.notify_all();
      return;
    }
    ++acceptFailures;
    return acceptNext();
  }
  acceptFailures = 0;
  auto conn = std::make_shared<Connection>(*this, std::move(socket));
  {
    std::lock_guard lock(stateMutex);
    connList.insert(conn);
    ++connTasks;
  }
  conn->start();
  acceptNext();
}

void Server::Impl::connectionEnded(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(stateMutex);
  if (connList.erase(conn) > 0) {
    if (auto ec = conn->closeSocket()) {
      const std::string text = errorText(ec);
      base::logError(fmt::format("connection close: {}", text), {{"error", base::Error(text)}});
    }
  }
  --connTasks;
  stateChanged.notify_all();
}

Server::Server(RequestHandler& handler, DecisionPool& decisions,
               std::chrono::milliseconds requestTimeout)
    : impl_(std::make_unique<Impl>(handler, decisions, requestTimeout)) {}

Server::~Server() {
  closeListeners();
  closeConnections();
  waitConnections();
}

base::Status Server::Serve(const std::string& path, const std::string& groupName) {
  const uid_t uid = ::getuid();
  auto gid = lookupGroup(groupName);
  if (!gid)
    return base::fail(gid.error());

  ::unlink(path.c_str());
  if (auto made = makeSocketDir(std::filesystem::path(path).parent_path(), uid, *gid); !made) {
    return made;
  }

  std::error_code ec;
  auto& acceptor = impl_->acceptor;
  acceptor.open(stream_protocol(), ec);
  if (!ec) {
    // Nobody but the owner may connect before the socket has its group.
    const mode_t oldMask = ::umask(0177);
    acceptor.bind(stream_protocol::endpoint(path), ec);
    ::umask(oldMask);
  }
  if (!ec)
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::error_code ignored;
    acceptor.close(ignored);
    return base::fail(base::Error::fromCode(ec).wrap("listen unix " + path));
  }
  if (auto owned = chownPath(path, uid, *gid); !owned) {
    std::error_code ignored;
    acceptor.close(ignored);
    return owned;
  }
  ::chmod(path.c_str(), 0660);

  {
    std::lock_guard lock(impl_->stateMutex);
    impl_->acceptRunning = true;
  }
  impl_->acceptNext();
  impl_->ioThread = std::jthread([impl = impl_.get()] { impl->io.run(); });
  return {};
}

void Server::closeListeners() {
  if (!impl_->ioThread.joinable())
    return;
  asio::post(impl_->io, [impl = impl_.get()] {
    std::error_code ignored;
    impl->acceptor.close(ignored);
  });
  std::unique_lock lock(impl_->stateMutex);
  impl_->stateChanged.wait(lock, [&] { return !impl_->acceptRunning; });
}

void Server::closeConnections() {
  if (!impl_->ioThread.joinable())
    return;
  std::promise<void> done;
  asio::post(impl_->io, [impl = impl_.get(), &done] {
    std::set<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(impl->stateMutex);
      open.swap(impl->connList);
    }
    for (const auto& conn : open)
      conn->closeByServer();
    done.set_value();
  });
  done.get_future().wait();
}

void Server::waitConnections() {
  if (!impl_->ioThread.joinable())
    return;
  {
    std::unique_lock lock(impl_->stateMutex);
    impl_->stateChanged.wait(lock, [&] { return impl_->connTasks == 0; });
  }
  impl_->work.reset();
  impl_->io.stop();
  impl_->ioThread = std::jthread();
}

}  // namespace webgate::daemon
