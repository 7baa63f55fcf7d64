// The state_store value: what each form names, the redacted form that logs show, and the
// faults that stop a start, none of which may repeat the password.
#include <gtest/gtest.h>

#include <string>

#include "store/store_url.h"

namespace webgate::store {
namespace {

struct GoodCase {
  const char* name;
  std::string text;
  StoreUrl::Kind kind;
  std::string hostOrPath;
  int port;
  int db;
  std::string user;
  std::string password;
  std::string redacted;
};

class StoreUrlGoodTest : public testing::TestWithParam<GoodCase> {};

TEST_P(StoreUrlGoodTest, Parses) {
  const GoodCase& c = GetParam();
  const auto url = parseStoreUrl(c.text);
  ASSERT_TRUE(url) << url.error().text();
  EXPECT_EQ(url->kind, c.kind);
  EXPECT_EQ(url->kind == StoreUrl::Kind::Unix ? url->path : url->host, c.hostOrPath);
  if (c.kind == StoreUrl::Kind::Tcp) {
    EXPECT_EQ(url->port, c.port);
  }
  EXPECT_EQ(url->db, c.db);
  EXPECT_EQ(url->user, c.user);
  EXPECT_EQ(url->password, c.password);
  EXPECT_EQ(url->hasPassword, !c.password.empty());
  EXPECT_EQ(url->redacted(), c.redacted);
  if (!c.password.empty()) {
    EXPECT_EQ(url->redacted().find(c.password), std::string::npos);
  }
}

using K = StoreUrl::Kind;
INSTANTIATE_TEST_SUITE_P(
    Table, StoreUrlGoodTest,
    testing::Values(
        GoodCase{"memory", "memory", K::Memory, "", 0, 0, "", "", "memory"},
        GoodCase{"host_only", "redis://cache.internal", K::Tcp, "cache.internal", 6379, 0, "", "",
                 "redis://cache.internal:6379/0"},
        GoodCase{"port_and_db", "redis://10.0.0.5:6380/3", K::Tcp, "10.0.0.5", 6380, 3, "", "",
                 "redis://10.0.0.5:6380/3"},
        GoodCase{"ipv6", "redis://[2001:db8::7]:7000/1", K::Tcp, "2001:db8::7", 7000, 1, "", "",
                 "redis://[2001:db8::7]:7000/1"},
        GoodCase{"password", "redis://:s3cret@127.0.0.1:6379/0", K::Tcp, "127.0.0.1", 6379, 0, "",
                 "s3cret", "redis://:xxxxx@127.0.0.1:6379/0"},
        GoodCase{"acl_user", "redis://webgate:p%40ss%3Aw0rd@db.example/2", K::Tcp, "db.example",
                 6379, 2, "webgate", "p@ss:w0rd", "redis://webgate:xxxxx@db.example:6379/2"},
        GoodCase{"slash_no_db", "redis://h/", K::Tcp, "h", 6379, 0, "", "", "redis://h:6379/0"},
        GoodCase{"unix", "unix:///run/redis/redis.sock", K::Unix, "/run/redis/redis.sock", 0, 0, "",
                 "", "unix:///run/redis/redis.sock"},
        GoodCase{"unix_db_password", "unix://:pw@/run/redis.sock?db=4", K::Unix, "/run/redis.sock",
                 0, 4, "", "pw", "unix://:xxxxx@/run/redis.sock?db=4"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadCase {
  const char* name;
  std::string text;
  std::string error;  // the start of the error text
};

class StoreUrlBadTest : public testing::TestWithParam<BadCase> {};

TEST_P(StoreUrlBadTest, FailsWithoutThePassword) {
  const BadCase& c = GetParam();
  const auto url = parseStoreUrl(c.text);
  ASSERT_FALSE(url) << url->redacted();
  EXPECT_TRUE(url.error().text().starts_with(c.error)) << url.error().text();
  EXPECT_EQ(url.error().text().find("s3cret"), std::string::npos) << url.error().text();
}

INSTANTIATE_TEST_SUITE_P(
    Table, StoreUrlBadTest,
    testing::Values(
        BadCase{"empty_word", "Memory", "not a URL"},
        BadCase{"host_port_only", "127.0.0.1:6379", "not a URL"},
        BadCase{"bad_character", "redis://:s3cret@ho st:6379", "not a URL"},
        BadCase{"unknown_scheme", "mysql://:s3cret@db/1", "unknown scheme \"mysql\""},
        BadCase{"tls", "rediss://:s3cret@db:6380", "rediss:// (TLS) is not supported"},
        BadCase{"no_host", "redis://:s3cret@/0", "no host"},
        BadCase{"no_host_at_all", "redis://", "no host"},
        BadCase{"port_zero", "redis://:s3cret@db:0", "port \"0\" is not 1 to 65535"},
        BadCase{"port_too_big", "redis://db:65536", "port \"65536\" is not 1 to 65535"},
        BadCase{"empty_port", "redis://db:", "port \"\" is not 1 to 65535"},
        BadCase{"db_not_a_number", "redis://db/zero", "database \"zero\" is not a number"},
        BadCase{"db_negative", "redis://db/-1", "database \"-1\" is not a number"},
        BadCase{"query_on_tcp", "redis://db/0?password=s3cret", "a redis:// URL takes no query"},
        BadCase{"bare_password", "redis://s3cret@db", "a user without a password"},
        BadCase{"empty_password", "redis://user:@db", "the password is empty"},
        BadCase{"unix_no_path", "unix://", "no socket path"},
        BadCase{"unix_with_host", "unix://run/redis.sock", "a unix:// URL names no host"},
        BadCase{"unix_unknown_argument", "unix:///run/r.sock?password=s3cret",
                "unknown query argument \"password\""},
        BadCase{"unix_bad_db", "unix:///run/r.sock?db=x", "database \"x\" is not a number"},
        BadCase{"unix_path_too_long", "unix:///" + std::string(120, 'a'),
                "the socket path is longer than 107 bytes"},
        BadCase{"fragment", "redis://:s3cret@db#x", "a fragment"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace webgate::store
