// The serving loop on a real Unix socket, with a stand-in for the decision code: every way a
// client can behave ends in the right answer or the right close and log line, the count of
// open connections comes back to zero, and no descriptor is lost or closed twice. No root.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../support/log_capture.h"
#include "base/fd.h"
#include "daemon/connection.h"
#include "daemon/listener.h"
#include "daemon/server.h"
#include "wire/frame.h"
#include "wire/message.h"

namespace webgate::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kRequestTimeout = 300ms;
// Larger than a Unix socket's send buffer: the answer has to wait for room.
constexpr std::size_t kBigAnswer = 1 << 20;

int openDescriptors() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (const dirent* entry = ::readdir(dir))
    count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count - 1;  // the directory's own
}

// The log's text once it holds `line`, or after `limit`: a line may follow the close that
// the client saw.
std::string awaitLine(const testing_support::LogCapture& log, const std::string& line,
                      std::chrono::milliseconds limit = 2s) {
  const auto end = Clock::now() + limit;
  std::string text = log.text();
  while (text.find(line) == std::string::npos && Clock::now() < end) {
    std::this_thread::sleep_for(5ms);
    text = log.text();
  }
  return text;
}

struct Received {
  std::string bytes;
  bool closed = false;
};

// Reads until `size` bytes have come, the peer closed, or `limit` passed.
Received readBytes(int fd, std::size_t size, std::chrono::milliseconds limit = 3s) {
  Received got;
  const auto end = Clock::now() + limit;
  char buf[65536];
  while (got.bytes.size() < size && Clock::now() < end) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 10) <= 0)
      continue;
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, size - got.bytes.size()), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      got.closed = true;
      break;
    }
    if (n > 0)
      got.bytes.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

Received readUntilClosed(int fd, std::chrono::milliseconds limit = 3s) {
  return readBytes(fd, SIZE_MAX, limit);
}

