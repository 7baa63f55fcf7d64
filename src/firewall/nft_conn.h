// The nf_tables dump exchange: one request out, its multi-part answer back. The reader
// talks to the kernel through this small interface, so that its requests and its handling
// of replies are tested with a scripted kernel and captured messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "netlink/message.h"
#include "netlink/socket.h"

namespace webgate::firewall::nftables {

class NftConn {
 public:
  virtual ~NftConn() = default;
  // Sends one request (its sequence number is set here). Errors: the socket's.
  virtual base::Status sendRequest(netlink::NetlinkRequest& request) = 0;
  // Collects the answer to the last request: its data messages in order, up to the
  // NLMSG_DONE (or the acknowledgement) that ends it. A kernel error reply becomes that
  // system error; receive failures are returned unchanged.
  virtual base::Result<std::vector<netlink::NetlinkMessage>> receiveReply() = 0;
};

// A NETLINK_NETFILTER socket of its own, closed when the connection is destroyed.
class NetlinkNftConn final : public NftConn {
 public:
  // A kernel that does not answer within this time is taken as failed, so that a reader
  // never hangs the task that asked.
  static constexpr std::chrono::seconds kReceiveTimeout{5};

  static base::Result<std::unique_ptr<NetlinkNftConn>> open(
      netlink::Syscalls& sys = netlink::systemCalls());

  base::Status sendRequest(netlink::NetlinkRequest& request) override;
  base::Result<std::vector<netlink::NetlinkMessage>> receiveReply() override;

 private:
  NetlinkNftConn(std::unique_ptr<netlink::NetlinkSocket> sock, std::uint32_t pid)
      : sock_(std::move(sock)), pid_(pid) {}

  std::unique_ptr<netlink::NetlinkSocket> sock_;
  std::uint32_t pid_;
  std::uint32_t seq_ = 0;
};

}  // namespace webgate::firewall::nftables
