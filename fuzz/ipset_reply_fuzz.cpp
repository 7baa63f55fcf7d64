// What the ipset client does with the kernel's answer to LIST and HEADER: split each
// datagram into messages, scan their attribute lists (nested ones too), and fold the
// payloads into one result. The input is a reply as it arrives: netlink messages back to
// back, headers included.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "ipset/reply.h"
#include "netlink/attribute.h"
#include "netlink/message.h"

namespace {

using namespace webgate;
using netlink::ByteView;

// Reads every attribute the way a decoder may, descending into nests; the depth bound is
// the fuzzer's own, the kernel nests a handful of levels.
void walkAttributes(ByteView bytes, const std::uint8_t* begin, const std::uint8_t* end, int depth) {
  std::size_t count = 0;
  for (const netlink::Attribute& attr : netlink::ParseAttributes(bytes)) {
    // Every value is a view inside the message it came from.
    FUZZ_CHECK(attr.Value.data() >= begin && attr.Value.data() + attr.Value.size() <= end);
    (void)attr.Uint8();
    (void)attr.Uint32();
    (void)attr.Uint64();
    (void)attr.String();
    (void)netlink::formatAttribute(attr);
    if (depth < 8)
      walkAttributes(attr.Value, begin, end, depth + 1);
    ++count;
  }
  // Each attribute takes at least its 4-byte header.
  FUZZ_CHECK(count <= bytes.size() / netlink::kAttributeHeaderLen);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView datagram(data, size);
  std::vector<netlink::Bytes> payloads;
  const auto walked = netlink::forEachMessage(datagram, [&](const netlink::NetlinkMessageView& m) {
    FUZZ_CHECK(m.Header.Len >= netlink::kMessageHeaderLen);
    FUZZ_CHECK(m.Data.data() >= data && m.Data.data() + m.Data.size() <= data + size);
    walkAttributes(m.Data, data, data + size, 0);
    if (m.Data.size() >= 4)
      walkAttributes(m.Data.subspan(4), data, data + size, 0);
    payloads.emplace_back(m.Data.begin(), m.Data.end());
  });

  // The copying split agrees with the in-place walk, message for message.
  const auto copies = netlink::splitDatagram(datagram);
  FUZZ_CHECK(copies.has_value() == walked.has_value());
  if (copies) {
    FUZZ_CHECK(copies->size() == payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i)
      FUZZ_CHECK((*copies)[i].Data == payloads[i]);
  }

  (void)ipset::ipsetDeserialize(payloads);
  if (payloads.empty()) {
    // A datagram that does not split is decoded as one payload, as a damaged reply could be.
    (void)ipset::ipsetDeserialize(std::vector<netlink::Bytes>{netlink::Bytes(data, data + size)});
    (void)ipset::parseIPSetEntry(datagram);
  }
  return 0;
}
