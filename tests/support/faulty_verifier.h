// Test support: a captcha verification service on 127.0.0.1 that misbehaves on purpose. It
// reads each HTTP request whole, then hangs, resets the connection, answers bytes that are
// not HTTP, or answers 200 with a body that is not JSON; or, once told to behave, accepts
// every answer. Kernel tests only: it listens on the loopback of the test's private network
// namespace.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace webgate::testing_support {

enum class VerifierFault { Hang, Reset, NotHttp, NotJson, None };

class FaultyVerifier {
 public:
  explicit FaultyVerifier(VerifierFault fault) : fault_(fault) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
        ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }

  ~FaultyVerifier() {
    const std::uint64_t one = 1;
    if (wake_ >= 0)
      (void)!::write(wake_, &one, sizeof one);
    if (thread_.joinable())
      thread_.join();
    for (const int fd : held_)
      ::close(fd);
    if (wake_ >= 0)
      ::close(wake_);
    if (listener_ >= 0)
      ::close(listener_);
  }
  FaultyVerifier(const FaultyVerifier&) = delete;
  FaultyVerifier& operator=(const FaultyVerifier&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/siteverify"; }
  int requests() const { return requests_; }
  // From the next request on.
  void setFault(VerifierFault fault) { fault_ = fault; }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR)
        return;
      if (fds[1].revents != 0)
        return;
      if ((fds[0].revents & POLLIN) == 0)
        continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0)
        continue;
      readRequest(client);
      ++requests_;
      misbehave(client);
    }
  }

  void misbehave(int client) {
    auto send = [client](const std::string& data) {
      (void)!::send(client, data.data(), data.size(), MSG_NOSIGNAL);
    };
    switch (fault_.load()) {
      case VerifierFault::Hang:
        held_.push_back(client);  // never answered; closed when the service ends
        return;
      case VerifierFault::Reset: {
        const linger abortive{1, 0};  // close sends RST instead of FIN
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        break;
      }
      case VerifierFault::NotHttp:
        send(std::string("\x16\x03\x01\x00\xff garbage \x00\x01\r\n\r\n\x7f", 20));
        break;
      case VerifierFault::NotJson: {
        const std::string body = "<html>maintenance</html>";
        send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        break;
      }
      case VerifierFault::None: {
        const std::string body = R"({"success": true})";
        send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        break;
      }
    }
    ::close(client);
  }

  // Reads the head and the Content-Length body, giving up after a second of silence.
  static void readRequest(int fd) {
    const timeval patience{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::string data;
    char buffer[4096];
    for (;;) {
      const auto headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        const auto at = data.find("Content-Length: ");
        const std::size_t want = at < headEnd ? std::stoul(data.substr(at + 16)) : 0;
        if (data.size() >= headEnd + 4 + want)
          return;
      }
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0)
        return;
      data.append(buffer, static_cast<std::size_t>(n));
    }
  }

  std::atomic<VerifierFault> fault_;
  int listener_ = -1;
  int wake_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace webgate::testing_support
