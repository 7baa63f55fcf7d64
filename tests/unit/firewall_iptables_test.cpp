#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "../support/seed.h"
#include "firewall/ipset_name.h"
#include "firewall/iptables.h"

namespace webgate::firewall::iptables {
namespace {

// The fixtures are tables captured from the kernel (see the capture test among the kernel
// tests): struct ipt_getinfo, then the entries. Their sets were made in this order, so
// these are the kernel's indexes.
const std::vector<std::string> kFixtureSets = {
    "a.country-aa", "b.country-bb", "c.country-cc", "d.country-dd",   "e.country-ee",
    "f.country-ff", "g.country-gg", "h.country-hh", "i.country-ii",   "j.country-jj",
    "k.country-kk", "l.country-ll", "plain",        "v6a.country-aa", "v6b.country-bb"};

struct Fixture {
  TableInfo info;
  std::vector<std::byte> data;
};

Fixture loadFixture(const std::string& name) {
  std::ifstream in(std::string(WEBGATE_FIXTURES_DIR) + "/firewall/" + name, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), {});
  EXPECT_GT(raw.size(), kInfoLen) << name;
  const auto bytes = std::as_bytes(std::span(raw));
  Fixture fixture{parseInfo(bytes.first(kInfoLen)), {}};
  fixture.data.assign(bytes.begin() + kInfoLen, bytes.end());
  EXPECT_EQ(fixture.info.size, fixture.data.size()) << name;
  return fixture;
}

// Names the fixture's set indexes; `failing` indexes fail as a vanished set does.
SetNameLookup fixtureLookup(std::vector<std::uint16_t> failing = {}) {
  return [failing](std::uint16_t index) -> base::Result<std::string> {
    if (std::ranges::find(failing, index) != failing.end() || index >= kFixtureSets.size()) {
      return base::fail("Set with index " + std::to_string(index) + " in kernel does not exist.");
    }
    return kFixtureSets[index];
  };
}

std::string listRules(const IpTables& table) {
  std::ostringstream out;
  table.ListRules(out);
  return out.str();
}

TEST(IptablesFixtureTest, RebuildsChainsAndRulesOfCapturedIpv4Table) {
  const Fixture fx = loadFixture("iptables_filter_v4.bin");
  EXPECT_EQ(fx.info.name, "filter");
  auto table = parseBytes(fx.info, fx.data, false, fixtureLookup());
  ASSERT_TRUE(table) << table.error().text();
  // The policy (and closing RETURN) entries are not rules; the counting rule is listed
  // as skipped; jumps and the goto name their chain and its index.
  EXPECT_EQ(listRules(*table),
            "0: INPUT\n"
            "    (0:0) set: '[{a.country-aa false true}]' -> DROP (-1)\n"
            "    (0:1) set: '[{b.country-bb false false}]' -> REJECT (-1)\n"
            "    (0:2) set: '[{c.country-cc true true}]' -> LOG (-1)\n"
            "    (0:3) set: '[{d.country-dd false true}]' -> logdrop (5)\n"
            "    (0:4) set: '[{e.country-ee false true}]' -> dropaccept (3)\n"
            "    (0:5) set: '[{f.country-ff false true}]' -> onlylog (6)\n"
            "    (0:6) set: '[{g.country-gg false true}]' -> emptychain (4)\n"
            "    (0:7) set: '[{plain false true}]' -> DROP (-1)\n"
            "   Skipping a rule (0:8)...\n"
            "    (0:9) set: '[{i.country-ii false true}]' -> DROP (-1)\n"
            "    (0:10) set: '[{b.country-bb false true}]' -> DROP (-1)\n"
            "    (0:11) set: '[{j.country-jj false true}]' -> DROP (-1)\n"
            "1: FORWARD\n"
            "2: OUTPUT\n"
            "    (2:0) set: '[{a.country-aa false false} {l.country-ll false true}]' -> DROP (-1)\n"
            "    (2:1) set: '[{k.country-kk false false}]' -> logdrop (5)\n"
            "3: dropaccept\n"
            "    (3:0) set: '[]' -> DROP (-1)\n"
            "    (3:1) set: '[]' -> ACCEPT (-1)\n"
            "4: emptychain\n"
            "5: logdrop\n"
            "    (5:0) set: '[]' -> LOG (-1)\n"
            "    (5:1) set: '[]' -> DROP (-1)\n"
            "6: onlylog\n"
            "    (6:0) set: '[]' -> LOG (-1)\n");

  const Chain& input = table->chains[0];
  EXPECT_EQ(input.headOffset, 0);
  EXPECT_EQ(input.rules[0].typ, kTypeVerdict);
  EXPECT_EQ(input.rules[0].verdict, -1);
  EXPECT_EQ(input.rules[1].typ, kTypeNamed);
  EXPECT_EQ(input.rules[1].verdict, 0);
  EXPECT_EQ(input.rules[3].typ, kTypeJump);
  EXPECT_EQ(input.rules[3].verdict, table->chains[5].headOffset + 176);  // past the ERROR head
  EXPECT_EQ(input.rules[8].typ, kTypeFallThrough);
  // Every chain got its closing entry, the empty user chain included.
  for (const Chain& chain : table->chains)
    EXPECT_GE(chain.footOffset, chain.headOffset);
}

TEST(IptablesFixtureTest, RebuildsCapturedIpv6Table) {
  const Fixture fx = loadFixture("iptables_filter_v6.bin");
  auto table = parseBytes(fx.info, fx.data, true, fixtureLookup());
  ASSERT_TRUE(table) << table.error().text();
  EXPECT_EQ(listRules(*table),
            "0: INPUT\n"
            "    (0:0) set: '[{v6a.country-aa false true}]' -> DROP (-1)\n"
            "    (0:1) set: '[{v6b.country-bb true false}]' -> user (3)\n"
            "1: FORWARD\n"
            "2: OUTPUT\n"
            "3: user\n"
            "    (3:0) set: '[]' -> LOG (-1)\n"
            "    (3:1) set: '[]' -> REJECT (-1)\n");
}

TEST(IptablesFixtureTest, Ipv6BlobReadAsIpv4IsRejected) {
  const Fixture fx = loadFixture("iptables_filter_v6.bin");
  EXPECT_FALSE(parseBytes(fx.info, fx.data, false, fixtureLookup()));
}

struct SetNamesCase {
  const char* name;
  bool followJumps;
  bool countryOnly;
  std::vector<std::uint16_t> failingLookups;
  std::map<std::string, std::string> expected;
};

void PrintTo(const SetNamesCase& c, std::ostream* out) {
  *out << c.name;
}

const std::map<std::string, std::string> kFollowedCountries = {
    {"a.country-aa", "DROP"},    {"b.country-bb", "DROP"},   {"c.country-cc", "LOG"},
    {"d.country-dd", "DROP"},    {"e.country-ee", "ACCEPT"}, {"f.country-ff", "UNKNOWN"},
    {"g.country-gg", "UNKNOWN"}, {"i.country-ii", "DROP"},   {"j.country-jj", "DROP"},
    {"k.country-kk", "DROP"},    {"l.country-ll", "DROP"}};

std::map<std::string, std::string> with(std::map<std::string, std::string> base,
                                        std::map<std::string, std::string> changes,
                                        std::vector<std::string> removed = {}) {
  for (auto& [k, v] : changes)
    base[k] = v;
  for (auto& k : removed)
    base.erase(k);
  return base;
}

class IptablesSetNamesTest : public testing::TestWithParam<SetNamesCase> {};

TEST_P(IptablesSetNamesTest, OverCapturedIpv4Table) {
  const Fixture fx = loadFixture("iptables_filter_v4.bin");
  auto table = parseBytes(fx.info, fx.data, false, fixtureLookup(GetParam().failingLookups));
  ASSERT_TRUE(table) << table.error().text();
  EXPECT_EQ(table->GetSetNames(GetParam().followJumps, GetParam().countryOnly),
            GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IptablesSetNamesTest,
    testing::Values(
        // b is named by a REJECT rule and later by a DROP rule: the later one decides.
        SetNamesCase{"follow_country", true, true, {}, kFollowedCountries},
        SetNamesCase{"plain_set_counts_without_country_only",
                     true,
                     false,
                     {},
                     with(kFollowedCountries, {{"plain", "DROP"}})},
        SetNamesCase{"jumps_not_followed_give_chain_names",
                     false,
                     true,
                     {},
                     with(kFollowedCountries, {{"d.country-dd", "logdrop"},
                                               {"e.country-ee", "dropaccept"},
                                               {"f.country-ff", "onlylog"},
                                               {"g.country-gg", "emptychain"},
                                               {"k.country-kk", "logdrop"}})},
        SetNamesCase{"vanished_sets_leave_their_rules_without_them",
                     true,
                     true,
                     {3, 11},
                     with(kFollowedCountries, {}, {"d.country-dd", "l.country-ll"})},
        SetNamesCase{"set_after_three_matches_lost_with_its_lookup",
                     true,
                     true,
                     {8},
                     with(kFollowedCountries, {}, {"i.country-ii"})}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed lookup ends the examination of the rule's matches: the sets found before it
// stay, the ones after it are not looked at, and the rule itself stays.
TEST(IptablesFixtureTest, FailedLookupKeepsTheSetsFoundBefore) {
  const Fixture fx = loadFixture("iptables_filter_v4.bin");
  struct Case {
    std::uint16_t failing;
    std::vector<SetData> outputRuleSets;
  };
  for (const Case& c : {Case{11, {{"a.country-aa", false, false}}}, Case{0, {}}}) {
    std::vector<std::uint16_t> asked;
    const SetNameLookup base = fixtureLookup({c.failing});
    auto table = parseBytes(fx.info, fx.data, false, [&](std::uint16_t index) {
      asked.push_back(index);
      return base(index);
    });
    ASSERT_TRUE(table) << table.error().text();
    const Chain& output = table->chains[2];
    ASSERT_EQ(output.rules.size(), 2u);
    EXPECT_EQ(output.rules[0].sets, c.outputRuleSets);
    EXPECT_EQ(output.rules[0].target, "DROP");
    if (c.failing == 0) {
      // Only OUTPUT's first rule names l (index 11): it is never asked for.
      EXPECT_EQ(std::ranges::count(asked, 11), 0);
    }
  }
}

// A table assembled entry by entry, for the cases no captured table shows.
class BlobBuilder {
 public:
  explicit BlobBuilder(bool ipv6) : ipv6_(ipv6) {}
  std::size_t entrySize() const { return ipv6_ ? 168 : 112; }

  // An entry with the given matches (each already a whole xt_entry_match) and target.
  std::size_t add(const std::vector<std::vector<std::byte>>& matches,
                  const std::vector<std::byte>& target) {
    const std::size_t at = data_.size();
    std::vector<std::byte> entry(entrySize());
    for (const auto& m : matches)
      entry.insert(entry.end(), m.begin(), m.end());
    const auto targetOffset = static_cast<std::uint16_t>(entry.size());
    entry.insert(entry.end(), target.begin(), target.end());
    const std::size_t offsetsAt = ipv6_ ? 140 : 88;
    writeHost<std::uint16_t>(entry, offsetsAt, targetOffset);
    writeHost<std::uint16_t>(entry, offsetsAt + 2, static_cast<std::uint16_t>(entry.size()));
    data_.insert(data_.end(), entry.begin(), entry.end());
    return at;
  }
  std::size_t nextOffset() const { return data_.size(); }
  std::vector<std::byte>& data() { return data_; }

  static std::vector<std::byte> header(std::size_t size, std::string_view name) {
    std::vector<std::byte> bytes(size);
    writeHost<std::uint16_t>(bytes, 0, static_cast<std::uint16_t>(size));
    std::memcpy(bytes.data() + 2, name.data(), name.size());
    return bytes;
  }
  static std::vector<std::byte> standard(std::int32_t verdict) {
    auto target = header(40, "");
    writeHost<std::int32_t>(target, 32, verdict);
    return target;
  }
  static std::vector<std::byte> error(std::string_view chain) {
    auto target = header(64, "ERROR");
    std::memcpy(target.data() + 32, chain.data(), chain.size());
    return target;
  }
  static std::vector<std::byte> setMatch(std::uint16_t index, std::uint8_t dim,
                                         std::uint8_t flags) {
    auto match = header(40, "set");
    writeHost<std::uint16_t>(match, 32, index);
    match[34] = std::byte{dim};
    match[35] = std::byte{flags};
    return match;
  }

 private:
  bool ipv6_;
  std::vector<std::byte> data_;
};

TEST(IptablesBlobTest, OddRulesAreClassifiedOrDropped) {
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "ipv6" : "ipv4");
    BlobBuilder b(ipv6);
    TableInfo info;
    info.validHooks = 1u << 1;  // INPUT only
    info.hookEntry[1] = 0;
    b.add({b.setMatch(0, 2, 0b0100)}, b.standard(-3));                     // unknown verdict code
    b.add({b.setMatch(1, 1, 0)}, b.header(48, ""));                        // standard of odd size
    b.add({b.setMatch(2, 6, 0b1000000)}, b.standard(12345));               // jump into no chain
    b.add({b.header(48, "tcp"), b.setMatch(0, 1, 0b11)}, b.standard(-5));  // RETURN
    b.add({}, b.standard(-1));                                             // INPUT policy
    b.add({}, b.error("ERROR"));                                           // end of table
    auto table = parseBytes(info, b.data(), ipv6, fixtureLookup());
    ASSERT_TRUE(table) << table.error().text();
    ASSERT_EQ(table->chains.size(), 1u);
    EXPECT_EQ(listRules(*table),
              "0: INPUT\n"
              "    (0:0) set: '[{a.country-aa false true}]' -> UNKNOWN (-1)\n"
              "    (0:1) set: '[{c.country-cc false true}]' ->  (-1)\n"
              "    (0:2) set: '[{a.country-aa true true}]' -> RETURN (-1)\n");
    EXPECT_EQ(table->chains[0].rules[1].typ, kTypeJump);
    EXPECT_EQ(
        table->GetSetNames(true, true),
        (std::map<std::string, std::string>{{"a.country-aa", "RETURN"}, {"c.country-cc", ""}}));
  }
}

TEST(IptablesBlobTest, EmptyBlobIsAnEmptyTable) {
  auto table = parseBytes(TableInfo{}, {}, false, fixtureLookup());
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->chains.empty());
  EXPECT_TRUE(table->GetSetNames(true, false).empty());
}

struct MalformedCase {
  const char* name;
  std::function<void(std::vector<std::byte>&)> damage;
  std::string error;
};

void PrintTo(const MalformedCase& c, std::ostream* out) {
  *out << c.name;
}

// The first entry of the IPv4 fixture: a set match at 112 (80 bytes), the standard target
// at 192 (40 bytes), next entry at 232.
class IptablesMalformedTest : public testing::TestWithParam<MalformedCase> {};

TEST_P(IptablesMalformedTest, IsRejectedWithoutReadingOutside) {
  Fixture fx = loadFixture("iptables_filter_v4.bin");
  GetParam().damage(fx.data);
  // An exact-size copy, so that a read past the end shows under the sanitizers.
  const std::vector<std::byte> exact(fx.data.begin(), fx.data.end());
  auto table = parseBytes(fx.info, exact, false, fixtureLookup());
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().text(), GetParam().error);
}

