// The system calls that a netlink socket makes, behind a small interface, so that tests can
// inject EINTR, EAGAIN, ENOBUFS, short or truncated datagrams and a scripted kernel without
// root. Every call follows the C library's contract: -1 and errno on failure.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

namespace webgate::netlink {

class Syscalls {
 public:
  virtual ~Syscalls() = default;
  virtual int socket(int domain, int type, int protocol);
  virtual int bind(int fd, const sockaddr* addr, socklen_t len);
  virtual int getsockname(int fd, sockaddr* addr, socklen_t* len);
  virtual int setsockopt(int fd, int level, int name, const void* value, socklen_t len);
  virtual ssize_t sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to,
                         socklen_t tolen);
  virtual ssize_t recvmsg(int fd, msghdr* msg, int flags);
  virtual int recvmmsg(int fd, mmsghdr* msgs, unsigned int vlen, int flags, timespec* timeout);
  virtual int close(int fd);
};

// The real system calls.
Syscalls& systemCalls();

}  // namespace webgate::netlink
