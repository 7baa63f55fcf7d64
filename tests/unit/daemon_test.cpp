#include <gtest/gtest.h>

#include <fstream>

#include "../support/temp_dir.h"
#include "daemon/daemon.h"
#include "daemon/list_files.h"
#include "daemon/set_catalogue.h"

namespace webgate::daemon {
namespace {

const std::string kFixtures = WEBGATE_FIXTURES_DIR "/daemon";

TEST(GetSetsProtoTest, ClassifiesEntries) {
  const auto sets = GetSetsProto({"a", "ipv6://b", "list://c", "ipv5://d", "ip://e", "ipv4:f",
                                  "IPV4://g", "ipv6://", "bad\x01name"});
  const std::vector<IPSetProto> expected = {{"a", 2}, {"b", 10}, {"e", 2}, {"g", 2}};
  EXPECT_EQ(sets.Static, expected);
  EXPECT_EQ(sets.Lists, std::vector<std::string>{"c"});
  ASSERT_TRUE(sets.Current);
  EXPECT_EQ(*sets.Current, expected);
}

TEST(GetSetsProtoTest, DefaultWhitelistLayout) {
  const auto sets =
      GetSetsProto({"clvx.ipv4.whitelist.full_access", "clvx.ipv4.whitelist.static",
                    "clvx.ipv4.whitelist.custom", "clvx.ipv4.whitelist",
                    "list://clvx.ipv4.white.sync", "ipv6://clvx.ipv6.whitelist.full_access",
                    "ipv6://clvx.ipv6.whitelist.static", "ipv6://clvx.ipv6.whitelist.custom",
                    "ipv6://clvx.ipv6.whitelist", "list://clvx.ipv6.white.sync"});
  ASSERT_EQ(sets.Static.size(), 8u);
  EXPECT_EQ(sets.Static[3], (IPSetProto{"clvx.ipv4.whitelist", 2}));
  EXPECT_EQ(sets.Static[4], (IPSetProto{"clvx.ipv6.whitelist.full_access", 10}));
  EXPECT_EQ(sets.Lists, (std::vector<std::string>{"clvx.ipv4.white.sync", "clvx.ipv6.white.sync"}));
}

TEST(ListFileTest, FirstWordsCommentsAndCarriageReturns) {
  auto entries = loadListFromFile(kFixtures + "/domains.conf", true, true);
  ASSERT_TRUE(entries) << entries.error().text();
  EXPECT_EQ(*entries, (StringSet{"example.com", "", "a.example"}));
  auto whole = loadListFromFile(kFixtures + "/domains.conf", true, false);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->contains("example.com www"));
}

TEST(ListFileTest, MissingFile) {
  auto empty = loadListFromFile(kFixtures + "/absent.conf", true, true);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto missing = loadListFromFile(kFixtures + "/absent.conf", false, true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isErrno(ENOENT));
}

TEST(ListFileTest, OverlongLineIsAnError) {
  const testing_support::TempDir dir("list-file");
  const std::string path = (dir.path() / "long.conf").string();
  std::ofstream(path) << "ok\n" << std::string(65536, 'x') << "\n";
  EXPECT_FALSE(loadListFromFile(path, true, true));
  std::ofstream(path) << "ok\n" << std::string(65535, 'x') << "\n";
  EXPECT_TRUE(loadListFromFile(path, true, true));
}

TEST(HeaderTest, ForwardingHeaderCandidate) {
  EXPECT_EQ(getIpFromHeader("10.0.0.1, 192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(getIpFromHeader("198.51.100.4"), "198.51.100.4");
  EXPECT_EQ(getIpFromHeader(" 198.51.100.4 "), " 198.51.100.4 ");
  EXPECT_EQ(getIpFromHeader("a,"), "");
}

TEST(HeaderTest, NormalizedLaterWins) {
  const auto map =
      normalizeHeaders({{"X-Forwarded-For", "1"}, {"x_forwarded-FOR", "2"}, {"Host", "h"}});
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("x_forwarded_for"), "2");
  EXPECT_EQ(map.at("host"), "h");
}

}  // namespace
}  // namespace webgate::daemon