auto setU16(std::size_t at, std::uint16_t value) {
  return [=](std::vector<std::byte>& d) { writeHost<std::uint16_t>(d, at, value); };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IptablesMalformedTest,
    testing::Values(
        MalformedCase{"cut_inside_fixed_part", [](auto& d) { d.resize(50); },
                      "malformed entry at offset 0: shorter than an entry"},
        MalformedCase{"cut_inside_second_entry", [](auto& d) { d.resize(232 + 150); },
                      "malformed entry at offset 232: next offset 232 runs past the end of "
                      "the table"},
        MalformedCase{"next_offset_zero", setU16(90, 0),
                      "malformed entry at offset 0: next offset 0 leaves no room for a target"},
        MalformedCase{"next_offset_past_end", setU16(90, 0xfff8),
                      "malformed entry at offset 0: next offset 65528 runs past the end of the "
                      "table"},
        MalformedCase{"target_inside_fixed_part", setU16(88, 100),
                      "malformed entry at offset 0: target offset 100 lies outside the entry"},
        MalformedCase{"target_header_past_entry", setU16(88, 210),
                      "malformed entry at offset 0: target offset 210 lies outside the entry"},
        MalformedCase{"target_size_zero", setU16(192, 0),
                      "malformed entry at offset 0: target size 0 does not fit the entry"},
        MalformedCase{"target_size_past_entry", setU16(192, 48),
                      "malformed entry at offset 0: target size 48 does not fit the entry"},
        MalformedCase{"match_size_zero", setU16(112, 0),
                      "malformed entry at offset 0: match size 0 at 112 does not fit"},
        MalformedCase{"match_size_past_target", setU16(112, 88),
                      "malformed entry at offset 0: match size 88 at 112 does not fit"},
        MalformedCase{"set_match_without_info",
                      [](auto& d) {
                        writeHost<std::uint16_t>(d, 112, 32);  // a bare header
                      },
                      "malformed entry at offset 0: set match of 32 bytes is too short"},
        MalformedCase{"match_cut_by_target",
                      [](auto& d) {
                        writeHost<std::uint16_t>(d, 88, 202);  // target 10 bytes later
                        writeHost<std::uint16_t>(d, 90, 242);
                        writeHost<std::uint16_t>(d, 202, 40);
                      },
                      "malformed entry at offset 0: match at 192 is cut short by the target"}),
    [](const auto& info) { return std::string(info.param.name); });

