// The ipset socket pool. Each IPSetSocketBatch owns one NETLINK_NETFILTER socket and runs a
// list of ipset requests on it: it sends them, then reads replies until every request is
// complete, pairing each reply with its request by port id and sequence number. The pool
// (IPSetSocketFactory) hands batches to one holder at a time and takes them back; its
// sequence counter is shared by all batches, so a reply that arrives late for an abandoned
// execution can never be taken for one of a later execution on the same socket.
//
// Life of a batch:
//
//   idle (in the pool) --Acquire--> held --Execute/Reset, any number of times--> held
//   held --Release--> idle, or closed when the pool has been closed meanwhile
//   idle --pool Close--> closed (socket closed)
//
// How an execution talks to the kernel. The kernel runs every request of a datagram inside
// send() and queues its replies before send() returns, so all requests go out in one
// datagram and the acknowledgements of TESTs are taken with one recvmmsg: a couple of system
// calls for the whole list instead of two per request. The deadline is checked once before
// that one send and before every receive; a receive that would block runs under a socket
// time-out set to the time left. The send gets no time-out: the kernel processes a datagram
// addressed to it inside send() and never makes the sender wait for buffer space, so
// SO_SNDTIMEO could not shorten it.
//
// Two limits keep the kernel from dropping replies: at most kMaxOutstanding requests are
// sent before their replies are read (the socket's default receive buffer holds about 256
// acknowledgements), and at most one dump (LIST) is running at a time, since the kernel
// answers a second one on the same socket with EBUSY. A longer list is sent in windows that
// respect both, each window sent whole before its replies are read. After an execution
// that ended early, replies may still wait in the socket: the next execution drains them
// before it sends, and they could not be mistaken for its own in any case.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"
#include "base/ipset_proto.h"
#include "netlink/message.h"
#include "netlink/socket.h"
#include "netlink/syscalls.h"

namespace webgate::ipset {

class IPSetSocketFactory;

class IPSetSocketBatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Requests sent before their replies are read.
  static constexpr std::size_t kMaxOutstanding = 128;

  // A batch outside any pool: its sequence numbers come from its own counter (starting at
  // 0) and Release closes its socket. Errors: those of GetNetlinkSocket and GetPid (the
  // socket is closed on a failed GetPid).
  static base::Result<std::unique_ptr<IPSetSocketBatch>> NewIPSetSocketBatch(
      netlink::Syscalls& sys = netlink::systemCalls());

  IPSetSocketBatch(const IPSetSocketBatch&) = delete;
  IPSetSocketBatch& operator=(const IPSetSocketBatch&) = delete;
  ~IPSetSocketBatch();

  // The requests to run, appended by the holder. Execute writes their sequence numbers.
  std::vector<netlink::NetlinkRequest> req;

  // Appends a TEST of `address` in the set `setName` (as newIpsetTestRequest builds it)
  // laid out straight into the datagram to send, with no NetlinkRequest made: the path of
  // every client request. An execution runs either req or the TESTs added here; with both
  // Execute fails ("requests and added TESTs in one execution").
  void AddTest(std::string_view setName, const base::IpAddress& address);
  // AddTest for every set of `sets` of the address's family, in their order. The TESTs of a
  // list are laid out once per family and kept with the batch, which holds the list while
  // they are kept: a request then copies them and writes its address in. A list is known
  // by its address, so a list must not change once published; a new one is a new object.
  void AddTests(const std::shared_ptr<const std::vector<base::IPSetProto>>& sets,
                const base::IpAddress& address);
  // After Execute: per request, the payloads of its data messages in arrival order.
  std::vector<std::vector<netlink::Bytes>> Msgs;
  // After Execute: per request, the error the kernel acknowledged (none = success; for a
  // TEST that means the address is in the set). An entry whose reply never arrived is
  // empty too: after a failed Execute only Answered tells the two apart.
  std::vector<std::optional<base::Error>> Errors;
  // After Execute: per request, whether its final reply arrived (all true on success).
  std::vector<bool> Answered;

  // Runs every request of req, or every added TEST; with none it returns at once and touches
  // nothing. On success entry i of Msgs and Errors holds the outcome of request i. Errors:
  // "timeout" (isTimeout) when the deadline passed before a send or a receive (requests not
  // yet sent are not sent); the socket's system errors (EAGAIN when a socket time-out expired,
  // ENOBUFS when the kernel dropped replies, ...); the datagram errors of
  // netlink::NetlinkSocket::Receive. After an error Msgs and Errors hold what had arrived,
  // and Answered says which requests that was.
  base::Status Execute();
  // Empties req, the added TESTs, Msgs, Errors and Answered.
  void Reset();
  // Gives the batch back: Reset, clear the deadline and the socket time-outs, then return
  // to the pool, or close the socket when the pool is closed or there is none. Never fails.
  void Release();

  // No send or receive starts once the deadline has passed.
  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  void ClearDeadline() { deadline_.reset(); }
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // One past the sequence number of the last request executed.
  std::uint32_t seq() const { return seq_; }
  // The socket's port id, expected in the Pid of every reply.
  std::uint32_t pid() const { return pid_; }
  bool closed() const { return nl_->closed(); }

 private:
  friend class IPSetSocketFactory;
  IPSetSocketBatch(std::unique_ptr<netlink::NetlinkSocket> nl, std::uint32_t pid);

