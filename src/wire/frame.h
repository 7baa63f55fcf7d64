// Framing of the Unix-socket protocol: every message travels behind a 2-byte big-endian
// length. A connection carries exactly one frame in each direction, so the splitter marks
// its first frame final and nothing after it is ever read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace webgate::wire {

// The reader's buffer never grows beyond this, so the largest frame it can hold is 65,536
// bytes: a body of 65,534. A declared length of 65,535 can never be read.
inline constexpr std::size_t kMaxFrameBuffer = 65536;
// The largest body a 2-byte length can describe.
inline constexpr std::size_t kMaxFrameBody = 65535;
// The reader's error when its full buffer still holds no complete frame.
inline constexpr std::string_view kErrTokenTooLong = "bufio.Scanner: token too long";

struct ScanResult {
  std::size_t advance = 0;
  std::optional<std::string_view> token;  // a view into the scanned buffer
  bool final = false;
};

// The frame splitter. With 2 or fewer bytes buffered, or fewer than the declared length
// plus 2, it asks for more (advance 0, no token); otherwise it consumes the frame and
// yields its body as the final token. At end of input an incomplete frame yields nothing
// and is no error.
ScanResult ScanMsg(std::string_view buffered, bool atEOF);

// The 2-byte big-endian length followed by the body. A body longer than kMaxFrameBody
// cannot be framed: the result is then empty (never a frame whose length disagrees with
// its body).
std::string frameMessage(std::string_view body);

// Reads the one frame of a connection from a blocking descriptor, with a buffer that grows
// up to kMaxFrameBuffer. Returns the body; nothing when the stream ended without a complete
// frame; kErrTokenTooLong when the full buffer holds no complete frame; or the read error,
// "read unix <peer>: <errno text>" with the errno kept.
base::Result<std::optional<std::string>> readFrame(int fd, std::string_view peer = {});

}  // namespace webgate::wire