std::vector<std::size_t> entryStarts(const std::vector<std::byte>& data) {
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < data.size(); at += readHost<std::uint16_t>(data, at + 90)) {
    starts.push_back(at);
  }
  return starts;
}

TEST(IptablesBlobTest, EveryCutInsideAnEntryIsRejected) {
  const Fixture fx = loadFixture("iptables_filter_v4.bin");
  const auto starts = entryStarts(fx.data);
  for (std::size_t cut = 0; cut < fx.data.size(); ++cut) {
    const std::vector<std::byte> prefix(fx.data.begin(), fx.data.begin() + cut);
    auto table = parseBytes(fx.info, prefix, false, fixtureLookup());
    const bool atBoundary = std::ranges::find(starts, cut) != starts.end();
    EXPECT_EQ(table.has_value(), atBoundary) << "cut at " << cut;
  }
}

// Random damage to the captured table: the walk must end, read nothing outside the
// buffer (the sanitizer build checks that) and, when it accepts the blob, give offsets
// and indexes that lie inside it. Seeded: a failure names the seed that replays it.
TEST(IptablesBlobTest, RandomDamageNeverEscapesTheBuffer) {
  const testing_support::Seed seed;
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed.value()));
  for (const char* name : {"iptables_filter_v4.bin", "iptables_filter_v6.bin"}) {
    const Fixture fx = loadFixture(name);
    const bool ipv6 = std::string_view(name).find("v6") != std::string_view::npos;
    for (int round = 0; round < 2000; ++round) {
      std::vector<std::byte> data = fx.data;
      const int flips = 1 + static_cast<int>(rng() % 6);
      for (int i = 0; i < flips; ++i) {
        data[rng() % data.size()] = static_cast<std::byte>(rng() & 0xff);
      }
      if (rng() % 4 == 0)
        data.resize(rng() % data.size());
      auto table = parseBytes(fx.info, data, ipv6, fixtureLookup());
      if (!table)
        continue;
      for (const Chain& chain : table->chains) {
        ASSERT_LT(static_cast<std::size_t>(chain.headOffset), data.size());
        ASSERT_LT(chain.footOffset, static_cast<int>(data.size()));
        for (const Rule& rule : chain.rules) {
          ASSERT_LT(static_cast<std::size_t>(rule.offset), data.size());
          ASSERT_LT(rule.jumpIndex, static_cast<int>(table->chains.size()));
        }
      }
    }
  }
}

