#include "firewall/ipset_name.h"

#include <netinet/in.h>

#include <array>

#include <fmt/format.h>

#include "firewall/bytes.h"

namespace webgate::firewall {
namespace {

// From linux/netfilter/ipset/ip_set.h.
constexpr int kSoIpSet = 83;
constexpr std::uint32_t kOpVersion = 0x100;
constexpr std::uint32_t kOpGetByIndex = 0x7;
constexpr std::size_t kMaxNameLen = 32;
// struct ip_set_req_version {op, version}; struct ip_set_req_get_set {op, version, name[32]}.
constexpr std::size_t kVersionReqLen = 8;
constexpr std::size_t kGetSetReqLen = 8 + kMaxNameLen;

}  // namespace

base::Result<std::string> getSetNameById(SockHandler& sock, std::uint16_t index) {
  if (auto opened = sock.setSock(AF_INET, SOCK_RAW, IPPROTO_RAW); !opened) {
    return base::fail(opened.error().wrap("could not open socket"));
  }
  SockCloser closer(sock);

  std::array<std::byte, kVersionReqLen> version{};
  writeHost<std::uint32_t>(version, 0, kOpVersion);
  if (auto got = sock.getSockOpt(SOL_IP, kSoIpSet, version); !got) {
    return base::fail(got.error().wrap("could not getsockopt (version)"));
  }

  std::array<std::byte, kGetSetReqLen> request{};
  writeHost<std::uint32_t>(request, 0, kOpGetByIndex);
  writeHost<std::uint32_t>(request, 4, readHost<std::uint32_t>(version, 4));
  writeHost<std::uint16_t>(request, 8, index);
  auto got = sock.getSockOpt(SOL_IP, kSoIpSet, request);
  if (!got)
    return base::fail(got.error().wrap("could not getsockopt (name)"));
  if (*got != kGetSetReqLen) {
    return base::fail(
        fmt::format("Incorrect return size from kernel during ipset lookup, (wanted {}, got {})",
                    kGetSetReqLen, *got));
  }
  if (request[8] == std::byte{0}) {
    return base::fail(fmt::format("Set with index {} in kernel does not exist.", index));
  }
  return cString(request, 8, kMaxNameLen);
}

SetNameLookup kernelSetNames() {
  return [](std::uint16_t index) {
    SockHandle sock;
    return getSetNameById(sock, index);
  };
}

}  // namespace webgate::firewall