// Whether the other end of `fd` has closed: EOF once whatever is still queued is read.
bool peerClosed(int fd, std::chrono::milliseconds limit = 2s) {
  return readUntilClosed(fd, limit).closed;
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << std::strerror(errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string frameFor(const std::string& ip) {
  wire::Request request;
  request.Ip = ip;
  request.Url = "/index.html";
  return wire::frameMessage(request.Marshal());
}

// Writes the frame for `ip` on `client` and reads until the server closes it. The server may
// close a refused connection before the frame is out, so a failed send is no failure here:
// what was read says what happened.
Received askOnce(const base::Fd& client, const std::string& ip,
                 std::chrono::milliseconds limit = 3s) {
  const std::string frame = frameFor(ip);
  [[maybe_unused]] auto sent = ::send(client.get(), frame.data(), frame.size(), MSG_NOSIGNAL);
  return readUntilClosed(client.get(), limit);
}

// Answers "answer for <ip>"; a huge answer for "big"; no frame at all for "unframed"; holds
// the deciding thread for "hold" until released.
class Handler : public RequestHandler {
 public:
  static std::string answerFor(const std::string& ip) {
    if (ip == "unframed")
      return "";
    return ip == "big" ? std::string(kBigAnswer, 'b') : "answer for " + ip;
  }

  std::uint32_t RequestId() override { return ++ids_; }
  std::string ProcessClientRequest(const wire::RequestView& request) override {
    std::unique_lock lock(mutex_);
    ++decided_;
    if (request.Ip == "hold") {
      ++holding_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    return answerFor(std::string(request.Ip));
  }

  bool waitHolding(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 2s, [&] { return holding_ >= count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int decided() {
    std::lock_guard lock(mutex_);
    return decided_;
  }

 private:
  std::atomic<std::uint32_t> ids_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  int decided_ = 0;
  int holding_ = 0;
  bool released_ = false;
};

class ServeTest : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/webgated-serve-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr) << std::strerror(errno);
    dir_ = dir;
    path_ = dir_ + "/webgated.sock";
    keepPath_ = dir_ + "/webgated-keep.sock";
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // `keepaliveIdle`: also serves the keep-alive socket at keepPath_, with that idle limit.
  void serve(int threads, int maxConnections,
             std::optional<std::chrono::milliseconds> keepaliveIdle = std::nullopt) {
    auto listener = listenUnix(path_, ::getgid());
    ASSERT_TRUE(listener) << listener.error().text();
    std::optional<UnixListener> keepalive;
    if (keepaliveIdle) {
      auto kept = listenUnix(keepPath_, ::getgid());
      ASSERT_TRUE(kept) << kept.error().text();
      keepalive = std::move(*kept);
    }
    server_ = std::make_unique<Server>(handler_, threads, kRequestTimeout, maxConnections,
                                       keepaliveIdle.value_or(1s));
    auto served = server_->Serve(std::move(*listener), std::move(keepalive));
    ASSERT_TRUE(served) << served.error().text();
  }

  base::Fd connectClient() { return connectTo(path_); }
  base::Fd connectKeptAlive() { return connectTo(keepPath_); }

  base::Fd connectTo(const std::string& path) {
    base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
        << std::strerror(errno);
    return fd;
  }

  // Waits until the server counts `open` connections; returns the last count seen.
  int awaitOpen(int open, std::chrono::milliseconds limit = 2s) {
    const auto end = Clock::now() + limit;
    while (server_->openConnections() != open && Clock::now() < end)
      std::this_thread::sleep_for(5ms);
    return server_->openConnections();
  }

  Handler handler_;
  std::string dir_;
  std::string path_;
  std::string keepPath_;
  std::unique_ptr<Server> server_;
};

// What a client does, and how the server must answer it.
struct ClientCase {
  const char* name;
  std::function<void(int fd)> play;
  std::optional<std::string> answer;  // nothing: closed unanswered
  const char* logged;                 // a line the server must log; empty: no error line
};

TEST_F(ServeTest, EachClientIsAnsweredOrClosedAndCountedOff) {
  const std::string frame = frameFor("192.0.2.1");
  const std::vector<ClientCase> cases = {
      {"whole frame at once", [&](int fd) { sendAll(fd, frame); }, Handler::answerFor("192.0.2.1"),
       ""},
      {"frame arrives after the accept",
       [&](int fd) {
         std::this_thread::sleep_for(50ms);
         sendAll(fd, frame);
       },
       Handler::answerFor("192.0.2.1"), ""},
      {"frame in pieces",
       [&](int fd) {
         for (std::size_t at = 0; at < frame.size(); at += 3) {
           sendAll(fd, std::string_view(frame).substr(at, 3));
           std::this_thread::sleep_for(5ms);
         }
       },
       Handler::answerFor("192.0.2.1"), ""},
      {"answer larger than the socket, read late",
       [&](int fd) {
         sendAll(fd, frameFor("big"));
         std::this_thread::sleep_for(100ms);
       },
       Handler::answerFor("big"), ""},
      {"stream ends inside the frame",
       [&](int fd) {
         sendAll(fd, frame.substr(0, 4));
         ::shutdown(fd, SHUT_WR);
       },
       std::nullopt, ""},
      {"body that is no request", [&](int fd) { sendAll(fd, wire::frameMessage("\xff\xff\xff")); },
       std::nullopt, "parse request: "},
      {"no frame in the largest buffer",
       [&](int fd) { sendAll(fd, "\xff\xff" + std::string(wire::kMaxFrameBuffer - 2, 'x')); },
       std::nullopt, "read: bufio.Scanner: token too long"},
      {"silent past the deadline", [](int) {}, std::nullopt, "read: i/o timeout"},
      {"frame unfinished at the deadline", [&](int fd) { sendAll(fd, frame.substr(0, 4)); },
       std::nullopt, "read: i/o timeout"},
  };
  serve(/*threads=*/2, /*maxConnections=*/100);
  const int descriptors = openDescriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log;
    {
      base::Fd client = connectClient();
      c.play(client.get());
      const Received got = readUntilClosed(client.get());
      EXPECT_TRUE(got.closed);
      EXPECT_EQ(got.bytes, c.answer.value_or(""));
    }
    EXPECT_EQ(awaitOpen(0), 0);
    const std::string text = *c.logged == '\0' ? log.text() : awaitLine(log, c.logged);
    if (*c.logged == '\0')
      EXPECT_EQ(text.find("level=error"), std::string::npos) << text;
    else
      EXPECT_NE(text.find(c.logged), std::string::npos) << text;
  }
  EXPECT_EQ(openDescriptors(), descriptors);
}

TEST_F(ServeTest, ReaderThatStallsPastTheDeadlineIsClosedWithAWriteError) {
  serve(/*threads=*/1, /*maxConnections=*/100);
  testing_support::LogCapture log;
  base::Fd client = connectClient();
  sendAll(client.get(), frameFor("big"));
  std::this_thread::sleep_for(kRequestTimeout + 200ms);
  const Received got = readUntilClosed(client.get());
  EXPECT_TRUE(got.closed);
  EXPECT_LT(got.bytes.size(), kBigAnswer);
  EXPECT_EQ(awaitOpen(0), 0);
  EXPECT_NE(log.text().find("connection serve: i/o timeout"), std::string::npos) << log.text();
}

TEST_F(ServeTest, PastTheCapNewConnectionsCloseAndTheCountComesBackDown) {
  serve(/*threads=*/2, /*maxConnections=*/2);
  testing_support::LogCapture log;
  base::Fd held1 = connectClient();
  base::Fd held2 = connectClient();
  ASSERT_EQ(awaitOpen(2), 2);

  base::Fd refused = connectClient();
  const Received got = askOnce(refused, "192.0.2.1", 1s);
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.bytes, "");
  EXPECT_EQ(server_->openConnections(), 2) << "a refused connection never counts";
  const std::string text = awaitLine(log, "connection limit reached, new connections closed");
  EXPECT_NE(text.find("connection limit reached, new connections closed"), std::string::npos);
  EXPECT_NE(text.find("limit=2 refused=1"), std::string::npos) << text;

  held1.reset();
  held2.reset();
  EXPECT_EQ(awaitOpen(0), 0);
  EXPECT_EQ(askOnce(connectClient(), "192.0.2.7").bytes, Handler::answerFor("192.0.2.7"));
}

TEST_F(ServeTest, ClosingConnectionsEndsWaitingQueuedAndDecidedOnesUnanswered) {
  serve(/*threads=*/1, /*maxConnections=*/100);
  testing_support::LogCapture log;
  const std::string hold = frameFor("hold");
  const std::string frame = frameFor("192.0.2.2");
  base::Fd waiting = connectClient();
  base::Fd queued = connectClient();
  base::Fd decided = connectClient();
  sendAll(queued.get(), frame.substr(0, 1));
  sendAll(decided.get(), hold.substr(0, 1));
  ASSERT_EQ(awaitOpen(3), 3);

  // Frames completed after the listener closed are still decided: the one deciding thread
  // is held by the first, and the second can only queue.
  server_->closeListeners();
  sendAll(decided.get(), hold.substr(1));
  ASSERT_TRUE(handler_.waitHolding(1));
  sendAll(queued.get(), frame.substr(1));
  std::this_thread::sleep_for(50ms);

  std::jthread closing([&] { server_->closeConnections(); });
  EXPECT_TRUE(peerClosed(waiting.get())) << "closed while a decision holds its thread";
  const Received queuedGot = readUntilClosed(queued.get());
  EXPECT_TRUE(queuedGot.closed);
  EXPECT_EQ(queuedGot.bytes, "");
  handler_.release();
  const Received decidedGot = readUntilClosed(decided.get());
  EXPECT_TRUE(decidedGot.closed);
  EXPECT_EQ(decidedGot.bytes, "") << "stopped while deciding: no answer";
  closing.join();
  server_->waitConnections();
  EXPECT_EQ(server_->openConnections(), 0);
  EXPECT_EQ(handler_.decided(), 1) << "the queued frame is never decided";
  EXPECT_EQ(log.text().find("level=error"), std::string::npos) << log.text();
}

// Longer than the request deadline, so that the two can be told apart.
constexpr auto kKeepaliveIdle = 700ms;

// What a client does on a kept-alive connection, and the answers it must read, in order.
struct KeptAliveCase {
  const char* name;
  std::function<void(int fd)> play;  // writes, and reads every answer but the last ones
  std::vector<std::string> answers;  // the answers still to read after play()
};

void expectAnswer(int fd, const std::string& ip) {
  const std::string want = Handler::answerFor(ip);
  const Received got = readBytes(fd, want.size());
  EXPECT_EQ(got.bytes, want);
  EXPECT_FALSE(got.closed);
}

TEST_F(ServeTest, KeptAliveConnectionAnswersEachFrameInOrder) {
  std::vector<std::string> burst;
  for (int i = 0; i < 40; ++i)
    burst.push_back(fmt::format("198.51.100.{}", i));
  const std::vector<KeptAliveCase> cases = {
      {"frames one after another",
       [](int fd) {
         for (int i = 1; i <= 4; ++i) {
           const std::string ip = fmt::format("192.0.2.{}", i);
           sendAll(fd, frameFor(ip));
           expectAnswer(fd, ip);
         }
         sendAll(fd, frameFor("192.0.2.5"));
       },
       {"192.0.2.5"}},
      {"two frames in one write",
       [](int fd) { sendAll(fd, frameFor("192.0.2.1") + frameFor("192.0.2.2")); },
       {"192.0.2.1", "192.0.2.2"}},
      {"a frame split across reads, then one more",
       [](int fd) {
         const std::string frame = frameFor("192.0.2.3");
         for (std::size_t at = 0; at < frame.size(); at += 3) {
           sendAll(fd, std::string_view(frame).substr(at, 3));
           std::this_thread::sleep_for(5ms);
         }
         expectAnswer(fd, "192.0.2.3");
         sendAll(fd, frameFor("192.0.2.4"));
       },
       {"192.0.2.4"}},
      {"the next frame's start behind a frame, its rest later",
       [](int fd) {
         const std::string next = frameFor("192.0.2.6");
         sendAll(fd, frameFor("192.0.2.5") + next.substr(0, 5));
         expectAnswer(fd, "192.0.2.5");
         std::this_thread::sleep_for(20ms);
         sendAll(fd, next.substr(5));
       },
       {"192.0.2.6"}},
      {"a frame behind one whose answer waits for room",
       [](int fd) {
         sendAll(fd, frameFor("big") + frameFor("192.0.2.7"));
         std::this_thread::sleep_for(100ms);
       },
       {"big", "192.0.2.7"}},
      {"more frames in one write than are answered in a row",
       [&](int fd) {
         std::string frames;
         for (const auto& ip : burst)
           frames += frameFor(ip);
         sendAll(fd, frames);
       },
       burst},
  };
  serve(/*threads=*/2, /*maxConnections=*/100, kKeepaliveIdle);
  const int descriptors = openDescriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log;
    {
      base::Fd client = connectKeptAlive();
      c.play(client.get());
      for (const auto& ip : c.answers)
        expectAnswer(client.get(), ip);
      EXPECT_EQ(server_->openConnections(), 1) << "kept open after its answers";
    }
    EXPECT_EQ(awaitOpen(0), 0);
    EXPECT_EQ(log.text().find("level=error"), std::string::npos) << log.text();
  }
  EXPECT_EQ(openDescriptors(), descriptors);
}