TEST(IptablesNamesTest, TableMustBeListedAsLoaded) {
  struct Case {
    base::Result<std::string> names;
    std::string error;  // empty: loaded
    int err;
  };
  const Case cases[] = {
      {"filter\n", "", 0},
      {"nat\nfilter\n", "", 0},
      {"mangle\nfilter", "", 0},
      {"", "table \"filter\" does not exist", ENOENT},
      {"filters\nxfilter\nnat\n", "table \"filter\" does not exist", ENOENT},
      {base::failErrno(ENOENT), "no iptables in this kernel: protocol not available", ENOPROTOOPT},
      {base::fail(base::Error::fromErrno(EACCES).wrap("read list")), "read list: permission denied",
       EACCES},
  };
  for (const Case& c : cases) {
    const auto loaded = tableLoaded(c.names, "filter");
    SCOPED_TRACE(c.names.value_or("<error>"));
    if (c.error.empty()) {
      EXPECT_TRUE(loaded) << loaded.error().text();
      continue;
    }
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), c.error);
    EXPECT_TRUE(loaded.error().isErrno(c.err));
  }
}

// A scripted socket: each getsockopt call is answered by the next step.
class FakeSock final : public SockHandler {
 public:
  using Step = std::function<base::Result<socklen_t>(int level, int name, std::span<std::byte>)>;

