// A scripted stand-in for the kernel behind netlink::Syscalls: it records what is sent and
// which socket options are set, answers sends through a callback, hands out queued
// datagrams, and injects errors, so that socket and batch logic is tested without root.
#pragma once

#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "netlink/message.h"
#include "netlink/syscalls.h"

namespace webgate::testing {

using netlink::Bytes;

inline void appendHost32(Bytes& out, std::uint32_t v) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
  out.insert(out.end(), p, p + 4);
}

inline void appendHost16(Bytes& out, std::uint16_t v) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
  out.insert(out.end(), p, p + 2);
}

// One netlink message: header then payload, padded to 4.
inline Bytes message(std::uint16_t type, std::uint16_t flags, std::uint32_t seq, std::uint32_t pid,
                     const Bytes& payload = {}) {
  Bytes out;
  appendHost32(out, static_cast<std::uint32_t>(16 + payload.size()));
  appendHost16(out, type);
  appendHost16(out, flags);
  appendHost32(out, seq);
  appendHost32(out, pid);
  out.insert(out.end(), payload.begin(), payload.end());
  out.resize(netlink::alignTo4(out.size()), 0);
  return out;
}

// An acknowledgement (NLMSG_ERROR) carrying `code` and the acknowledged request's header.
inline Bytes ack(std::uint32_t seq, std::uint32_t pid, std::int32_t code) {
  Bytes payload;
  appendHost32(payload, static_cast<std::uint32_t>(code));
  payload.resize(payload.size() + 16, 0);
  return message(NLMSG_ERROR, NLM_F_CAPPED, seq, pid, payload);
}

inline Bytes done(std::uint32_t seq, std::uint32_t pid, std::int32_t code = 0) {
  Bytes payload;
  appendHost32(payload, static_cast<std::uint32_t>(code));
  return message(NLMSG_DONE, NLM_F_MULTI, seq, pid, payload);
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The messages of lines written to the plain process log ("2006/01/02 15:04:05 msg"); a line
// without that date and time prefix is returned whole, prefixed with "UNPREFIXED: ".
inline std::vector<std::string> plainLogMessages(const std::string& captured) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < captured.size()) {
    std::size_t end = captured.find('\n', pos);
    if (end == std::string::npos)
      end = captured.size();
    const std::string line = captured.substr(pos, end - pos);
    pos = end + 1;
    const std::string shape = "dddd/dd/dd dd:dd:dd ";
    bool prefixed = line.size() >= shape.size();
    for (std::size_t i = 0; prefixed && i < shape.size(); ++i) {
      prefixed = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                 : line[i] == shape[i];
    }
    out.push_back(prefixed ? line.substr(shape.size()) : "UNPREFIXED: " + line);
  }
  return out;
}

class FakeSyscalls : public netlink::Syscalls {
 public:
  struct Datagram {
    Bytes bytes;
    std::uint32_t fromPid = 0;
    bool fromNetlink = true;
  };
  struct Timeout {
    int name;
    timeval value;
  };

  std::uint32_t portId = 4242;
  int nextFd = 100;
  std::deque<int> socketErrors;  // errno of the next socket() calls; 0 lets one succeed
  int bindErrno = 0;
  int getsocknameErrno = 0;
  bool localAddressIsNetlink = true;
  std::deque<int> sendErrors;     // errno of the next sendto() calls; 0 lets one succeed
  std::deque<int> receiveErrors;  // errno of the next receive calls; 0 lets one go on
  std::deque<Datagram> queue;     // what the kernel has queued for the socket
  // The kernel's side of a send: called with the messages of each datagram sent.
  std::function<void(const std::vector<netlink::NetlinkMessage>&)> onSend;
  // Called when a blocking receive finds nothing queued; without it the wait times out.
  std::function<void()> onWait;

  std::vector<Bytes> sent;
  std::vector<Timeout> timeouts;  // SO_SNDTIMEO / SO_RCVTIMEO in the order set
  std::vector<int> closedFds;
  std::vector<std::string> calls;  // "send", "recv", "recv-wait" in order
  std::size_t maxQueued = 0;