// How a kept-alive connection ends, and what the log says about it.
struct KeptAliveEndCase {
  const char* name;
  std::function<void(int fd)> play;  // after one frame answered
  std::chrono::milliseconds notBefore;
  const char* logged;  // empty: no error line
};

TEST_F(ServeTest, KeptAliveConnectionEndsAsItsPeerOrTheClockSays) {
  const std::string frame = frameFor("192.0.2.9");
  const std::vector<KeptAliveEndCase> cases = {
      {"idle past the idle limit", [](int) {}, kKeepaliveIdle - 100ms, ""},
      {"peer ends it between frames", [](int fd) { ::shutdown(fd, SHUT_WR); }, 0ms, ""},
      {"peer ends it inside a frame",
       [&](int fd) {
         sendAll(fd, frame.substr(0, 4));
         ::shutdown(fd, SHUT_WR);
       },
       0ms, ""},
      // A frame once started has the request deadline, as on the main socket, and not the
      // longer idle limit.
      {"frame unfinished at the request deadline", [&](int fd) { sendAll(fd, frame.substr(0, 4)); },
       kRequestTimeout - 100ms, "read: i/o timeout"},
      // Kept open, the peer would take the next answer for this question's.
      {"a question that gets no frame", [](int fd) { sendAll(fd, frameFor("unframed")); }, 0ms,
       "connection serve: no frame for the answer"},
  };
  serve(/*threads=*/2, /*maxConnections=*/100, kKeepaliveIdle);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log;
    base::Fd client = connectKeptAlive();
    sendAll(client.get(), frame);
    expectAnswer(client.get(), "192.0.2.9");
    const auto start = Clock::now();
    c.play(client.get());
    const Received got = readUntilClosed(client.get());
    const auto took = Clock::now() - start;
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.bytes, "");
    EXPECT_GE(took, c.notBefore);
    if (*c.logged != '\0') {
      EXPECT_LT(took, kKeepaliveIdle) << "the request deadline, not the idle limit";
    }
    EXPECT_EQ(awaitOpen(0), 0);
    const std::string text = *c.logged == '\0' ? log.text() : awaitLine(log, c.logged);
    if (*c.logged == '\0')
      EXPECT_EQ(text.find("level=error"), std::string::npos) << text;
    else
      EXPECT_NE(text.find(c.logged), std::string::npos) << text;
  }
}

