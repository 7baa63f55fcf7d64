// The decoding fixtures under tests/fixtures/ipset are replies of the real kernel. This test
// makes the same sets, asks the same questions, and checks that the live replies decode
// like the stored ones. With WEBGATE_IPSET_CAPTURE_DIR naming a directory it writes the
// live replies there instead, which is how the fixtures are made (see the README beside
// them).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "ipset/protocol.h"
#include "ipset/reply.h"
#include "ipset/request.h"
#include "ipset_kernel_util.h"

namespace webgate::ipset {
namespace {

using netlink::Bytes;

struct Fixture {
  const char* file;
  std::function<netlink::NetlinkRequest()> request;
};

const Fixture kFixtures[] = {
    {"list_list_set.bin", [] { return newIpsetRequestName(kCmdList, "clvx.white.sync"); }},
    {"header_hash_net_inet.bin",
     [] { return newIpsetRequestName(kCmdHeader, "clvx.ipv4.whitelist.static"); }},
    {"header_hash_net_inet6.bin",
     [] { return newIpsetRequestName(kCmdHeader, "clvx.ipv6.whitelist.static"); }},
    {"list_all_sets.bin", [] { return newIpsetRequest(kCmdList); }},
};

std::vector<Bytes> payloads(const Bytes& stream) {
  std::vector<Bytes> out;
  auto ok = netlink::forEachMessage(stream, [&](const netlink::NetlinkMessageView& m) {
    if (m.Header.Type != NLMSG_DONE && m.Header.Type != NLMSG_ERROR) {
      out.emplace_back(m.Data.begin(), m.Data.end());
    }
  });
  EXPECT_TRUE(ok);
  return out;
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The fields that do not depend on the kernel's version or on timing.
std::vector<std::string> stableView(const IPSetResult& r) {
  std::vector<std::string> out = {r.SetName, r.TypeName, std::to_string(r.Family)};
  for (const auto& e : r.Entries)
    out.push_back(e.Name + "/" + std::to_string(e.IP.size()));
  return out;
}

class IPSetFixturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WEBGATE_REQUIRE_PRIVATE_NETNS();
    testing::destroyAllSets();
    testing::ipsetOrFail("create clvx.ipv4.whitelist.static hash:net family inet");
    testing::ipsetOrFail("add clvx.ipv4.whitelist.static 192.0.2.0/24");
    testing::ipsetOrFail("create clvx.ipv6.whitelist.static hash:net family inet6");
    testing::ipsetOrFail("add clvx.ipv6.whitelist.static 2001:db8::/32");
    testing::ipsetOrFail("create clvx.white.sync list:set timeout 600");
    testing::ipsetOrFail("add clvx.white.sync clvx.ipv4.whitelist.static timeout 300");
    testing::ipsetOrFail("add clvx.white.sync clvx.ipv6.whitelist.static");
  }
  void TearDown() override {
    if (testing::inPrivateNetns())
      testing::destroyAllSets();
  }
};

TEST_F(IPSetFixturesTest, LiveRepliesDecodeLikeTheStoredOnes) {
  const char* captureDir = std::getenv("WEBGATE_IPSET_CAPTURE_DIR");
  for (const auto& fixture : kFixtures) {
    SCOPED_TRACE(fixture.file);
    const Bytes live = testing::exchangeRaw(fixture.request());
    ASSERT_FALSE(live.empty());
    if (captureDir != nullptr) {
      std::ofstream out(std::string(captureDir) + "/" + fixture.file, std::ios::binary);
      out.write(reinterpret_cast<const char*>(live.data()),
                static_cast<std::streamsize>(live.size()));
      ASSERT_TRUE(out.good());
      continue;
    }
    const Bytes stored = readFile(std::string(WEBGATE_FIXTURES_DIR) + "/ipset/" + fixture.file);
    ASSERT_FALSE(stored.empty()) << "missing fixture";
    EXPECT_EQ(stableView(ipsetDeserialize(payloads(live))),
              stableView(ipsetDeserialize(payloads(stored))));
  }
}

}  // namespace
}  // namespace webgate::ipset
