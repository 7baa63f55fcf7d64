#include "netlink/syscalls.h"

#include <unistd.h>

namespace webgate::netlink {

int Syscalls::socket(int domain, int type, int protocol) {
  return ::socket(domain, type, protocol);
}

int Syscalls::bind(int fd, const sockaddr* addr, socklen_t len) {
  return ::bind(fd, addr, len);
}

int Syscalls::getsockname(int fd, sockaddr* addr, socklen_t* len) {
  return ::getsockname(fd, addr, len);
}

int Syscalls::setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
  return ::setsockopt(fd, level, name, value, len);
}

ssize_t Syscalls::sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to,
                         socklen_t tolen) {
  return ::sendto(fd, buf, len, flags, to, tolen);
}

ssize_t Syscalls::recvmsg(int fd, msghdr* msg, int flags) {
  return ::recvmsg(fd, msg, flags);
}

int Syscalls::recvmmsg(int fd, mmsghdr* msgs, unsigned int vlen, int flags, timespec* timeout) {
  return ::recvmmsg(fd, msgs, vlen, flags, timeout);
}

int Syscalls::close(int fd) {
  return ::close(fd);
}

Syscalls& systemCalls() {
  static Syscalls real;
  return real;
}

}  // namespace webgate::netlink
