// The nf_tables reader over a scripted kernel: the input is every message the kernel sends
// while one table is read (the chain dump, then one rule dump per chain of the table, each
// ended by NLMSG_DONE), as in the captured ruleset. Input that does not split into messages
// is given to the chain and rule decoders as one payload.
#include <linux/netlink.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "firewall/ipset_name.h"
#include "firewall/nft_conn.h"
#include "firewall/nftables.h"
#include "fuzz_support.h"
#include "netlink/message.h"

namespace {

using namespace webgate;
namespace nft = firewall::nftables;

base::Result<std::string> lookup(std::uint16_t index) {
  if (index >= 16)
    return base::fail("Set with index " + std::to_string(index) + " in kernel does not exist.");
  return (index % 3 == 0 ? "plain" : "s.country-") + std::to_string(index);
}

// Answers each request with the next group of messages up to NLMSG_DONE.
class ScriptedConn final : public nft::NftConn {
 public:
  explicit ScriptedConn(std::vector<netlink::NetlinkMessage> messages) {
    replies_.emplace_back();
    for (auto& message : messages) {
      if (message.Header.Type == NLMSG_DONE)
        replies_.emplace_back();
      else
        replies_.back().push_back(std::move(message));
    }
  }
  base::Status sendRequest(netlink::NetlinkRequest& request) override {
    (void)request.Serialize();
    return {};
  }
  base::Result<std::vector<netlink::NetlinkMessage>> receiveReply() override {
    if (replies_.empty())
      return base::failErrno(EAGAIN);
    auto reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
  }

 private:
  std::deque<std::vector<netlink::NetlinkMessage>> replies_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const netlink::ByteView input(data, size);
  auto messages = netlink::splitDatagram(input);
  if (!messages) {
    (void)nft::unmarshalChain(input);
    (void)nft::unmarshalRule(input, lookup);
    return 0;
  }
  ScriptedConn conn(std::move(*messages));
  const auto table = nft::readTable(conn, "filter", false, lookup);
  if (!table)
    return 0;
  for (const nft::Chain& chain : table->Chains) {
    FUZZ_CHECK(chain.TableName == "filter");
    for (const nft::Rule& rule : chain.Rules)
      FUZZ_CHECK(rule.TargetIndex >= -1 &&
                 rule.TargetIndex < static_cast<int>(table->Chains.size()));
  }
  for (const bool followJumps : {false, true}) {
    for (const bool countryOnly : {false, true})
      (void)table->GetSetNames(followJumps, countryOnly);
  }
  return 0;
}
