#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "proxylist/source.h"

namespace webgate::proxylist {
namespace {

using Strings = std::vector<std::string>;

struct IndexCase {
  const char* name;
  std::string json;
  Strings names;   // Items[].Name in order
  Strings groups;  // Groups of the first item
};

void PrintTo(const IndexCase& c, std::ostream* os) {
  *os << c.name;
}

class DecodeIndexTest : public testing::TestWithParam<IndexCase> {};

TEST_P(DecodeIndexTest, Decodes) {
  const auto index = decodeIndex(GetParam().json);
  ASSERT_TRUE(index.has_value()) << index.error().text();
  Strings names;
  for (const SourceItem& item : index->Items)
    names.push_back(item.Name);
  EXPECT_EQ(names, GetParam().names);
  EXPECT_EQ(index->Items.empty() ? Strings{} : index->Items.front().Groups, GetParam().groups);
}

INSTANTIATE_TEST_SUITE_P(
    Indexes, DecodeIndexTest,
    testing::Values(IndexCase{"all_keys",
                              R"({"version": "2", "type": "whitelist", "items": [{"name": "a.txt",
                      "url": "https://example.com/a.txt", "modified": "2024-01-01",
                      "md5sum": "d41d8cd98f00b204e9800998ecf8427e", "groups": ["cdn", "proxy"]},
                      {"name": "b.txt"}]})",
                              {"a.txt", "b.txt"},
                              {"cdn", "proxy"}},
                    IndexCase{"empty_object", "{}", {}, {}},
                    IndexCase{"null_top_level", "null", {}, {}},
                    IndexCase{"unknown_keys_of_any_type_ignored",
                              R"({"extra": [1, {"x": true}], "items": [{"name": "a", "size": 12,
                      "groups": ["proxy"], "tags": "x"}]})",
                              {"a"},
                              {"proxy"}},
                    IndexCase{
                        "null_counts_as_absent",
                        R"({"version": null, "items": [{"name": null, "groups": [null, "proxy"]},
                      null]})",
                        {"", ""},
                        {"", "proxy"}},
                    IndexCase{"null_items", R"({"items": null})", {}, {}},
                    // Key names are matched exactly, as the index writer spells them.
                    IndexCase{"other_case_key_is_unknown", R"({"Items": 5, "items": []})", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadIndexCase {
  const char* name;
  std::string json;
  std::string error;  // part of the error text
};

void PrintTo(const BadIndexCase& c, std::ostream* os) {
  *os << c.name;
}

class DecodeIndexBadTest : public testing::TestWithParam<BadIndexCase> {};

TEST_P(DecodeIndexBadTest, FailsWholeIndex) {
  const auto index = decodeIndex(GetParam().json);
  ASSERT_FALSE(index.has_value()) << "decoded " << index->Items.size() << " items";
  EXPECT_NE(index.error().text().find(GetParam().error), std::string::npos) << index.error().text();
}

INSTANTIATE_TEST_SUITE_P(
    Indexes, DecodeIndexBadTest,
    testing::Values(
        BadIndexCase{"empty_text", "", "decode index: "},
        BadIndexCase{"not_json", "items: []", "decode index: "},
        BadIndexCase{"trailing_text", "{} {}", "decode index: "},
        BadIndexCase{"array_top_level", "[]", "the index is an array, not an object"},
        BadIndexCase{"number_name",
                     R"({"items": [{"name": "a.txt", "groups": ["proxy"]},
                         {"name": 5, "groups": ["proxy"]}]})",
                     "items[1].name is a number, not a string"},
        BadIndexCase{"string_groups", R"({"items": [{"name": "a", "groups": "proxy"}]})",
                     "items[0].groups is a string, not an array"},
        BadIndexCase{"number_in_groups", R"({"items": [{"name": "a", "groups": ["proxy", 1]}]})",
                     "items[0].groups[1] is a number, not a string"},
        BadIndexCase{"object_items", R"({"items": {"name": "a"}})",
                     "items is an object, not an array"},
        BadIndexCase{"string_item", R"({"items": ["a.txt"]})",
                     "items[0] is a string, not an object"},
        BadIndexCase{"bool_md5sum", R"({"items": [{"md5sum": true}]})",
                     "items[0].md5sum is a boolean, not a string"},
        BadIndexCase{"array_url", R"({"items": [{"url": []}]})", "items[0].url is an array"},
        BadIndexCase{"number_modified", R"({"items": [{"modified": 20240101}]})",
                     "items[0].modified is a number"},
        BadIndexCase{"number_version", R"({"version": 2})", "version is a number"},
        BadIndexCase{"object_type", R"({"type": {}})", "type is an object"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IsProxyTest, MatchesExactly) {
  EXPECT_TRUE(isProxy(Strings{"proxy"}));
  EXPECT_TRUE(isProxy(Strings{"cdn", "proxy"}));
  EXPECT_FALSE(isProxy(Strings{}));
  EXPECT_FALSE(isProxy(Strings{"Proxy", "PROXY", "proxies", "proxy ", " proxy", "cdn"}));
}

