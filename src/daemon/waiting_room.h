// The waiting room: the one thread that holds connections while they wait for their peer,
// for the rest of a frame or for room in the socket for the rest of an answer. It never
// decides and never blocks, so it keeps every deadline even while every deciding thread is
// held; a frame it completes goes to the job queue, for whichever deciding thread is free.
// It also ends the kept-alive connections that idle too long between frames (the deciding
// threads watch those for their next frame: idle_connections.h).
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "daemon/connection.h"
#include "daemon/serve_shared.h"

namespace webgate::daemon {

class WaitingRoom {
 public:
  explicit WaitingRoom(ServeShared& shared);
  WaitingRoom(const WaitingRoom&) = delete;
  WaitingRoom& operator=(const WaitingRoom&) = delete;
  ~WaitingRoom();

  base::Status open() { return thread_.open(); }
  // Runs the thread; after open().
  void start();
  // Makes the thread look at the server's phase (see ServeShared).
  void wake() { thread_.wake(); }
  void join() { thread_.join(); }
  // From any thread: takes over a connection that waits for its peer, reading or writing as
  // its state says, until the deadline it carries.
  void hand(Connection conn);

 private:
  using Clock = Connection::Clock;

  struct Entry {
    Connection conn;
    std::list<Entry>::iterator self;
    bool lastRead = false;  // read once more at the deadline
  };

  void run();
  void applyPhase();
  void takeHandedOver();
  // Puts a connection on epoll and on the list.
  void enter(Connection conn);
  // Takes an entry off the list; its connection ends unless it was moved out.
  void forget(Entry& entry) { waiting_.erase(entry.self); }
  // Moves an entry to the back of the list under a new deadline, the latest there is.
  void renewDeadline(Entry& entry);
  void onReadable(Entry& entry);
  void onWritable(Entry& entry);
  // After a whole answer on a kept-alive connection: its next frame, or idling until it.
  void readNext(Entry& entry);
  // An idle kept-alive connection at its idle deadline: a next frame that has just started
  // is read like any other, otherwise the connection ends quietly.
  void lastLook(Connection conn);
  // Hands a connection whose buffer holds a whole frame to the deciding threads.
  void queueJob(Entry& entry);
  void expireDeadlines();
  void expireIdle();
  int epollTimeoutMs();

  ServeShared& shared_;
  ServeThread thread_;
  // Connections waiting for their peer, oldest deadline first: every connection has the
  // same time limit, so a new deadline goes at the back and the list stays sorted.
  std::list<Entry> waiting_;
  // Reads land here first; only an incomplete frame is copied out, so an idle or slow
  // connection costs no buffer of its own until its peer sends something.
  std::unique_ptr<char[]> scratch_;
  std::mutex handedMutex_;  // guards handed_
  std::vector<Connection> handed_;
};

}  // namespace webgate::daemon
