// A raw netlink socket bound to a kernel-assigned port id, talking to the kernel (port 0).
// It sends requests as datagrams and receives datagrams split into messages. One task uses
// a socket at a time; only Close may race with a reader, which it does safely by
// exchanging the descriptor for -1 atomically. Nothing here retries a failed call, except
// that a send interrupted by a signal (EINTR, nothing sent) is repeated.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "netlink/message.h"
#include "netlink/syscalls.h"

namespace webgate::netlink {

inline constexpr int kProtocolNetfilter = 12;  // NETLINK_NETFILTER

struct NetlinkAddress {
  std::uint16_t Family = 0;
  std::uint32_t Pid = 0;  // port id; 0 is the kernel
  std::uint32_t Groups = 0;
};

struct Received {
  std::vector<NetlinkMessage> Messages;
  NetlinkAddress From;
};

// One datagram of a multi-datagram receive, in a buffer the caller owns.
struct DatagramSlot {
  std::span<std::uint8_t> Buffer;
  std::size_t Length = 0;  // bytes that arrived, at most Buffer.size()
  NetlinkAddress From;
  bool FromNetlink = false;  // the sender's address was a netlink address
  bool Truncated = false;    // the datagram was longer than Buffer and lost its tail
};

class NetlinkSocket {
 public:
  // Receive reads every datagram into one buffer of this size.
  static constexpr std::size_t kReceiveBufferSize = 65536;
  // ReceiveDatagrams fills at most this many slots per call.
  static constexpr std::size_t kMaxDatagramsPerCall = 64;

  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  ~NetlinkSocket();

  // The port id the kernel assigned at bind time and writes into the Pid of every reply to
  // this socket. Errors: the system error of getsockname; "Wrong socket type" when the
  // local address is no netlink address.
  base::Result<std::uint32_t> GetPid() const;

  // Serializes the request and sends it as one datagram to the kernel. Errors: "Send called
  // on a closed socket"; the system error of sendto (EAGAIN after a send time-out).
  base::Status Send(NetlinkRequest& request);
  // Sends already serialized messages as one datagram (same errors as Send).
  base::Status SendBytes(ByteView datagram);

  // Receives one datagram and splits it into messages. Errors: "Receive called on a closed
  // socket"; the system error of recvmsg unchanged (EAGAIN after a receive time-out, EINTR,
  // ENOBUFS when the kernel dropped replies); EMSGSIZE when the datagram did not fit the
  // buffer; "Error converting to netlink sockaddr" when the sender is no netlink address;
  // "Got short response from netlink" under 16 bytes; EINVAL for an inconsistent header.
  base::Result<Received> Receive();

  // Receives up to min(slots.size(), kMaxDatagramsPerCall) datagrams with one recvmmsg call and
  // returns how many arrived (at least 1). With wait, it blocks for the first (bounded by the
  // receive time-out) and takes the rest only if already queued; without, it never blocks and fails
  // with EAGAIN when nothing is queued. Errors: "Receive called on a closed socket" and the system
  // errors, as Receive. Slots are not split or checked here.
  base::Result<std::size_t> ReceiveDatagrams(std::span<DatagramSlot> slots, bool wait);

  // SO_SNDTIMEO / SO_RCVTIMEO: whole seconds and the remaining microseconds, rounded up to
  // the next microsecond so that a positive time-out never becomes 0 (which means none).
  // Zero clears the time-out.
  base::Status SetSendTimeout(std::chrono::nanoseconds timeout);
  base::Status SetReceiveTimeout(std::chrono::nanoseconds timeout);
  base::Status SetIntOption(int level, int name, int value);

  int GetFd() const { return fd_.load(); }
  bool closed() const { return fd_.load() < 0; }
  // Closes the descriptor once; later calls and calls on a never-opened socket do nothing.
  void Close();

 private:
  friend base::Result<std::unique_ptr<NetlinkSocket>> GetNetlinkSocket(int protocol, Syscalls& sys);
  NetlinkSocket(int fd, Syscalls& sys) : fd_(fd), sys_(&sys) {}
  base::Status setTimeout(int name, std::chrono::nanoseconds timeout);

  std::atomic<int> fd_;
  Syscalls* sys_;
  Bytes receiveBuffer_;  // kReceiveBufferSize bytes once the first Receive needs it
};

// Opens an AF_NETLINK raw socket (close-on-exec) of `protocol` and binds it with port id 0,
// so that the kernel assigns a unique one. Errors: the system error of socket or bind (the
// descriptor is closed on a failed bind).
base::Result<std::unique_ptr<NetlinkSocket>> GetNetlinkSocket(int protocol,
                                                              Syscalls& sys = systemCalls());

}  // namespace webgate::netlink