  base::Status setSock(int domain, int type, int protocol) override {
    opened.push_back({domain, type, protocol});
    if (openError != 0)
      return base::failErrno(openError);
    open = true;
    return {};
  }
  base::Result<socklen_t> getSockOpt(int level, int name, std::span<std::byte> buf) override {
    EXPECT_TRUE(open) << "getsockopt on a closed socket";
    if (calls >= steps.size())
      return base::failErrno(EIO);
    return steps[calls++](level, name, buf);
  }
  void closeSock() override { open = false; }

  struct Opened {
    int domain, type, protocol;
  };
  std::vector<Opened> opened;
  int openError = 0;
  bool open = false;
  std::size_t calls = 0;
  std::vector<Step> steps;
};

FakeSock::Step failWith(int err) {
  return [err](int, int, std::span<std::byte>) -> base::Result<socklen_t> {
    return base::failErrno(err);
  };
}

TEST(GetBytesTest, TableNameOf32BytesFailsBeforeAnySocket) {
  FakeSock sock;
  auto blob = getBytes(sock, std::string(32, 't'), false);
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().text(), "table name too long");
  EXPECT_TRUE(sock.opened.empty());
  EXPECT_TRUE(getBytes(sock, std::string(31, 't'), false).error().text() != "table name too long");
}

