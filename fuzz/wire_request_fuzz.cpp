// The daemon's side of a connection: the frame splitter over whatever a peer sent, then the
// Request decoder over the frame's body. The Response and Header decoders (gatecheck's side)
// run on the same bytes. A record that decodes must survive its own encoding unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "wire/frame.h"
#include "wire/message.h"

namespace {

using namespace webgate;

template <typename Message>
void decode(std::string_view body) {
  Message message;
  if (!message.Unmarshal(body))
    return;
  const std::string encoded = message.Marshal();
  FUZZ_CHECK(encoded.size() == message.Size());
  Message again;
  FUZZ_CHECK(again.Unmarshal(encoded).has_value());
  FUZZ_CHECK(again == message);
}

// The in-place decoder agrees with the copying one on every input: the same record, or the
// same refusal.
void decodeInPlace(std::string_view body) {
  wire::Request request;
  const auto copied = request.Unmarshal(body);
  wire::RequestView view;
  const auto viewed = view.Unmarshal(body);
  FUZZ_CHECK(copied.has_value() == viewed.has_value());
  if (copied) {
    FUZZ_CHECK(view.toRequest() == request);
  } else {
    FUZZ_CHECK(copied.error().text() == viewed.error().text());
  }
}

void decodeAll(std::string_view body) {
  decode<wire::Request>(body);
  decodeInPlace(body);
  decode<wire::Response>(body);
  decode<wire::Header>(body);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const bool atEOF : {false, true}) {
    const wire::ScanResult scan = wire::ScanMsg(input, atEOF);
    if (!scan.token) {
      FUZZ_CHECK(scan.advance == 0);
      continue;
    }
    // The token is the body of the first frame, in place behind its 2-byte length.
    FUZZ_CHECK(size >= 2);
    const std::size_t length = (std::size_t{data[0]} << 8) | data[1];
    FUZZ_CHECK(scan.token->size() == length);
    FUZZ_CHECK(scan.token->data() == input.data() + 2);
    FUZZ_CHECK(scan.advance == length + 2);
    FUZZ_CHECK(scan.final);
    decodeAll(*scan.token);
    FUZZ_CHECK(wire::frameMessage(*scan.token) == input.substr(0, scan.advance));
  }
  decodeAll(input);
  return 0;
}