  int socket(int, int, int) override {
    if (!socketErrors.empty()) {
      const int err = socketErrors.front();
      socketErrors.pop_front();
      if (err != 0)
        return fail(err);
    }
    return nextFd++;
  }
  int bind(int, const sockaddr*, socklen_t) override { return bindErrno ? fail(bindErrno) : 0; }
  int getsockname(int, sockaddr* addr, socklen_t* len) override {
    if (getsocknameErrno)
      return fail(getsocknameErrno);
    if (!localAddressIsNetlink) {
      sockaddr_in in{};
      in.sin_family = AF_INET;
      std::memcpy(addr, &in, sizeof in);
      *len = sizeof in;
      return 0;
    }
    sockaddr_nl nl{};
    nl.nl_family = AF_NETLINK;
    nl.nl_pid = portId;
    std::memcpy(addr, &nl, sizeof nl);
    *len = sizeof nl;
    return 0;
  }
  int setsockopt(int, int level, int name, const void* value, socklen_t) override {
    if (level == SOL_SOCKET && (name == SO_SNDTIMEO || name == SO_RCVTIMEO)) {
      timeouts.push_back(Timeout{name, *static_cast<const timeval*>(value)});
    }
    return 0;
  }
  ssize_t sendto(int, const void* buf, size_t len, int, const sockaddr*, socklen_t) override {
    calls.push_back("send");
    if (!sendErrors.empty()) {
      const int err = sendErrors.front();
      sendErrors.pop_front();
      if (err != 0)
        return fail(err);
    }
    const auto* p = static_cast<const std::uint8_t*>(buf);
    sent.emplace_back(p, p + len);
    if (onSend) {
      auto messages = netlink::splitDatagram(sent.back());
      if (messages)
        onSend(*messages);
    }
    maxQueued = std::max(maxQueued, queue.size());
    return static_cast<ssize_t>(len);
  }
  ssize_t recvmsg(int, msghdr* msg, int flags) override {
    calls.push_back((flags & MSG_DONTWAIT) ? "recv" : "recv-wait");
    if (int err = injected(); err != 0)
      return fail(err);
    if (queue.empty() && !(flags & MSG_DONTWAIT) && onWait)
      onWait();
    if (queue.empty())
      return fail(EAGAIN);
    return static_cast<ssize_t>(deliver(*msg));
  }
  int recvmmsg(int, mmsghdr* msgs, unsigned int vlen, int flags, timespec*) override {
    const bool wait = (flags & MSG_DONTWAIT) == 0;
    calls.push_back(wait ? "recv-wait" : "recv");
    if (int err = injected(); err != 0)
      return fail(err);
    if (queue.empty() && wait && onWait)
      onWait();
    if (queue.empty())
      return fail(EAGAIN);
    unsigned int n = 0;
    while (n < vlen && !queue.empty()) {
      msgs[n].msg_len = static_cast<unsigned>(deliver(msgs[n].msg_hdr));
      ++n;
    }
    return static_cast<int>(n);
  }
  int close(int fd) override {
    closedFds.push_back(fd);
    return 0;
  }

  // Queues one datagram from the kernel.
  void push(Bytes bytes, std::uint32_t fromPid = 0) {
    queue.push_back(Datagram{std::move(bytes), fromPid, true});
  }

  std::size_t sendCount() const {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "send"));
  }

 private:
  static int fail(int err) {
    errno = err;
    return -1;
  }
  int injected() {
    if (receiveErrors.empty())
      return 0;
    const int err = receiveErrors.front();
    receiveErrors.pop_front();
    return err;
  }
  std::size_t deliver(msghdr& msg) {
    Datagram d = std::move(queue.front());
    queue.pop_front();
    const std::size_t room = msg.msg_iov[0].iov_len;
    const std::size_t n = std::min(room, d.bytes.size());
    std::memcpy(msg.msg_iov[0].iov_base, d.bytes.data(), n);
    msg.msg_flags = d.bytes.size() > room ? MSG_TRUNC : 0;
    if (d.fromNetlink) {
      sockaddr_nl nl{};
      nl.nl_family = AF_NETLINK;
      nl.nl_pid = d.fromPid;
      std::memcpy(msg.msg_name, &nl, sizeof nl);
      msg.msg_namelen = sizeof nl;
    } else {
      sockaddr_in in{};
      in.sin_family = AF_INET;
      std::memcpy(msg.msg_name, &in, sizeof in);
      msg.msg_namelen = sizeof in;
    }
    return n;
  }
};

}  // namespace webgate::testing
