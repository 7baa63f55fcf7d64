// A Redis server shared by several daemons, as the deciding threads use it: a pool of
// connections (one per deciding thread, so none waits for another), each command bounded by
// the configured timeout, and the server's health.
//
// States: up (commands go to the server) -> down (the first command that fails or takes too
// long; one warning; commands fail at once without asking, so callers keep their state in
// local memory) -> up again once a background task, retrying with back-off, has connected
// (one info line). While up, the same task pings the server every second, so that an idle
// daemon notices an outage too. The server keeps what it held across an outage; nothing is
// deleted here.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "store/redis_connection.h"
#include "store/store_url.h"

namespace webgate::store {

struct StoreOptions {
  std::string prefix = "webgate:";        // of every key this daemon writes or reads
  std::chrono::milliseconds timeout{50};  // per command
  int connections = 1;                    // one per deciding thread (the ping has its own)
  // Background work only: connecting, which includes resolving a host name.
  std::chrono::milliseconds connectTimeout{1000};
  std::chrono::milliseconds minBackoff{100};
  std::chrono::milliseconds maxBackoff{10000};
};

// A Lua script run with EVALSHA, sent whole with EVAL only when the server does not hold it.
struct StoreScript {
  explicit StoreScript(std::string text);
  std::string text;
  std::string sha1;  // lower-case hexadecimal
};

class RedisStore {
 public:
  // Connects at once (up to connectTimeout); a server that cannot be reached now leaves the
  // store down with the background task retrying. Never fails: the URL is already parsed.
  static std::shared_ptr<RedisStore> start(StoreUrl url, StoreOptions options);
  ~RedisStore();
  RedisStore(const RedisStore&) = delete;
  RedisStore& operator=(const RedisStore&) = delete;

  // One command under the timeout. Fails at once, asking nothing, while the store is down
  // or every connection is in use. A failed connection, a timeout or an error reply of the
  // server fails the command and puts the store down.
  base::Result<RedisReply> command(std::span<const std::string_view> args);
  // EVALSHA of `script` with its keys and arguments; EVAL when the server lacks it.
  base::Result<RedisReply> eval(const StoreScript& script, std::span<const std::string_view> keys,
                                std::span<const std::string_view> args);

  bool up() const { return up_.load(std::memory_order_acquire); }
  const std::string& prefix() const { return options_.prefix; }
  const StoreUrl& url() const { return url_; }
  // Ends the reconnecting task and closes every connection; returns once the task has ended.
  void Stop();

 private:
  RedisStore(StoreUrl url, StoreOptions options);

  base::Result<std::vector<RedisConnection>> connectAll();
  std::optional<RedisConnection> acquire(std::uint64_t& generation);
  void release(RedisConnection connection, std::uint64_t generation);
  void goDown(const base::Error& error);
  void ping();
  void reconnect(std::stop_token stop);
  base::Result<RedisReply> send(std::span<const std::string_view> args, bool noscriptIsReply);

  const StoreUrl url_;
  const StoreOptions options_;
  const std::string shownUrl_;  // redacted

  std::atomic<bool> up_{false};
  std::atomic<int> failedAttempts_{0};  // connection attempts since a command last succeeded

  std::mutex poolLock_;  // guards idle_ and generation_
  std::vector<RedisConnection> idle_;
  // Counts the outages: a connection taken before one is closed when it comes back.
  std::uint64_t generation_ = 0;

  std::mutex wakeLock_;  // for the reconnecting task's waits
  std::condition_variable_any wake_;
  std::jthread reconnector_;
};

}  // namespace webgate::store
