#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/temp_dir.h"
#include "proxylist/proxy_list.h"

namespace webgate::proxylist {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

const std::string kFixtures = std::string(WEBGATE_FIXTURES_DIR) + "/proxylist";

// A directory of its own for generated index and list files, removed afterwards.
class ListDir : public testing_support::TempDir {
 public:
  ListDir() : TempDir("proxylist-test") {}

  // Writes each list file and an index that lists them, in order, in the group "proxy".
  std::string writeIndex(const std::vector<std::pair<std::string, std::string>>& files) const {
    std::string json = R"({"items": [)";
    for (std::size_t i = 0; i < files.size(); ++i) {
      write(files[i].first, files[i].second);
      json += (i > 0 ? ", " : "") + std::string(R"({"name": ")") + files[i].first +
              R"(", "groups": ["proxy"]})";
    }
    json += "]}";
    write("description.json", json);
    return (path() / "description.json").string();
  }
};

Strings labels(const ProxyList& list, const std::string& address) {
  auto found = list.FindLabels(address);
  EXPECT_TRUE(found.has_value()) << address << ": " << found.error().text();
  return found.value_or(Strings{});
}

TEST(ProxyListTest, LoadsListedProxyFiles) {
  ProxyList list;
  EXPECT_FALSE(list.Loaded());
  const auto status = list.Init(kFixtures + "/good/description.json");
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_TRUE(list.Loaded());

  const std::vector<std::pair<std::string, Strings>> cases = {
      {"1.2.3.4", {"list", "cdn-networks"}},               // sub/list.txt has the wider network
      {"1.2.3.5", {"list"}},                               //
      {"10.1.1.1", {}},                                    // "10.0.0.0/8 word" is no network
      {"5.6.7.8", {}},                                     // commented out
      {"2001:db8::5", {"cdn-networks"}},                   // once: the "Proxy" item is no proxy
      {"198.51.100.9", {"cdn-networks", "cdn-networks"}},  // listed twice
      {"203.0.113.5", {"list"}},                           //
      {"192.0.2.5", {}},                                   // search-bots is not in group proxy
      {"192.0.2.200", {"crlf"}},                           // CRLF line ends
      {"2001:db8:1::1", {"cdn-networks", "crlf"}},         // last line: CR without LF
      {"100.64.0.1", {}},                                  // ../outside.txt is not read
      {"::ffff:1.2.3.4", {}},                              // IPv4-mapped text is IPv6
  };
  for (const auto& [address, expected] : cases) {
    EXPECT_EQ(labels(list, address), expected) << address;
  }
}

struct InitFailCase {
  const char* name;
  std::string index;  // under the fixtures directory
  std::string error;  // part of the error text
  int errnoValue;
};

void PrintTo(const InitFailCase& c, std::ostream* os) {
  *os << c.name;
}

class ProxyListInitFailTest : public testing::TestWithParam<InitFailCase> {};

TEST_P(ProxyListInitFailTest, LeavesListEmptyAndNotLoaded) {
  const InitFailCase& c = GetParam();
  ProxyList list;
  ASSERT_TRUE(list.Init(kFixtures + "/good/description.json").has_value());
  ASSERT_FALSE(labels(list, "1.2.3.4").empty());

  const auto status = list.Init(kFixtures + "/" + c.index);
  ASSERT_FALSE(status.has_value());
  EXPECT_NE(status.error().text().find(c.error), std::string::npos) << status.error().text();
  if (c.errnoValue != 0) {
    EXPECT_TRUE(status.error().isErrno(c.errnoValue));
  }
  EXPECT_FALSE(list.Loaded());
  EXPECT_EQ(labels(list, "1.2.3.4"), Strings{});
  EXPECT_EQ(labels(list, "192.0.2.1"), Strings{});  // listed in the good item of wrong-type
}

INSTANTIATE_TEST_SUITE_P(
    Indexes, ProxyListInitFailTest,
    testing::Values(
        InitFailCase{"missing_index", "no-such-dir/description.json",
                     "open " + kFixtures + "/no-such-dir/description.json: no such file", ENOENT},
        InitFailCase{"index_is_a_directory", "good", "read " + kFixtures + "/good: ", EISDIR},
        InitFailCase{"wrong_type_under_known_key", "wrong-type/description.json",
                     "items[1].name is a number, not a string", 0},
        InitFailCase{"no_item_in_group_proxy", "empty/description.json", "Empty proxy list", 0},
        InitFailCase{"not_an_index", "custom.conf", "decode index: ", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProxyListTest, EmptyProxyListText) {
  ListDir dir;
  dir.write("description.json", R"({"items": []})");
  ProxyList list;
  const auto status = list.Init((dir.path() / "description.json").string());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), "Empty proxy list");
}

