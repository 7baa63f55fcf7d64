#include "store/redis_store.h"

#include <algorithm>

#include "base/logger.h"
#include "base/strings.h"
#include "challenge/digest.h"

namespace webgate::store {

namespace {

using Clock = RedisConnection::Clock;

constexpr const char* kDownMessage =
    "state store unreachable: challenges and captcha passes are kept in this daemon's memory "
    "until it is back";

constexpr auto kPingPeriod = std::chrono::seconds(1);

bool isNoScript(const RedisReply& reply) {
  return reply.kind == RedisReply::Kind::Error && reply.text.starts_with("NOSCRIPT");
}

}  // namespace

StoreScript::StoreScript(std::string t)
    : text(std::move(t)), sha1(base::hexLower(challenge::sha1({text}))) {}

RedisStore::RedisStore(StoreUrl url, StoreOptions options)
    : url_(std::move(url)), options_(std::move(options)), shownUrl_(url_.redacted()) {}

std::shared_ptr<RedisStore> RedisStore::start(StoreUrl url, StoreOptions options) {
  options.connections = std::max(1, options.connections);
  std::shared_ptr<RedisStore> store(new RedisStore(std::move(url), std::move(options)));
  if (auto connections = store->connectAll(); connections) {
    store->idle_ = std::move(*connections);
    store->up_.store(true, std::memory_order_release);
    base::logInfo("state store connected", {{"store", store->shownUrl_}});
  } else {
    base::logWarning(kDownMessage, {{"store", store->shownUrl_}, {"error", connections.error()}});
  }
  store->reconnector_ =
      std::jthread([raw = store.get()](std::stop_token stop) { raw->reconnect(stop); });
  return store;
}

RedisStore::~RedisStore() {
  Stop();
}

void RedisStore::Stop() {
  reconnector_.request_stop();
  if (reconnector_.joinable())
    reconnector_.join();
  up_.store(false, std::memory_order_release);
  const std::lock_guard lock(poolLock_);
  idle_.clear();
}

// All connections or none: a pool smaller than the deciding threads would turn a busy
// moment into local-only decisions. One more than the deciding threads, for the ping, so
// that a deciding thread never finds the pool empty.
base::Result<std::vector<RedisConnection>> RedisStore::connectAll() {
  std::vector<RedisConnection> connections;
  for (int i = 0; i < options_.connections + 1; ++i) {
    auto connection = RedisConnection::open(url_, Clock::now() + options_.connectTimeout);
    if (!connection)
      return base::fail(connection.error());
    connections.push_back(std::move(*connection));
  }
  return connections;
}

std::optional<RedisConnection> RedisStore::acquire(std::uint64_t& generation) {
  const std::lock_guard lock(poolLock_);
  if (idle_.empty())
    return std::nullopt;
  RedisConnection connection = std::move(idle_.back());
  idle_.pop_back();
  generation = generation_;
  return connection;
}

void RedisStore::release(RedisConnection connection, std::uint64_t generation) {
  const std::lock_guard lock(poolLock_);
  if (generation == generation_ && up())
    idle_.push_back(std::move(connection));
}

void RedisStore::goDown(const base::Error& error) {
  {
    const std::lock_guard lock(poolLock_);
    if (!up())
      return;
    up_.store(false, std::memory_order_release);
    ++generation_;
    idle_.clear();
  }
  base::logWarning(kDownMessage, {{"store", shownUrl_}, {"error", error}});
  // Taken so that the task cannot be between its test of up() and its wait.
  { const std::lock_guard lock(wakeLock_); }
  wake_.notify_all();
}

base::Result<RedisReply> RedisStore::command(std::span<const std::string_view> args) {
  return send(args, /*noscriptIsReply=*/false);
}

base::Result<RedisReply> RedisStore::send(std::span<const std::string_view> args,
                                          bool noscriptIsReply) {
  if (!up())
    return base::fail("state store is down");
  std::uint64_t generation = 0;
  auto connection = acquire(generation);
  if (!connection)
    return base::fail("no idle state store connection");
  auto reply = connection->command(args, Clock::now() + options_.timeout);
  if (!reply) {
    goDown(reply.error());
    return base::fail(reply.error());
  }
  release(std::move(*connection), generation);
  if (reply->kind == RedisReply::Kind::Error && !(noscriptIsReply && isNoScript(*reply))) {
    // A server that refuses writes (out of memory, a read-only replica, still loading)
    // cannot keep what this daemon issues: local memory serves until it can.
    base::Error error("redis: " + reply->text);
    goDown(error);
    return base::fail(std::move(error));
  }
  if (failedAttempts_.load(std::memory_order_relaxed) != 0)
    failedAttempts_.store(0, std::memory_order_relaxed);
  return reply;
}

base::Result<RedisReply> RedisStore::eval(const StoreScript& script,
                                          std::span<const std::string_view> keys,
                                          std::span<const std::string_view> args) {
  const std::string keyCount = std::to_string(keys.size());
  std::vector<std::string_view> command{"EVALSHA", script.sha1, keyCount};
  command.insert(command.end(), keys.begin(), keys.end());
  command.insert(command.end(), args.begin(), args.end());
  auto reply = send(command, /*noscriptIsReply=*/true);
  if (!reply || !isNoScript(*reply))
    return reply;
  // A server that restarted or flushed its scripts: EVAL loads the script again.
  command[0] = "EVAL";
  command[1] = script.text;
  return send(command, /*noscriptIsReply=*/false);
}

void RedisStore::ping() {
  std::uint64_t generation = 0;
  auto connection = acquire(generation);
  if (!connection)
    return;  // every connection in use: the server is answering
  const std::string_view args[] = {"PING"};
  auto reply = connection->command(args, Clock::now() + options_.timeout);
  if (!reply) {
    goDown(reply.error());
    return;
  }
  release(std::move(*connection), generation);
}

void RedisStore::reconnect(std::stop_token stop) {
  std::unique_lock lock(wakeLock_);
  while (!stop.stop_requested()) {
    // While up, a ping every second finds a server that went away (or restarted, closing
    // every connection) before a decision has to, also on a daemon that sees no challenges.
    while (up() && !stop.stop_requested()) {
      if (wake_.wait_for(lock, stop, kPingPeriod, [this] { return !up(); }))
        break;
      lock.unlock();
      ping();
      lock.lock();
    }
    if (stop.stop_requested())
      return;
    // Back-off doubles with every attempt since a command last succeeded, so that a server
    // that accepts connections and then fails every command is hammered no more than the log.
    const int attempts = failedAttempts_.fetch_add(1, std::memory_order_relaxed);
    const auto backoff = std::min<std::chrono::milliseconds>(
        options_.maxBackoff, options_.minBackoff * (1LL << std::min(attempts, 20)));
    wake_.wait_for(lock, stop, backoff, [] { return false; });
    if (stop.stop_requested())
      return;
    lock.unlock();
    auto connections = connectAll();
    lock.lock();
    if (!connections) {
      base::logDebug("state store still unreachable",
                     {{"store", shownUrl_}, {"error", connections.error()}});
      continue;
    }
    {
      const std::lock_guard pool(poolLock_);
      idle_ = std::move(*connections);
      up_.store(true, std::memory_order_release);
    }
    base::logInfo("state store is back: challenges and captcha passes are shared again",
                  {{"store", shownUrl_}});
  }
}

}  // namespace webgate::store
