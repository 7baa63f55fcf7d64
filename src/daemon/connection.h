// One accepted connection of the serving threads, from accept to close. It is owned by one
// thread at a time and moves by value from one to the next (a deciding thread, the waiting
// room, the job queue); its descriptor closes when it ends, whichever way that is, and the
// count of open connections goes down in that one place.
//
//   accept ──> Reading ──(whole frame)──> decided ──> Writing ──(all sent)──> closed
//                 │  ^                                   │             │
//                 │  └──(first byte)── Idle <────────────┼─(all sent, kept alive)
//                 │                     │                │
//                 └────(end of stream, error, deadline)──┴──> closed
//                                       └──(end of stream, idle deadline, stop)──> closed quietly
//
// Only a connection accepted on the keep-alive socket ever turns Idle: it answers frame
// after frame, in order, until its peer ends it, it idles too long or the daemon stops.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "daemon/peer_process.h"

namespace webgate::daemon {

class Connection;

// What the log says about the process at the other end of a connection. The lookups cost
// several system calls and most requests log nothing, so they are made on first use.
struct PeerFacts {
  void gather(int fd);

  bool gathered = false;
  std::optional<PeerProcess> peer;
  std::string name;
  std::string path;
};

// The connections open now, against the cap. Only admit() counts one up and only the end
// of a Connection counts it down, so the figure stays exact whichever thread ends it.
class ConnectionCount {
 public:
  explicit ConnectionCount(int cap) : cap_(cap < 1 ? 1 : cap) {}
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;

  // The connection for an accepted descriptor; nothing when the cap is reached, and the
  // descriptor is then closed without ever having counted as open.
  // `keptAlive`: accepted on the keep-alive socket, it serves frame after frame.
  std::optional<Connection> admit(base::Fd fd, bool keptAlive = false);
  int open() const { return open_.load(std::memory_order_relaxed); }
  int cap() const { return cap_; }

 private:
  friend class Connection;
  const int cap_;
  std::atomic<int> open_{0};
};

class Connection {
 public:
  using Clock = std::chrono::steady_clock;
  enum class State : std::uint8_t {
    Reading,  // `buffer` holds the frame so far (in the job queue: one whole frame first)
    Writing,  // `buffer` holds the whole answer, `sent` of it already sent
    Idle,     // kept alive and answered: no byte of a next frame yet, `buffer` empty
  };

  Connection(Connection&& other) noexcept = default;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection() { release(); }

  int fd() const { return fd_.get(); }
  // Whether the connection has been closed (or moved from).
  bool ended() const { return !fd_; }
  State state() const { return state_; }
  bool keptAlive() const { return keptAlive_; }
  // Turns to sending `answer`, of which `alreadySent` bytes are gone.
  void startWriting(std::string answer, std::size_t alreadySent);
  // After a whole answer on a kept-alive connection: turns to reading its next frame, with
  // `buffer` holding what was read ahead of it (Reading), or nothing yet (Idle).
  void readNext();
  // Idle turning Reading: the first bytes of the next frame have come.
  void startReading() { state_ = State::Reading; }

  // Ends the connection; a failed close() is logged ("connection close: <cause>"). Letting a
  // Connection go out of scope also ends it, silently: the way for connections that the
  // daemon drops itself, when it stops.
  void close();
  // Logs "read: <text>" and ends the connection.
  void failRead(std::string_view text);
  // A read failed with `err` while `held` bytes of a frame were in hand. A peer that closes
  // with an answer unread (nginx at its time-out, or when the request ended meanwhile)
  // resets the connection rather than ending it: on a kept-alive connection between frames
  // that is its ordinary end, closed quietly as at end of stream. Otherwise as failRead.
  void failRead(int err, std::size_t held);
  // Logs "connection serve: <text>" with the peer's facts (gathered now if not yet) and
  // ends the connection: its answer could not be sent.
  void failWrite(PeerFacts& facts, std::string_view text);

  std::string buffer;
  // Bytes read past the frame being answered: the start of a kept-alive connection's next
  // frame, kept while `buffer` holds the answer.
  std::string readAhead;
  std::size_t sent = 0;
  Clock::time_point deadline = Clock::time_point::max();

  // A kept-alive connection's next frame is read at once after its answer, which saves
  // parking it when its peer asks again as soon as it has the answer (one client alone: 7
  // times in 10 the frame is there). A web server under load asks on a connection again only
  // once it has moved on, and such reads then nearly always find nothing.
  //
  // Whether the peer asks again at once, as far as those reads tell: until a few in a row
  // found nothing.
  bool asksAtOnce() const { return nextFrameMisses_ < kMissesOfASlowPeer; }
  // Whether to read the next frame at once after an answer: always for a peer that asks at
  // once; otherwise after one answer in kSlowPeerProbe, which notices one that turns quick.
  bool readNextFrameAtOnce();
  // What such a read found.
  void noteNextFrameRead(bool found);
  // Its holder read the socket empty (a read took less than it asked): bytes that come from
  // now on bring an epoll edge of their own (see IdleConnections).
  void noteReadEmpty() { readEmpty_ = true; }

 private:
  friend class ConnectionCount;
  friend class IdleConnections;
  Connection(base::Fd fd, ConnectionCount& count, bool keptAlive)
      : fd_(std::move(fd)), keptAlive_(keptAlive), count_(&count) {}
  // Closes the descriptor and counts the connection off; the one place that does either.
  // Returns close()'s errno, 0 when it succeeded or the connection had ended already.
  int release();

  base::Fd fd_;
  State state_ = State::Reading;
  bool keptAlive_ = false;
  static constexpr std::uint8_t kMissesOfASlowPeer = 4;
  static constexpr std::uint8_t kSlowPeerProbe = 16;

  // How the idle connections' epoll instance watches it (see IdleConnections): it leaves it
  // only by closing or idling out.
  enum class IdleWatch : std::uint8_t { None, OneShot, Edges };
  IdleWatch idleWatch_ = IdleWatch::None;
  // Read empty since it was last taken from the idle connections.
  bool readEmpty_ = false;
  // Reads of the next frame at once that found nothing, in a row; and answers since that were
  // not followed by such a read.
  std::uint8_t nextFrameMisses_ = 0;
  std::uint8_t nextFrameSkips_ = 0;
  ConnectionCount* count_;
};

// The text of an errno as the log shows it; ETIMEDOUT reads "i/o timeout".
std::string errnoText(int err);

}  // namespace webgate::daemon