TEST(ProxyListTest, MissingListFileStillLoads) {
  ProxyList list;
  const auto status = list.Init(kFixtures + "/missing-list/description.json");
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_TRUE(list.Loaded());
  EXPECT_EQ(labels(list, "192.0.2.1"), Strings{});
}

struct LookupCase {
  std::string address;
  Strings labels;
};

// Each file carries one label; the files are listed in this order.
TEST(ProxyListTest, PrefixLookups) {
  ListDir dir;
  ProxyList list;
  const auto status = list.Init(dir.writeIndex({
      {"all4.txt", "0.0.0.0/0\n"},
      {"all6.txt", "::/0\n"},
      {"host.txt", "192.0.2.1\n2001:db8::1\n"},
      {"net.txt", "10.1.2.3/8\n2001:db8:ffff::1/32\n"},
      {"odd.txt", "10.200.0.0/9\n"},
      {"v4.txt", "198.51.100.0/24\n"},
      {"mapped.txt", "::ffff:198.51.100.0/120\n"},
      {"max.txt", "255.255.255.255/32\nffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128\n"},
  }));
  ASSERT_TRUE(status.has_value()) << status.error().text();

  const std::vector<LookupCase> cases = {
      {"192.0.2.1", {"all4", "host"}},
      {"192.0.2.2", {"all4"}},
      {"10.200.1.1", {"all4", "net", "odd"}},  // host bits of both entries ignored
      {"10.127.1.1", {"all4", "net"}},
      {"11.0.0.1", {"all4"}},
      {"198.51.100.7", {"all4", "v4"}},
      {"::ffff:198.51.100.7", {"all6", "mapped"}},
      {"2001:db8::1", {"all6", "net", "host"}},
      {"2001:db8::2", {"all6", "net"}},
      {"2001:db9::", {"all6"}},
      {"::1", {"all6"}},
      {"255.255.255.255", {"all4", "max"}},
      {"255.255.255.254", {"all4"}},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", {"all6", "max"}},
      {"0.0.0.0", {"all4"}},
      // A network is looked up as a whole: only wider or equal networks contain it.
      {"10.0.0.0/8", {"all4", "net"}},
      {"10.0.0.0/7", {"all4"}},
      {"0.0.0.0/0", {"all4"}},
      {"2001:db8::/32", {"all6", "net"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(labels(list, c.address), c.labels) << c.address;
}

TEST(ProxyListTest, LabelsWidestFirstThenInOrderAdded) {
  ListDir dir;
  ProxyList list;
  ASSERT_TRUE(list.Init(dir.writeIndex({{"c.txt", "1.2.3.0/24\n"},
                                        {"a.txt", "0.0.0.0/0\n"},
                                        {"b.txt", "1.2.3.0/24\n"}}))
                  .has_value());
  EXPECT_EQ(labels(list, "1.2.3.4"), (Strings{"a", "c", "b"}));
  EXPECT_EQ(labels(list, "1.2.4.4"), (Strings{"a"}));
  EXPECT_EQ(labels(list, "::1"), Strings{});
}

TEST(ProxyListTest, FindLabelsRejectsNonAddresses) {
  ProxyList list;
  ASSERT_TRUE(list.Init(kFixtures + "/good/description.json").has_value());
  for (const std::string text : {"example.com", "", " 1.2.3.4", "1.2.3.4/33", "unknown"}) {
    const auto found = list.FindLabels(text);
    EXPECT_FALSE(found.has_value()) << '"' << text << "\" gave " << found->size() << " labels";
  }
}

TEST(ProxyListTest, CustomFile) {
  ProxyList list;
  ASSERT_TRUE(list.AddCustom(kFixtures + "/custom.conf").has_value());
  const std::vector<LookupCase> cases = {
      {"10.1.2.3", {"custom"}},        // text after the space is a comment
      {"172.16.0.1", {}},              // a tab is no separator: the line does not parse
      {"192.168.1.1", {}},             // commented out, or a blank before the "#"
      {"2001:db8:ff::1", {"custom"}},  // comment and CRLF line end
      {"192.0.2.1", {"custom"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(labels(list, c.address), c.labels) << c.address;
}

TEST(ProxyListTest, EachAddCustomAppendsAgain) {
  ProxyList list;
  ASSERT_TRUE(list.Init(kFixtures + "/good/description.json").has_value());
  for (int load = 0; load < 3; ++load) {
    ASSERT_TRUE(list.AddCustom(kFixtures + "/custom.conf").has_value());
  }
  EXPECT_EQ(labels(list, "10.1.2.3"), (Strings{"custom", "custom", "custom"}));
  // The index's labels stay, ahead of narrower custom networks.
  ListDir dir;
  dir.write("custom.conf", "1.2.3.4\n");
  ASSERT_TRUE(list.AddCustom((dir.path() / "custom.conf").string()).has_value());
  EXPECT_EQ(labels(list, "1.2.3.4"), (Strings{"list", "cdn-networks", "custom"}));
}

TEST(ProxyListTest, UnreadableCustomFileAddsNothing) {
  ProxyList list;
  EXPECT_TRUE(list.AddCustom(kFixtures + "/no-such-file.conf").has_value());
  EXPECT_TRUE(list.AddCustom(kFixtures).has_value());  // a directory
  EXPECT_EQ(labels(list, "10.1.2.3"), Strings{});
}

TEST(ProxyListTest, InitEmptiesCustomEntries) {
  ProxyList list;
  ASSERT_TRUE(list.AddCustom(kFixtures + "/custom.conf").has_value());
  ASSERT_TRUE(list.Init(kFixtures + "/good/description.json").has_value());
  EXPECT_EQ(labels(list, "10.1.2.3"), Strings{});
}

// Readers finish out of order (the first file is by far the longest), yet a network shared
// by all files carries their labels in index order.
TEST(ProxyListTest, ParallelReadersKeepIndexOrder) {
  ListDir dir;
  std::vector<std::pair<std::string, std::string>> files;
  Strings expected;
  std::string longest = "192.0.2.0/24\n";
  for (int i = 0; i < 150000; ++i) {
    longest += "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
               std::to_string(i % 256) + "\n";
  }
  files.emplace_back("f0.txt", longest);
  expected.push_back("f0");
  for (int f = 1; f < 9; ++f) {
    files.emplace_back("f" + std::to_string(f) + ".txt", "192.0.2.0/24\n");
    expected.push_back("f" + std::to_string(f));
  }
  ProxyList list;
  ASSERT_TRUE(list.Init(dir.writeIndex(files)).has_value());
  EXPECT_EQ(labels(list, "192.0.2.1"), expected);
  EXPECT_EQ(labels(list, "10.2.73.239"), Strings{"f0"});  // the last line of f0
  EXPECT_EQ(labels(list, "10.2.73.240"), Strings{});
}

// Lookups run while a load inserts: each sees the entries stored so far, never a torn
// state, and once a network is seen it stays.
TEST(ProxyListTest, LookupsDuringLoad) {
  ListDir dir;
  constexpr int kEntries = 30000;
  std::string content;
  for (int i = 0; i < kEntries; ++i) {
    content += "10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".0/24\n";
    char v6[32];
    std::snprintf(v6, sizeof v6, "2001:db8:%x::/48\n", static_cast<unsigned>(i));
    content += v6;
  }
  dir.write("custom.conf", content);

  ProxyList list;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      std::size_t seen = 0;
      const std::string address = r == 0 ? "10.116.47.1" : r == 1 ? "2001:db8:752f::1" : "10.0.0.1";
      while (!done.load()) {
        const auto found = list.FindLabels(address);
        if (!found || found->size() < seen || found->size() > 1 ||
            (found->size() == 1 && found->front() != "custom")) {
          failures.fetch_add(1);
          return;
        }
        seen = found->size();
      }
    });
  }
  ASSERT_TRUE(list.AddCustom((dir.path() / "custom.conf").string()).has_value());
  done.store(true);
  readers.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(labels(list, "10.116.47.1"), Strings{"custom"});
  EXPECT_EQ(labels(list, "2001:db8:752f::1"), Strings{"custom"});
}

}  // namespace
}  // namespace webgate::proxylist