TEST(GetBytesTest, FailuresKeepTheSystemErrorAndCloseTheSocket) {
  struct Case {
    const char* name;
    int openError;
    std::vector<FakeSock::Step> steps;
    std::string text;
    int err;
  };
  const Fixture fx = loadFixture("iptables_filter_v4.bin");
  auto info = [&](int, int, std::span<std::byte> buf) -> base::Result<socklen_t> {
    writeHost<std::uint32_t>(buf, 80, fx.info.size);
    return static_cast<socklen_t>(kInfoLen);
  };
  const Case cases[] = {
      {"socket", EPERM, {}, "operation not permitted", EPERM},
      {"no_iptables",
       0,
       {failWith(ENOPROTOOPT)},
       "failed to get header with getSockOpt: protocol not available",
       ENOPROTOOPT},
      {"no_table",
       0,
       {failWith(ENOENT)},
       "failed to get header with getSockOpt: no such file or directory",
       ENOENT},
      {"short_header",
       0,
       {[](int, int, std::span<std::byte>) -> base::Result<socklen_t> { return 20; }},
       "failed to get header with getSockOpt: short answer of 20 bytes",
       0},
      {"table_changed",
       0,
       {info, failWith(EAGAIN)},
       "failed to get data with getSockOpt: resource temporarily unavailable",
       EAGAIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSock sock;
    sock.openError = c.openError;
    sock.steps = c.steps;
    auto blob = getBytes(sock, "filter", false);
    ASSERT_FALSE(blob);
    EXPECT_EQ(blob.error().text(), c.text);
    if (c.err != 0) {
      EXPECT_TRUE(blob.error().isErrno(c.err));
    }
    EXPECT_FALSE(sock.open);
  }
}

TEST(GetBytesTest, AsksForTheTableWithTheKernelsLayout) {
  const Fixture fx = loadFixture("iptables_filter_v6.bin");
  for (const bool ipv6 : {false, true}) {
    FakeSock sock;
    sock.steps = {[&](int level, int name, std::span<std::byte> buf) -> base::Result<socklen_t> {
                    EXPECT_EQ(level, ipv6 ? SOL_IPV6 : SOL_IP);
                    EXPECT_EQ(name, 64);
                    EXPECT_EQ(buf.size(), kInfoLen);
                    EXPECT_EQ(cString(buf, 0, 32), "filter");
                    writeHost<std::uint32_t>(buf, 32, fx.info.validHooks);
                    writeHost<std::uint32_t>(buf, 80, fx.info.size);
                    return static_cast<socklen_t>(kInfoLen);
                  },
                  [&](int level, int name, std::span<std::byte> buf) -> base::Result<socklen_t> {
                    EXPECT_EQ(level, ipv6 ? SOL_IPV6 : SOL_IP);
                    EXPECT_EQ(name, 65);
                    EXPECT_EQ(buf.size(), 40 + fx.data.size());
                    EXPECT_EQ(cString(buf, 0, 32), "filter");
                    EXPECT_EQ(readHost<std::uint32_t>(buf, 32), fx.data.size());
                    std::ranges::copy(fx.data, buf.begin() + 40);
                    return static_cast<socklen_t>(buf.size());
                  }};
    auto blob = getBytes(sock, "filter", ipv6);
    ASSERT_TRUE(blob) << blob.error().text();
    ASSERT_EQ(sock.opened.size(), 1u);
    EXPECT_EQ(sock.opened[0].domain, ipv6 ? AF_INET6 : AF_INET);
    EXPECT_EQ(sock.opened[0].type, SOCK_RAW);
    EXPECT_EQ(sock.opened[0].protocol, IPPROTO_RAW);
    EXPECT_EQ(blob->info.validHooks, fx.info.validHooks);
    EXPECT_EQ(blob->data, fx.data);
    EXPECT_FALSE(sock.open);
  }
}

TEST(SetNameByIdTest, AsksVersionThenNameByIndex) {
  FakeSock sock;
  sock.steps = {[](int level, int name, std::span<std::byte> buf) -> base::Result<socklen_t> {
                  EXPECT_EQ(level, SOL_IP);
                  EXPECT_EQ(name, 83);
                  EXPECT_EQ(buf.size(), 8u);
                  EXPECT_EQ(readHost<std::uint32_t>(buf, 0), 0x100u);
                  writeHost<std::uint32_t>(buf, 4, 7);
                  return 8;
                },
                [](int level, int name, std::span<std::byte> buf) -> base::Result<socklen_t> {
                  EXPECT_EQ(level, SOL_IP);
                  EXPECT_EQ(name, 83);
                  EXPECT_EQ(buf.size(), 40u);
                  EXPECT_EQ(readHost<std::uint32_t>(buf, 0), 7u);  // IP_SET_OP_GET_BYINDEX
                  EXPECT_EQ(readHost<std::uint32_t>(buf, 4), 7u);  // the version the kernel gave
                  EXPECT_EQ(readHost<std::uint16_t>(buf, 8), 0x1234);
                  std::memcpy(buf.data() + 8, "x.country-de\0", 13);
                  return 40;
                }};
  auto name = getSetNameById(sock, 0x1234);
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_EQ(*name, "x.country-de");
  ASSERT_EQ(sock.opened.size(), 1u);
  EXPECT_EQ(sock.opened[0].domain, AF_INET);
  EXPECT_EQ(sock.opened[0].type, SOCK_RAW);
  EXPECT_EQ(sock.opened[0].protocol, IPPROTO_RAW);
  EXPECT_FALSE(sock.open);
}

TEST(SetNameByIdTest, Failures) {
  auto version = [](int, int, std::span<std::byte>) -> base::Result<socklen_t> { return 8; };
  auto nameOf = [](std::string name, socklen_t len) {
    return [=](int, int, std::span<std::byte> buf) -> base::Result<socklen_t> {
      std::ranges::fill(buf.subspan(8), std::byte{0});
      std::memcpy(buf.data() + 8, name.data(), std::min<std::size_t>(name.size(), 32));
      return len;
    };
  };
  struct Case {
    const char* name;
    int openError;
    std::vector<FakeSock::Step> steps;
    std::string text;
    int err;
  };
  const Case cases[] = {
      {"socket", EPERM, {}, "could not open socket: operation not permitted", EPERM},
      {"version",
       0,
       {failWith(ENOPROTOOPT)},
       "could not getsockopt (version): protocol not available",
       ENOPROTOOPT},
      {"name",
       0,
       {version, failWith(EINVAL)},
       "could not getsockopt (name): invalid argument",
       EINVAL},
      {"short_answer",
       0,
       {version, nameOf("x", 8)},
       "Incorrect return size from kernel during ipset lookup, (wanted 40, got 8)",
       0},
      {"no_such_set",
       0,
       {version, nameOf("", 40)},
       "Set with index 9 in kernel does not exist.",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSock sock;
    sock.openError = c.openError;
    sock.steps = c.steps;
    auto name = getSetNameById(sock, 9);
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().text(), c.text);
    if (c.err != 0) {
      EXPECT_TRUE(name.error().isErrno(c.err));
    }
    EXPECT_FALSE(sock.open);
  }

  // A name that fills the whole area has no NUL: it ends with the area.
  FakeSock sock;
  sock.steps = {version, nameOf(std::string(32, 'n') + "tail", 40)};
  EXPECT_EQ(getSetNameById(sock, 1).value_or("?"), std::string(32, 'n'));
}

}  // namespace
}  // namespace webgate::firewall::iptables
