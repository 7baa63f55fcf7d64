#include "firewall/nft_conn.h"

#include <linux/netlink.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace webgate::firewall::nftables {

base::Result<std::unique_ptr<NetlinkNftConn>> NetlinkNftConn::open(netlink::Syscalls& sys) {
  auto sock = netlink::GetNetlinkSocket(netlink::kProtocolNetfilter, sys);
  if (!sock)
    return std::unexpected(sock.error());
  auto pid = (*sock)->GetPid();
  if (!pid)
    return std::unexpected(pid.error());
  if (auto timeout = (*sock)->SetReceiveTimeout(kReceiveTimeout); !timeout) {
    return std::unexpected(timeout.error());
  }
  return std::unique_ptr<NetlinkNftConn>(new NetlinkNftConn(std::move(*sock), *pid));
}

base::Status NetlinkNftConn::sendRequest(netlink::NetlinkRequest& request) {
  request.Header.Seq = ++seq_;
  return sock_->Send(request);
}

base::Result<std::vector<netlink::NetlinkMessage>> NetlinkNftConn::receiveReply() {
  std::vector<netlink::NetlinkMessage> replies;
  for (;;) {
    auto received = sock_->Receive();
    // A signal handled by this thread cuts a receive with a time-out short; nothing is lost.
    if (!received && received.error().isErrno(EINTR))
      continue;
    if (!received)
      return std::unexpected(received.error());
    if (received->From.Pid != 0)
      continue;  // only the kernel answers
    for (auto& message : received->Messages) {
      // A late part of an earlier, abandoned exchange is not part of this answer.
      if (message.Header.Seq != seq_ || message.Header.Pid != pid_)
        continue;
      switch (message.Header.Type) {
        case NLMSG_NOOP:
          continue;
        case NLMSG_DONE:
          return replies;
        case NLMSG_ERROR: {
          std::int32_t code = 0;
          if (message.Data.size() < sizeof code) {
            return base::fail(
                fmt::format("netlink error message of {} bytes is too short", message.Data.size()));
          }
          std::memcpy(&code, message.Data.data(), sizeof code);
          if (code == 0)
            return replies;  // the acknowledgement ends the answer
          // The kernel sends a negative errno; anything else is no error we can name.
          return base::failErrno(code < 0 && code > -4096 ? -code : EPROTO);
        }
        case NLMSG_OVERRUN:
          return base::failErrno(ENOBUFS);
        default:
          replies.push_back(std::move(message));
      }
    }
  }
}

}  // namespace webgate::firewall::nftables