// A peer that closes with an answer unread resets the connection: between frames that is an
// ordinary end of a kept-alive connection, unlogged, whether the thread that answered reads
// the reset at once or a thread takes it from the parked connections; inside a frame it is a
// failed read.
TEST_F(ServeTest, APeerHangingUpWithItsAnswerUnreadEndsQuietlyBetweenFrames) {
  const std::string frame = frameFor("192.0.2.9");
  const struct {
    const char* name;
    std::chrono::milliseconds parkedFor;
    std::size_t nextFrameBytes;
    const char* logged;  // empty: no error line
  } cases[] = {
      {"as the answer lands", 0ms, 0, ""},
      {"once the connection is parked", 100ms, 0, ""},
      {"inside the next frame", 100ms, 4, "read: connection reset by peer"},
  };
  serve(/*threads=*/2, /*maxConnections=*/100, kKeepaliveIdle);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log;
    {
      base::Fd client = connectKeptAlive();
      sendAll(client.get(), frame);
      pollfd answered{.fd = client.get(), .events = POLLIN, .revents = 0};
      ASSERT_EQ(::poll(&answered, 1, 5000), 1) << "the answer, left unread";
      std::this_thread::sleep_for(c.parkedFor);
      sendAll(client.get(), frame.substr(0, c.nextFrameBytes));
      std::this_thread::sleep_for(c.nextFrameBytes ? 100ms : 0ms);
    }
    EXPECT_EQ(awaitOpen(0), 0);
    if (*c.logged == '\0') {
      EXPECT_EQ(log.text().find("level=error"), std::string::npos) << log.text();
    } else {
      EXPECT_NE(awaitLine(log, c.logged).find(c.logged), std::string::npos) << log.text();
    }
  }
}

