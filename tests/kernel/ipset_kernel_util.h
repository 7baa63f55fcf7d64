// Helpers of the ipset kernel tests: a guard that refuses to touch the host's sets, the
// ipset tool, and a raw exchange that keeps the kernel's reply bytes as they arrived.
#pragma once

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "netlink/message.h"
#include "netlink/socket.h"

namespace webgate::testing {

// True inside a network namespace of its own, made for the test run (ctest starts these
// tests under unshare --net): it has no interface but loopback. A host always has more.
inline bool inPrivateNetns() {
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr)
    return false;
  bool onlyLoopback = true;
  for (const struct if_nameindex* n = names; n->if_index != 0; ++n) {
    if (std::string(n->if_name) != "lo")
      onlyLoopback = false;
  }
  ::if_freenameindex(names);
  return onlyLoopback;
}

#define WEBGATE_REQUIRE_PRIVATE_NETNS()                                                   \
  do {                                                                                    \
    if (!::webgate::testing::inPrivateNetns()) {                                          \
      GTEST_SKIP() << "needs a private network namespace (run through ctest, which uses " \
                      "unshare --net); the host's ipsets are never touched";              \
    }                                                                                     \
  } while (0)

// Runs the ipset tool; its exit status.
inline int ipsetTool(const std::string& args) {
  const std::string command = "ipset " + args + " 2>/dev/null";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Feeds a script to "ipset restore"; its exit status.
inline int ipsetRestore(const std::string& script) {
  std::FILE* pipe = ::popen("ipset restore 2>/dev/null", "w");
  if (pipe == nullptr)
    return -1;
  std::fwrite(script.data(), 1, script.size(), pipe);
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Removes every set of the namespace; list:set members hold references, so flush first.
inline void destroyAllSets() {
  ipsetTool("flush");
  ipsetTool("destroy");
}

inline void ipsetOrFail(const std::string& args) {
  ASSERT_EQ(ipsetTool(args), 0) << "ipset " << args;
}

// Sends one request on a fresh socket and returns every message of the reply, header
// included, back to back as the kernel sent them, up to the message that completes it.
inline netlink::Bytes exchangeRaw(netlink::NetlinkRequest request) {
  auto sock = netlink::GetNetlinkSocket(netlink::kProtocolNetfilter);
  EXPECT_TRUE(sock);
  if (!sock)
    return {};
  request.Header.Seq = 1;
  EXPECT_TRUE((*sock)->Send(request));
  netlink::Bytes out;
  for (;;) {
    auto got = (*sock)->Receive();
    EXPECT_TRUE(got) << got.error().text();
    if (!got)
      return out;
    for (const auto& m : got->Messages) {
      const std::size_t at = out.size();
      out.resize(at + netlink::kMessageHeaderLen);
      std::memcpy(out.data() + at, &m.Header.Len, 4);
      std::memcpy(out.data() + at + 4, &m.Header.Type, 2);
      std::memcpy(out.data() + at + 6, &m.Header.Flags, 2);
      std::memcpy(out.data() + at + 8, &m.Header.Seq, 4);
      std::memcpy(out.data() + at + 12, &m.Header.Pid, 4);
      out.insert(out.end(), m.Data.begin(), m.Data.end());
      out.resize(netlink::alignTo4(out.size()), 0);
      const bool final = m.Header.Type == NLMSG_DONE || m.Header.Type == NLMSG_ERROR ||
                         (m.Header.Flags & NLM_F_MULTI) == 0;
      if (final)
        return out;
    }
  }
}

}  // namespace webgate::testing
