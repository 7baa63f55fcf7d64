#include "netlink/socket.h"

#include <fmt/format.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace webgate::netlink {

namespace {

// Port id 0 is the kernel: the bind address (the kernel then picks our port id) and the
// destination of every send.
sockaddr_nl kernelAddress() {
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  return addr;
}

// The sender of a received datagram, when it is a netlink address.
std::optional<NetlinkAddress> netlinkSender(const sockaddr_storage& name, socklen_t len) {
  if (len < sizeof(sockaddr_nl) || name.ss_family != AF_NETLINK)
    return std::nullopt;
  sockaddr_nl nl;
  std::memcpy(&nl, &name, sizeof nl);
  return NetlinkAddress{nl.nl_family, nl.nl_pid, nl.nl_groups};
}

base::Error closedError(const char* what) {
  return base::Error(fmt::format("{} called on a closed socket", what));
}

}  // namespace

base::Result<std::unique_ptr<NetlinkSocket>> GetNetlinkSocket(int protocol, Syscalls& sys) {
  const int fd = sys.socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd < 0)
    return base::failErrno(errno);
  const sockaddr_nl lsa = kernelAddress();
  if (sys.bind(fd, reinterpret_cast<const sockaddr*>(&lsa), sizeof lsa) < 0) {
    const int err = errno;
    sys.close(fd);
    return base::failErrno(err);
  }
  return std::unique_ptr<NetlinkSocket>(new NetlinkSocket(fd, sys));
}

NetlinkSocket::~NetlinkSocket() {
  Close();
}

void NetlinkSocket::Close() {
  const int fd = fd_.exchange(-1);
  if (fd >= 0)
    sys_->close(fd);
}

base::Result<std::uint32_t> NetlinkSocket::GetPid() const {
  sockaddr_storage name{};
  socklen_t len = sizeof name;
  if (sys_->getsockname(fd_.load(), reinterpret_cast<sockaddr*>(&name), &len) < 0) {
    return base::failErrno(errno);
  }
  const auto self = netlinkSender(name, len);
  if (!self)
    return base::fail("Wrong socket type");
  return self->Pid;
}

base::Status NetlinkSocket::Send(NetlinkRequest& request) {
  return SendBytes(request.Serialize());
}

base::Status NetlinkSocket::SendBytes(ByteView datagram) {
  const int fd = fd_.load();
  if (fd < 0)
    return std::unexpected(closedError("Send"));
  const sockaddr_nl lsa = kernelAddress();
  for (;;) {
    const ssize_t n = sys_->sendto(fd, datagram.data(), datagram.size(), 0,
                                   reinterpret_cast<const sockaddr*>(&lsa), sizeof lsa);
    if (n < 0 && errno == EINTR)
      continue;  // interrupted before anything was sent
    if (n < 0)
      return base::failErrno(errno);
    // A datagram goes whole or not at all; anything else would cut a message in two.
    if (static_cast<std::size_t>(n) != datagram.size()) {
      return base::fail(fmt::format("netlink send: {} of {} bytes sent", n, datagram.size()));
    }
    return {};
  }
}

base::Result<Received> NetlinkSocket::Receive() {
  const int fd = fd_.load();
  if (fd < 0)
    return std::unexpected(closedError("Receive"));
  if (receiveBuffer_.size() != kReceiveBufferSize)
    receiveBuffer_.resize(kReceiveBufferSize);
  sockaddr_storage name{};
  iovec iov{receiveBuffer_.data(), receiveBuffer_.size()};
  msghdr msg{};
  msg.msg_name = &name;
  msg.msg_namelen = sizeof name;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  const ssize_t n = sys_->recvmsg(fd, &msg, 0);
  if (n < 0)
    return base::failErrno(errno);
  // A datagram cut to fit the buffer lost messages; say so rather than parse a fragment.
  if ((msg.msg_flags & MSG_TRUNC) != 0)
    return base::failErrno(EMSGSIZE);
  const auto from = netlinkSender(name, msg.msg_namelen);
  if (!from)
    return base::fail("Error converting to netlink sockaddr");
  auto messages = splitDatagram(ByteView(receiveBuffer_.data(), static_cast<std::size_t>(n)));
  if (!messages)
    return std::unexpected(messages.error());
  return Received{std::move(*messages), *from};
}

base::Result<std::size_t> NetlinkSocket::ReceiveDatagrams(std::span<DatagramSlot> slots,
                                                          bool wait) {
  const int fd = fd_.load();
  if (fd < 0)
    return std::unexpected(closedError("Receive"));
  if (slots.empty())
    return std::size_t{0};
  // On the stack: this runs once per batch execution and must not allocate.
  const std::size_t count = std::min(slots.size(), kMaxDatagramsPerCall);
  // Only the first `count` entries are set up and handed to the kernel.
  std::array<mmsghdr, kMaxDatagramsPerCall> headers;
  std::array<iovec, kMaxDatagramsPerCall> iovs;
  std::array<sockaddr_storage, kMaxDatagramsPerCall> names;
  for (std::size_t i = 0; i < count; ++i) {
    headers[i] = mmsghdr{};
    iovs[i] = iovec{slots[i].Buffer.data(), slots[i].Buffer.size()};
    headers[i].msg_hdr.msg_name = &names[i];
    headers[i].msg_hdr.msg_namelen = sizeof names[i];
    headers[i].msg_hdr.msg_iov = &iovs[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  const int n = sys_->recvmmsg(fd, headers.data(), static_cast<unsigned>(count),
                               wait ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
  if (n < 0)
    return base::failErrno(errno);
  for (int i = 0; i < n; ++i) {
    DatagramSlot& slot = slots[i];
    const msghdr& hdr = headers[i].msg_hdr;
    slot.Length = std::min<std::size_t>(headers[i].msg_len, slot.Buffer.size());
    slot.Truncated = (hdr.msg_flags & MSG_TRUNC) != 0;
    const auto from = netlinkSender(names[i], hdr.msg_namelen);
    slot.FromNetlink = from.has_value();
    slot.From = from.value_or(NetlinkAddress{});
  }
  return static_cast<std::size_t>(n);
}

base::Status NetlinkSocket::setTimeout(int name, std::chrono::nanoseconds timeout) {
  timeval tv{};
  if (timeout.count() > 0) {
    const auto us = (timeout.count() + 999) / 1000;
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  }
  if (sys_->setsockopt(fd_.load(), SOL_SOCKET, name, &tv, sizeof tv) < 0) {
    return base::failErrno(errno);
  }
  return {};
}

base::Status NetlinkSocket::SetSendTimeout(std::chrono::nanoseconds timeout) {
  return setTimeout(SO_SNDTIMEO, timeout);
}

base::Status NetlinkSocket::SetReceiveTimeout(std::chrono::nanoseconds timeout) {
  return setTimeout(SO_RCVTIMEO, timeout);
}

base::Status NetlinkSocket::SetIntOption(int level, int name, int value) {
  if (sys_->setsockopt(fd_.load(), level, name, &value, sizeof value) < 0) {
    return base::failErrno(errno);
  }
  return {};
}

}  // namespace webgate::netlink