TEST_F(ServeTest, MainSocketStillAnswersOneFrameAndClosesBesideTheKeepAliveSocket) {
  serve(/*threads=*/1, /*maxConnections=*/100, kKeepaliveIdle);
  base::Fd client = connectClient();
  sendAll(client.get(), frameFor("192.0.2.1") + frameFor("192.0.2.2"));
  const Received got = readUntilClosed(client.get(), 1s);
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.bytes, Handler::answerFor("192.0.2.1"));
  EXPECT_EQ(awaitOpen(0), 0);
}

TEST_F(ServeTest, KeptAliveConnectionsCountAgainstTheCap) {
  serve(/*threads=*/2, /*maxConnections=*/2, kKeepaliveIdle);
  testing_support::LogCapture log;
  base::Fd kept1 = connectKeptAlive();
  base::Fd kept2 = connectKeptAlive();
  for (int fd : {kept1.get(), kept2.get()}) {
    sendAll(fd, frameFor("192.0.2.1"));
    expectAnswer(fd, "192.0.2.1");
  }
  ASSERT_EQ(awaitOpen(2), 2) << "idle between frames, and still open";

  for (const bool keptAlive : {false, true}) {
    SCOPED_TRACE(keptAlive ? "keep-alive socket" : "main socket");
    const Received got = askOnce(keptAlive ? connectKeptAlive() : connectClient(), "192.0.2.2", 1s);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.bytes, "");
  }
  EXPECT_EQ(server_->openConnections(), 2);
  EXPECT_NE(awaitLine(log, "limit=2 refused=").find("limit=2 refused="), std::string::npos);

  kept1.reset();
  ASSERT_EQ(awaitOpen(1), 1);
  EXPECT_EQ(askOnce(connectClient(), "192.0.2.3").bytes, Handler::answerFor("192.0.2.3"));
}

