// The socket seam of the firewall readers: every kernel query opens its own socket, asks
// with getsockopt and closes it again. The interface lets tests stand in for the kernel
// (errors, short answers) without root.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <span>

#include "base/error.h"
#include "base/fd.h"

namespace webgate::firewall {

class SockHandler {
 public:
  virtual ~SockHandler() = default;
  // Opens the socket, close-on-exec. Fails with the system error unchanged.
  virtual base::Status setSock(int domain, int type, int protocol) = 0;
  // One getsockopt call with `buf` as the in/out buffer; returns the length the kernel
  // wrote back, or the system error unchanged.
  virtual base::Result<socklen_t> getSockOpt(int level, int name, std::span<std::byte> buf) = 0;
  // Closes the socket if it is open; harmless when it is not.
  virtual void closeSock() = 0;
};

// The real socket.
class SockHandle final : public SockHandler {
 public:
  base::Status setSock(int domain, int type, int protocol) override;
  base::Result<socklen_t> getSockOpt(int level, int name, std::span<std::byte> buf) override;
  void closeSock() override { sockFd_.reset(); }

 private:
  base::Fd sockFd_;
};

// Closes the handler's socket when it goes out of scope, so that every way out of a
// query closes what it opened.
class SockCloser {
 public:
  explicit SockCloser(SockHandler& sock) : sock_(sock) {}
  SockCloser(const SockCloser&) = delete;
  SockCloser& operator=(const SockCloser&) = delete;
  ~SockCloser() { sock_.closeSock(); }

 private:
  SockHandler& sock_;
};

}  // namespace webgate::firewall
