#include "wire/frame.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace webgate::wire {

namespace {

// The reader's first buffer; it doubles up to kMaxFrameBuffer as a frame needs it.
constexpr std::size_t kStartBuffer = 4096;

}  // namespace

ScanResult ScanMsg(std::string_view buffered, bool /*atEOF*/) {
  // With exactly two bytes the reader asks for more even when they announce an empty body:
  // a zero-length frame is only yielded once a further byte has arrived.
  if (buffered.size() <= 2)
    return {};
  const std::size_t length =
      (static_cast<std::size_t>(static_cast<unsigned char>(buffered[0])) << 8) |
      static_cast<unsigned char>(buffered[1]);
  if (buffered.size() < length + 2)
    return {};
  return {.advance = length + 2, .token = buffered.substr(2, length), .final = true};
}

std::string frameMessage(std::string_view body) {
  if (body.size() > kMaxFrameBody)
    return {};
  std::string frame;
  frame.reserve(body.size() + 2);
  frame.push_back(static_cast<char>((body.size() >> 8) & 0xFF));
  frame.push_back(static_cast<char>(body.size() & 0xFF));
  frame.append(body);
  return frame;
}

base::Result<std::optional<std::string>> readFrame(int fd, std::string_view peer) {
  std::string buffer(kStartBuffer, '\0');
  std::size_t filled = 0;
  while (true) {
    if (filled == buffer.size()) {
      if (buffer.size() >= kMaxFrameBuffer)
        return base::fail(std::string(kErrTokenTooLong));
      buffer.resize(std::min(buffer.size() * 2, kMaxFrameBuffer));
    }
    const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      const int err = errno;
      return base::fail(base::Error::fromErrno(err).wrap("read unix " + std::string(peer)));
    }
    filled += static_cast<std::size_t>(n);
    const bool atEOF = n == 0;
    const ScanResult scan = ScanMsg(std::string_view(buffer.data(), filled), atEOF);
    if (scan.token)
      return std::optional<std::string>(std::string(*scan.token));
    if (atEOF)
      return std::optional<std::string>();
  }
}

}  // namespace webgate::wire
