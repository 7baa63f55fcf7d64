#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "../support/seed.h"
#include "proxylist/prefix_trie.h"

namespace webgate::proxylist {
namespace {

// Keys are written as bit strings here: "1010" is the /4 network 1010...
template <unsigned Bits>
typename PrefixTrie<Bits>::Key keyOf(const std::string& bits) {
  typename PrefixTrie<Bits>::Key key{};
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (bits[i] == '1')
      key[i / 64] |= std::uint64_t{1} << (63 - i % 64);
  }
  return key;
}

template <unsigned Bits>
std::vector<std::uint32_t> tagsOf(const PrefixTrie<Bits>& trie, const std::string& bits,
                                  unsigned len) {
  std::vector<std::uint32_t> tags;
  trie.visitContaining(keyOf<Bits>(bits), len, [&](std::uint32_t tag) { tags.push_back(tag); });
  return tags;
}

struct Stored {
  std::string bits;  // its length is the prefix length
  std::uint32_t tag;
};

struct Query {
  std::string bits;
  unsigned len;
  std::vector<std::uint32_t> tags;
};

struct ShapeCase {
  const char* name;
  std::vector<Stored> stored;
  std::vector<Query> queries;
};

void PrintTo(const ShapeCase& c, std::ostream* os) {
  *os << c.name;
}

class TrieShapeTest : public testing::TestWithParam<ShapeCase> {};

// The insertion orders that make the trie split an edge, hang a network above an existing
// one, or add a fork node that carries no tag of its own.
TEST_P(TrieShapeTest, FindsEveryContainingNetworkWidestFirst) {
  PrefixTrie<8> trie;
  for (const Stored& s : GetParam().stored) {
    trie.add(keyOf<8>(s.bits), static_cast<unsigned>(s.bits.size()), s.tag);
  }
  for (const Query& q : GetParam().queries) {
    EXPECT_EQ(tagsOf(trie, q.bits, q.len), q.tags) << q.bits << "/" << q.len;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, TrieShapeTest,
    testing::Values(
        ShapeCase{"empty_trie", {}, {{"10101010", 8, {}}, {"", 0, {}}}},
        ShapeCase{"root_only", {{"", 1}, {"", 2}}, {{"10101010", 8, {1, 2}}, {"", 0, {1, 2}}}},
        ShapeCase{
            "narrow_then_wide_splits_the_edge",
            {{"101010", 1}, {"10", 2}},
            {{"10101011", 8, {2, 1}}, {"10011111", 8, {2}}, {"01101010", 8, {}}, {"1010", 4, {2}}}},
        ShapeCase{"siblings_get_a_fork_without_tags",
                  {{"1010", 1}, {"1001", 2}},
                  {{"10100000", 8, {1}}, {"10010000", 8, {2}}, {"10000000", 8, {}}, {"10", 2, {}}}},
        ShapeCase{"fork_later_gets_a_tag",
                  {{"1010", 1}, {"1001", 2}, {"10", 3}},
                  {{"10100000", 8, {3, 1}}, {"10110000", 8, {3}}}},
        ShapeCase{"query_wider_than_stored_network",
                  {{"1", 1}, {"1010", 2}},
                  {{"101", 3, {1}}, {"1010", 4, {1, 2}}}},
        ShapeCase{"full_length_and_duplicates",
                  {{"11111111", 1}, {"11111111", 1}, {"1111111", 2}},
                  {{"11111111", 8, {2, 1, 1}}, {"11111110", 8, {2}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Brute-force model: every stored network that contains the query, widest first, in the
// order added within one network.
template <unsigned Bits>
struct Model {
  using Key = typename PrefixTrie<Bits>::Key;
  struct Entry {
    Key key;
    unsigned len;
    std::uint32_t tag;
  };
  std::vector<Entry> entries;

  static bool bit(const Key& key, unsigned i) { return (key[i / 64] >> (63 - i % 64)) & 1u; }

  static bool contains(const Entry& e, const Key& key, unsigned len) {
    if (e.len > len)
      return false;
    for (unsigned i = 0; i < e.len; ++i) {
      if (bit(e.key, i) != bit(key, i))
        return false;
    }
    return true;
  }

  std::vector<std::uint32_t> find(const Key& key, unsigned len) const {
    std::vector<Entry> hits;
    for (const Entry& e : entries) {
      if (contains(e, key, len))
        hits.push_back(e);
    }
    std::ranges::stable_sort(hits, {}, &Entry::len);
    std::vector<std::uint32_t> tags;
    for (const Entry& e : hits)
      tags.push_back(e.tag);
    return tags;
  }
};

// Random networks around a few base keys, so that paths share prefixes and split at every
// depth, checked against the model after every batch of insertions.
template <unsigned Bits>
void checkAgainstModel(std::uint64_t seed) {
  using Key = typename PrefixTrie<Bits>::Key;
  std::mt19937_64 rng(seed);
  const auto randomKey = [&] {
    Key key{};
    for (auto& word : key)
      word = rng();
    if constexpr (Bits % 64 != 0)
      key.back() &= ~(~std::uint64_t{0} >> (Bits % 64));
    return key;
  };
  std::vector<Key> bases;
  for (int i = 0; i < 4; ++i)
    bases.push_back(randomKey());
  const auto nearKey = [&] {
    Key key = bases[rng() % bases.size()];
    // Flip a few bits, mostly deep ones, so that neighbours diverge at varied depths.
    for (unsigned flips = rng() % 3; flips > 0; --flips) {
      const unsigned i = static_cast<unsigned>(rng() % Bits);
      key[i / 64] ^= std::uint64_t{1} << (63 - i % 64);
    }
    return key;
  };
  const auto randomLen = [&] { return static_cast<unsigned>(rng() % (Bits + 1)); };

  PrefixTrie<Bits> trie;
  Model<Bits> model;
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 25; ++i) {
      const Key key = rng() % 4 == 0 ? randomKey() : nearKey();
      // Short prefixes are rare at random; give them a fair share.
      const unsigned len = rng() % 4 == 0 ? static_cast<unsigned>(rng() % 9) : randomLen();
      const auto tag = static_cast<std::uint32_t>(rng() % 16);
      trie.add(key, len, tag);
      Key stored = key;  // the model keeps host bits; containment ignores them
      model.entries.push_back({stored, len, tag});
    }
    for (int i = 0; i < 50; ++i) {
      const Key key = rng() % 4 == 0 ? randomKey() : nearKey();
      const unsigned len = rng() % 3 == 0 ? randomLen() : Bits;
      ASSERT_EQ(
          [&] {
            std::vector<std::uint32_t> tags;
            trie.visitContaining(key, len, [&](std::uint32_t t) { tags.push_back(t); });
            return tags;
          }(),
          model.find(key, len))
          << "round " << round << " query " << i << " /" << len;
    }
  }
  // Each insertion adds at most a network node and a fork.
  EXPECT_LE(trie.nodeCount(), 1 + 2 * model.entries.size());
}

TEST(TriePropertyTest, MatchesBruteForceModel) {
  const testing_support::Seed seed;
  {
    SCOPED_TRACE("IPv4 trie");
    checkAgainstModel<32>(seed.value());
  }
  {
    SCOPED_TRACE("IPv6 trie");
    checkAgainstModel<128>(seed.value());
  }
  {
    SCOPED_TRACE("odd width");
    checkAgainstModel<70>(seed.value());
  }
}

TEST(TrieTest, ClearDropsEverything) {
  PrefixTrie<32> trie;
  trie.add(keyOf<32>("1"), 1, 7);
  trie.add(keyOf<32>(""), 0, 8);
  trie.clear();
  EXPECT_EQ(trie.nodeCount(), 1u);
  EXPECT_TRUE(tagsOf(trie, "1111", 32).empty());
  trie.add(keyOf<32>("11"), 2, 9);
  EXPECT_EQ(tagsOf(trie, "1111", 32), std::vector<std::uint32_t>{9});
}

}  // namespace
}  // namespace webgate::proxylist
