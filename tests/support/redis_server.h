// Test support: a redis-server of the test's own on a Unix socket in a temporary directory,
// with no persistence, that a test can pause (SIGSTOP), stop and start again on the same
// socket; and a connection to it for looking at what the daemons stored.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../support/daemon_runner.h"
#include "store/redis_connection.h"
#include "store/store_url.h"

namespace webgate::testing_support {

inline bool haveRedisServer() {
  return std::system("command -v redis-server >/dev/null 2>&1") == 0;
}

class RedisServer {
 public:
  explicit RedisServer(fs::path dir) : dir_(std::move(dir)) {}
  ~RedisServer() { stop(); }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  fs::path socket() const { return dir_ / "redis.sock"; }
  std::string url() const { return "unix://" + socket().string(); }

  void start() {
    fs::remove(socket());
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      const std::string sock = socket().string();
      const std::string dir = dir_.string();
      ::execlp("redis-server", "redis-server", "--port", "0", "--unixsocket", sock.c_str(),
               "--unixsocketperm", "700", "--save", "", "--appendonly", "no", "--dir", dir.c_str(),
               "--logfile", (dir_ / "redis.log").c_str(), nullptr);
      ::_exit(127);
    }
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      if (connect())
        return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "redis-server did not open " << socket();
  }

  void stop() {
    if (pid_ <= 0)
      return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void pause() { ::kill(pid_, SIGSTOP); }
  void resume() { ::kill(pid_, SIGCONT); }

  std::optional<store::RedisConnection> connect() const {
    auto url = store::parseStoreUrl(this->url());
    if (!url)
      return std::nullopt;
    auto connection = store::RedisConnection::open(*url, std::chrono::steady_clock::now() + 1s);
    if (!connection)
      return std::nullopt;
    return std::move(*connection);
  }

  // One command on a fresh connection; a reply of kind Error when it could not be sent.
  store::RedisReply query(std::vector<std::string_view> args) const {
    auto connection = connect();
    if (!connection)
      return {store::RedisReply::Kind::Error, "no connection", 0};
    auto reply = connection->command(args, std::chrono::steady_clock::now() + 1s);
    if (!reply)
      return {store::RedisReply::Kind::Error, reply.error().text(), 0};
    return *reply;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

}  // namespace webgate::testing_support
