#include "store/redis_connection.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>
#include <hiredis/hiredis.h>

namespace webgate::store {

namespace {

// Waits until the descriptor is ready for `events` or the deadline passes.
base::Status waitFor(int fd, short events, RedisConnection::Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - RedisConnection::Clock::now());
    if (left.count() <= 0)
      return base::fail("timed out");
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0)
      return {};
    if (n < 0 && errno != EINTR)
      return base::failErrno(errno);
  }
}

// hiredis writes with write(2), so a server that closed the connection raises SIGPIPE, whose
// default action ends the process. The signal is blocked in this thread for the write, and
// one that the write raised is taken before it is unblocked; the write then fails with
// EPIPE like any other broken connection.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    alreadyPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeBlock() {
    const int savedErrno = errno;
    if (!alreadyPending_) {
      const timespec none{};
      while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    errno = savedErrno;
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t previous_{};
  bool alreadyPending_ = false;
};

// hiredis keeps the text of the failure (for a system error, strerror of its errno at the
// time) in the context.
base::Error contextError(const redisContext* context) {
  return base::Error(context->errstr[0] != '\0' ? context->errstr : "connection failed");
}

RedisReply convert(const redisReply* reply) {
  RedisReply out;
  switch (reply->type) {
    case REDIS_REPLY_NIL:
      out.kind = RedisReply::Kind::Nil;
      break;
    case REDIS_REPLY_STRING:
      out.kind = RedisReply::Kind::String;
      out.text.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = RedisReply::Kind::Status;
      out.text.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = RedisReply::Kind::Error;
      out.text.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::Integer;
      out.integer = reply->integer;
      break;
    default:
      out.kind = RedisReply::Kind::Other;
  }
  return out;
}

// A command whose reply must be the status OK (AUTH, SELECT) or PONG (PING).
base::Status expectStatus(RedisConnection& connection, std::vector<std::string_view> args,
                          std::string_view want, RedisConnection::Clock::time_point deadline) {
  const auto reply = connection.command(args, deadline);
  if (!reply)
    return base::fail(reply.error().wrap(args.front()));
  if (reply->kind == RedisReply::Kind::Status && reply->text == want)
    return {};
  // The server's error text ("WRONGPASS invalid username-password pair ...") names no secret.
  return base::fail(
      fmt::format("{}: {}", args.front(),
                  reply->kind == RedisReply::Kind::Error ? reply->text : "unexpected reply"));
}

}  // namespace

void RedisConnection::Free::operator()(redisContext* context) const {
  redisFree(context);
}

RedisConnection::RedisConnection(redisContext* context) : context_(context) {}
RedisConnection::RedisConnection(RedisConnection&&) noexcept = default;
RedisConnection& RedisConnection::operator=(RedisConnection&&) noexcept = default;
RedisConnection::~RedisConnection() = default;

base::Result<RedisConnection> RedisConnection::open(const StoreUrl& url,
                                                    Clock::time_point deadline) {
  errno = 0;
  redisContext* raw = url.kind == StoreUrl::Kind::Unix
                          ? redisConnectUnixNonBlock(url.path.c_str())
                          : redisConnectNonBlock(url.host.c_str(), url.port);
  if (raw == nullptr)
    return base::fail("out of memory");
  RedisConnection connection(raw);
  if (raw->err != 0)
    return base::fail(contextError(raw).wrap("connect"));
  // A connection in progress is complete once the socket is writable; its outcome is then
  // in SO_ERROR.
  if (auto ready = waitFor(raw->fd, POLLOUT, deadline); !ready)
    return base::fail(ready.error().wrap("connect"));
  int soError = 0;
  socklen_t len = sizeof soError;
  if (::getsockopt(raw->fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0)
    return base::fail(base::Error::fromErrno(errno).wrap("connect"));
  if (soError != 0)
    return base::fail(base::Error::fromErrno(soError).wrap("connect"));

  if (url.hasPassword) {
    std::vector<std::string_view> auth{"AUTH"};
    if (!url.user.empty())
      auth.push_back(url.user);
    auth.push_back(url.password);
    if (auto done = expectStatus(connection, auth, "OK", deadline); !done)
      return base::fail(done.error());
  }
  const std::string db = std::to_string(url.db);
  if (url.db != 0) {
    if (auto done = expectStatus(connection, {"SELECT", db}, "OK", deadline); !done)
      return base::fail(done.error());
  }
  if (auto done = expectStatus(connection, {"PING"}, "PONG", deadline); !done)
    return base::fail(done.error());
  return connection;
}

base::Result<RedisReply> RedisConnection::command(std::span<const std::string_view> args,
                                                  Clock::time_point deadline) {
  redisContext* c = context_.get();
  if (c->err != 0)
    return base::fail(contextError(c));
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const std::string_view arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  if (redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lengths.data()) !=
      REDIS_OK) {
    return base::fail(contextError(c));
  }
  for (int done = 0; !done;) {
    errno = 0;
    int written = REDIS_OK;
    {
      const SigpipeBlock block;
      written = redisBufferWrite(c, &done);
    }
    if (written != REDIS_OK)
      return base::fail(contextError(c).wrap("write"));
    if (!done) {
      if (auto ready = waitFor(c->fd, POLLOUT, deadline); !ready)
        return base::fail(ready.error().wrap("write"));
    }
  }
  for (;;) {
    void* raw = nullptr;
    if (redisGetReplyFromReader(c, &raw) != REDIS_OK)
      return base::fail(contextError(c).wrap("read"));
    if (raw != nullptr) {
      const std::unique_ptr<redisReply, decltype(&freeReplyObject)> reply(
          static_cast<redisReply*>(raw), &freeReplyObject);
      return convert(reply.get());
    }
    if (auto ready = waitFor(c->fd, POLLIN, deadline); !ready)
      return base::fail(ready.error().wrap("read"));
    errno = 0;
    if (redisBufferRead(c) != REDIS_OK)
      return base::fail(contextError(c).wrap("read"));
  }
}

}  // namespace webgate::store