struct PathCase {
  const char* name;
  std::string indexPath;
  std::string listName;
  std::optional<std::string> path;
};

void PrintTo(const PathCase& c, std::ostream* os) {
  *os << c.name;
}

class ListFilePathTest : public testing::TestWithParam<PathCase> {};

TEST_P(ListFilePathTest, JoinsUnderIndexDirectory) {
  EXPECT_EQ(listFilePath(GetParam().indexPath, GetParam().listName), GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ListFilePathTest,
    testing::Values(
        PathCase{"plain", "/var/lists/v2/description.json", "cdn.txt", "/var/lists/v2/cdn.txt"},
        PathCase{"subdirectory", "/var/lists/description.json", "sub/list.txt",
                 "/var/lists/sub/list.txt"},
        PathCase{"dots_and_doubled_separators", "/var/lists/description.json",
                 "./sub//x/../list.txt", "/var/lists/sub/list.txt"},
        PathCase{"absolute_name_stays_inside", "/var/lists/description.json", "/etc/passwd",
                 "/var/lists/etc/passwd"},
        PathCase{"index_directory_cleaned", "/var//lists/./old/../description.json", "a.txt",
                 "/var/lists/a.txt"},
        PathCase{"index_at_root", "/description.json", "a.txt", "/a.txt"},
        PathCase{"relative_index", "lists/description.json", "a.txt", "lists/a.txt"},
        PathCase{"bare_index_name", "description.json", "a.txt", "a.txt"},
        PathCase{"relative_index_above", "../description.json", "a.txt", "../a.txt"},
        PathCase{"climbs_out", "/var/lists/description.json", "../../etc/shadow", std::nullopt},
        PathCase{"climbs_out_after_a_subdirectory", "/var/lists/description.json",
                 "sub/../../secret", std::nullopt},
        PathCase{"climbs_out_from_relative_index", "../description.json", "../a.txt", std::nullopt},
        PathCase{"climbs_out_of_absolute_name", "/var/lists/description.json", "/../x",
                 std::nullopt},
        PathCase{"empty_name", "/var/lists/description.json", "", std::nullopt},
        PathCase{"nul_in_name", "/var/lists/description.json", std::string("a.txt\0b", 7),
                 std::nullopt},
        PathCase{"the_directory_itself", "/var/lists/description.json", "sub/..", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LabelFromPathTest, FileNameWithoutTxt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/var/lists/cdn-networks.txt", "cdn-networks"},
      {"/var/lists/sub/list.txt", "list"},
      {"/var/lists/list.TXT", "list.TXT"},
      {"/var/lists/a.txt.txt", "a.txt"},
      {"/var/lists/.txt", ""},
      {"/var/lists/txt", "txt"},
      {"/var/lists/networks", "networks"},
      {"networks.txt", "networks"},
  };
  for (const auto& [path, label] : cases)
    EXPECT_EQ(labelFromPath(path), label) << path;
}

TEST(ReadWholeFileTest, ReadsAndReportsErrors) {
  const std::string dir = std::string(WEBGATE_FIXTURES_DIR) + "/proxylist/good";
  const auto content = readWholeFile(dir + "/sub/list.txt");
  ASSERT_TRUE(content.has_value()) << content.error().text();
  EXPECT_EQ(*content, "203.0.113.0/24\n1.2.3.0/24\n");

  const auto missing = readWholeFile(dir + "/no-such-file");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().isErrno(ENOENT));
  EXPECT_EQ(missing.error().text(), "open " + dir + "/no-such-file: no such file or directory");

  const auto directory = readWholeFile(dir);
  ASSERT_FALSE(directory.has_value());
  EXPECT_TRUE(directory.error().isErrno(EISDIR)) << directory.error().text();
  EXPECT_TRUE(directory.error().text().starts_with("read " + dir + ": "))
      << directory.error().text();
}

}  // namespace
}  // namespace webgate::proxylist