  struct Execution;
  // One request of the execution, serialized in outgoing_.
  struct Outgoing {
    std::size_t offset = 0;
    std::uint32_t len = 0;  // its header's length
    std::uint16_t flags = 0;
    bool dump = false;
    bool ackOnly = true;
  };
  // The TESTs of one list for one family, laid out for the address they were first made
  // for; the address bytes of each end its message.
  struct ListTests {
    std::shared_ptr<const std::vector<base::IPSetProto>> sets;
    int family = 0;
    netlink::Bytes messages;
    std::vector<Outgoing> index;  // offsets into messages
  };
  // Lists kept at most. When one more is asked for, those that nobody else holds any longer
  // are dropped, and should none be, the cache starts over.
  static constexpr std::size_t kListTestsKept = 16;
  const ListTests& listTestsFor(const std::shared_ptr<const std::vector<base::IPSetProto>>& sets,
                                const base::IpAddress& address);
  // A TEST appended to `out`, and where it lies there.
  static Outgoing appendTest(netlink::Bytes& out, std::string_view setName,
                             const base::IpAddress& address);
  void startAdding();
  void serializeRequests();
  std::uint32_t takeSequenceNumbers(std::uint32_t n);
  std::size_t takeWindow(Execution& ex, std::size_t begin);
  base::Status checkDeadline();
  base::Status setReceiveTimeoutForWait();
  base::Status sendWindow(Execution& ex, std::size_t end);
  base::Status receiveWindow(Execution& ex);
  base::Status receiveBatched(Execution& ex);
  std::span<netlink::DatagramSlot> layOutSlots(std::size_t slotSize, std::size_t wanted);
  bool fromKernel(const netlink::NetlinkAddress& from) const;
  void takeDatagram(Execution& ex, netlink::ByteView bytes, const netlink::NetlinkAddress& from);
  void takeMessage(Execution& ex, const netlink::NetlinkMessageView& message);
  bool isOwn(const Execution& ex, const netlink::NlMsghdr& header) const;
  void complete(Execution& ex, std::size_t i);
  void drainLateReplies();

  IPSetSocketFactory* factory_ = nullptr;  // none for a lone batch or once the pool closed
  std::unique_ptr<netlink::NetlinkSocket> nl_;
  std::uint32_t pid_;
  std::uint32_t seq_ = 0;
  std::optional<Clock::time_point> deadline_;
  bool receiveTimeoutSet_ = false;
  bool mayHoldLateReplies_ = false;
  netlink::Bytes outgoing_;              // every request of the execution, back to back
  std::vector<Outgoing> outgoingIndex_;  // where each one is, and what it expects back
  std::size_t added_ = 0;                // TESTs added since the last Reset
  std::vector<ListTests> listTests_;
  netlink::Bytes arena_;     // receive slots, netlink::NetlinkSocket::kReceiveBufferSize bytes
  std::size_t ackSlot_ = 0;  // slot size that holds any acknowledgement of the window sent
  std::vector<netlink::DatagramSlot> slots_;
  bool idle_ = false;  // in the pool's queue; guarded by the pool's mutex
};

// Holds one batch and releases it when it goes out of scope; also keeps the pool alive.
class BatchLease {
 public:
  BatchLease() = default;
  BatchLease(std::shared_ptr<IPSetSocketFactory> pool, IPSetSocketBatch* batch)
      : pool_(std::move(pool)), batch_(batch) {}
  BatchLease(BatchLease&& other) noexcept
      : pool_(std::move(other.pool_)), batch_(std::exchange(other.batch_, nullptr)) {}
  BatchLease& operator=(BatchLease&& other) noexcept;
  BatchLease(const BatchLease&) = delete;
  BatchLease& operator=(const BatchLease&) = delete;
  ~BatchLease() { reset(); }

  IPSetSocketBatch* get() const { return batch_; }
  IPSetSocketBatch* operator->() const { return batch_; }
  IPSetSocketBatch& operator*() const { return *batch_; }
  explicit operator bool() const { return batch_ != nullptr; }
  // Releases the batch now.
  void reset();

 private:
  std::shared_ptr<IPSetSocketFactory> pool_;
  IPSetSocketBatch* batch_ = nullptr;
};

class IPSetSocketFactory : public std::enable_shared_from_this<IPSetSocketFactory> {
 public:
  // A pool of `count` batches. Errors: "ipset socket pool needs at least one socket, got
  // %d" for count < 1; the first batch's creation error (the pool is closed, so every
  // socket made so far is closed).
  static base::Result<std::shared_ptr<IPSetSocketFactory>> NewIPSetFactory(
      int count, netlink::Syscalls& sys = netlink::systemCalls());

  IPSetSocketFactory(const IPSetSocketFactory&) = delete;
  IPSetSocketFactory& operator=(const IPSetSocketFactory&) = delete;
  ~IPSetSocketFactory();

  // The next idle batch, waiting as long as none is idle. Errors: "closed" (isClosed) once
  // the pool is closed; a waiting caller is woken with it. The pool must outlive the
  // batch; AcquireLease ties the two together.
  base::Result<IPSetSocketBatch*> Acquire();
  base::Result<BatchLease> AcquireLease();

  // Closes the pool once (later calls do nothing): Acquire fails from now on, idle batches
  // lose their sockets at once, held ones when their holder releases them.
  void Close();

  std::size_t size() const { return batches_.size(); }
  std::size_t idleCount() const;
  // The next sequence number to hand out.
  std::uint32_t nextSeq() const { return seq_.load(); }

 private:
  friend class IPSetSocketBatch;
  IPSetSocketFactory() = default;
  void giveBack(IPSetSocketBatch* batch);

  std::atomic<std::uint32_t> seq_{1};
  std::vector<std::unique_ptr<IPSetSocketBatch>> batches_;  // every batch, idle or held
  mutable std::mutex idleMutex_;                            // guards idle_, closed_
  std::condition_variable idleAvailable_;
  std::deque<IPSetSocketBatch*> idle_;
  bool closed_ = false;
  std::once_flag closeOnce_;
};

}  // namespace webgate::ipset