// Idle kept-alive connections are watched by every deciding thread at once: each next frame
// must be taken by exactly one of them, answered once and in order, whichever takes it. Half
// the clients ask their next frame a moment after each answer for a while, then at once,
// then slowly again: their connections change how they are watched as they go.
TEST_F(ServeTest, ManyKeptAliveClientsAtOnceEachGetEveryAnswerInOrder) {
  constexpr int kClients = 12;
  constexpr int kFrames = 150;
  // Longer than an answer is waited for: a frame whose wake-up was lost would otherwise be
  // answered anyway, at the idle limit's last look.
  serve(/*threads=*/2, /*maxConnections=*/100, /*keepaliveIdle=*/30s);
  testing_support::LogCapture log;
  const int descriptors = openDescriptors();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([this, c] {
      base::Fd fd = connectKeptAlive();
      for (int i = 0; i < kFrames; ++i) {
        const std::string ip = fmt::format("10.{}.{}.{}", c, i / 250, i % 250);
        const bool slow = c % 2 == 1 && (i < 60 || i >= 100);
        if (slow)
          std::this_thread::sleep_for(200us);
        sendAll(fd.get(), frameFor(ip));
        expectAnswer(fd.get(), ip);
        if (i % 50 == 49)
          std::this_thread::sleep_for(5ms);  // idle for a moment, then on
      }
    });
  }
  for (auto& t : clients)
    t.join();
  EXPECT_EQ(awaitOpen(0), 0);
  EXPECT_EQ(openDescriptors(), descriptors);
  EXPECT_EQ(log.text().find("level=error"), std::string::npos) << log.text();
}

TEST_F(ServeTest, ClosingTheListenersEndsIdleKeptAliveConnectionsAtOnce) {
  serve(/*threads=*/1, /*maxConnections=*/100, /*keepaliveIdle=*/10s);
  testing_support::LogCapture log;
  base::Fd idle = connectKeptAlive();
  sendAll(idle.get(), frameFor("192.0.2.1"));
  expectAnswer(idle.get(), "192.0.2.1");
  ASSERT_EQ(awaitOpen(1), 1);
  const auto start = Clock::now();
  server_->closeListeners();
  EXPECT_TRUE(peerClosed(idle.get(), 1s)) << "a reload must not wait out the idle limit";
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(awaitOpen(0), 0);
  EXPECT_EQ(log.text().find("level=error"), std::string::npos) << log.text();
}

// Connections without a server: the count and the descriptor follow the one owner.
class ConnectionTest : public testing::Test {
 protected:
  // A connected pair: the connection's end and the peer's.
  std::pair<base::Fd, base::Fd> pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {base::Fd(fds[0]), base::Fd(fds[1])};
  }
};

TEST_F(ConnectionTest, AdmitCountsUpToTheCapAndClosesWhatItRefuses) {
  ConnectionCount count(/*cap=*/2);
  auto [end1, peer1] = pair();
  auto [end2, peer2] = pair();
  auto [end3, peer3] = pair();
  auto first = count.admit(std::move(end1));
  auto second = count.admit(std::move(end2));
  auto third = count.admit(std::move(end3));
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(third);
  EXPECT_EQ(count.open(), 2);
  EXPECT_TRUE(peerClosed(peer3.get(), 100ms)) << "refused, and closed at once";
  EXPECT_FALSE(peerClosed(peer1.get(), 20ms));
  first.reset();
  EXPECT_EQ(count.open(), 1);
  EXPECT_TRUE(peerClosed(peer1.get(), 100ms));
}

