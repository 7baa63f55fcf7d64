#include "firewall/sock.h"

#include <cerrno>

namespace webgate::firewall {

base::Status SockHandle::setSock(int domain, int type, int protocol) {
  sockFd_.reset();
  const int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
  if (fd < 0)
    return base::failErrno(errno);
  sockFd_ = base::Fd(fd);
  return {};
}

base::Result<socklen_t> SockHandle::getSockOpt(int level, int name, std::span<std::byte> buf) {
  if (!sockFd_)
    return base::failErrno(EBADF);
  auto len = static_cast<socklen_t>(buf.size());
  if (::getsockopt(sockFd_.get(), level, name, buf.data(), &len) != 0) {
    return base::failErrno(errno);
  }
  return len;
}

}  // namespace webgate::firewall