TEST_F(ConnectionTest, MovesKeepOneOwnerAndOneCount) {
  ConnectionCount count(/*cap=*/100);
  auto [end1, peer1] = pair();
  auto [end2, peer2] = pair();
  std::vector<Connection> held;
  held.push_back(std::move(*count.admit(std::move(end1))));
  for (int i = 0; i < 20; ++i) {  // reallocations move the first connection around
    auto conn = count.admit(pair().first);
    ASSERT_TRUE(conn);
    held.push_back(std::move(*conn));
  }
  EXPECT_EQ(count.open(), 21);
  held.erase(held.begin() + 1, held.end());
  EXPECT_EQ(count.open(), 1);
  EXPECT_FALSE(peerClosed(peer1.get(), 20ms)) << "moved, not closed";

  // Assigning over a live connection ends that one.
  auto second = count.admit(std::move(end2));
  ASSERT_TRUE(second);
  held[0] = std::move(*second);
  EXPECT_EQ(count.open(), 1);
  EXPECT_TRUE(peerClosed(peer1.get(), 100ms));
  EXPECT_FALSE(peerClosed(peer2.get(), 20ms));
}

TEST_F(ConnectionTest, CloseThenDestroyClosesOnceAndCountsOnce) {
  ConnectionCount count(/*cap=*/1);
  auto [end, peer] = pair();
  const int number = end.get();
  {
    auto conn = count.admit(std::move(end));
    ASSERT_TRUE(conn);
    conn->close();
    EXPECT_TRUE(conn->ended());
    EXPECT_EQ(count.open(), 0);
    // The freed number goes to the next descriptor made: a second close would end it.
    base::Fd reused(::dup(peer.get()));
    ASSERT_EQ(reused.get(), number);
    conn.reset();
    EXPECT_NE(::fcntl(number, F_GETFD), -1) << "closed twice";
    EXPECT_EQ(count.open(), 0);
  }
}

// The read of a kept-alive connection's next frame made at once after its answer: made
// while it finds something, and once in a while only after a few in a row found nothing.
TEST_F(ConnectionTest, NextFrameIsReadAtOnceUntilThePeerTurnsSlow) {
  ConnectionCount count(/*cap=*/1);
  auto conn = count.admit(pair().first, /*keptAlive=*/true);
  ASSERT_TRUE(conn);
  // How many of 32 answers are followed by such a read.
  const auto readsOf32 = [&] {
    int reads = 0;
    for (int i = 0; i < 32; ++i)
      reads += conn->readNextFrameAtOnce() ? 1 : 0;
    return reads;
  };
  EXPECT_TRUE(conn->asksAtOnce());
  EXPECT_EQ(readsOf32(), 32);
  for (int i = 0; i < 3; ++i)
    conn->noteNextFrameRead(false);
  EXPECT_TRUE(conn->asksAtOnce()) << "three misses in a row are not yet a slow peer";
  conn->noteNextFrameRead(true);
  for (int i = 0; i < 3; ++i)
    conn->noteNextFrameRead(false);
  EXPECT_TRUE(conn->asksAtOnce()) << "a find starts the count again";
  conn->noteNextFrameRead(false);
  EXPECT_FALSE(conn->asksAtOnce());
  EXPECT_EQ(readsOf32(), 2) << "one answer in 16";
  for (int i = 0; i < 300; ++i)
    conn->noteNextFrameRead(false);  // the count must not wrap round to "at once"
  EXPECT_FALSE(conn->asksAtOnce());
  conn->noteNextFrameRead(true);
  EXPECT_TRUE(conn->asksAtOnce());
  EXPECT_EQ(readsOf32(), 32);
}

}  // namespace
}  // namespace webgate::daemon
