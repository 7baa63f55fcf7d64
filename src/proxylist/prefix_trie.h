// A path-compressed binary trie of networks (key plus prefix length), each network with an
// ordered list of tags. Adding only appends: a tag added twice to a network is there twice.
// A lookup walks from the root along the address bits once and reports the tags of every
// stored network on the way that contains the address, widest network first.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace webgate::proxylist {

template <unsigned Bits>
class PrefixTrie {
 public:
  static_assert(Bits > 0 && Bits <= 255, "a prefix length must fit a byte");
  static constexpr unsigned kBits = Bits;
  static constexpr unsigned kWords = (Bits + 63) / 64;
  // Address bits from the most significant bit of word 0 on; bits past kBits are zero.
  using Key = std::array<std::uint64_t, kWords>;
  using Tag = std::uint32_t;

  PrefixTrie() { clear(); }

  void clear() {
    nodes_.clear();
    nodes_.push_back(Node{});  // the root is the /0 network and always exists
  }

  // Appends `tag` to the network `key`/`prefixLen` (prefixLen <= kBits); bits of `key`
  // beyond the prefix length are ignored.
  void add(Key key, unsigned prefixLen, Tag tag) {
    key = masked(key, prefixLen);
    std::uint32_t at = 0;
    for (;;) {
      // Belief: nodes_[at] holds a prefix of key/prefixLen.
      if (nodes_[at].len == prefixLen) {
        nodes_[at].tags.push_back(tag);
        return;
      }
      const unsigned side = bitAt(key, nodes_[at].len);
      const std::uint32_t next = nodes_[at].child[side];
      if (next == kNone) {
        nodes_[at].child[side] = newNode(key, prefixLen, tag);
        return;
      }
      const unsigned nextLen = nodes_[next].len;
      const unsigned common = commonLen(key, nodes_[next].key, std::min(prefixLen, nextLen));
      if (common == nextLen) {
        at = next;
        continue;
      }
      // The child's edge leaves the new network's path at bit `common`: put a node there.
      const std::uint32_t fork =
          common == prefixLen ? newNode(key, prefixLen, tag) : newNode(masked(key, common), common);
      nodes_[fork].child[bitAt(nodes_[next].key, common)] = next;
      if (common != prefixLen) {
        nodes_[fork].child[bitAt(key, common)] = newNode(key, prefixLen, tag);
      }
      nodes_[at].child[side] = fork;
      return;
    }
  }

  // Calls visit(tag) for each tag of each stored network that contains key/prefixLen,
  // from the widest network to the narrowest, and within a network in the order added.
  template <typename Visit>
  void visitContaining(const Key& key, unsigned prefixLen, Visit&& visit) const {
    std::uint32_t at = 0;
    for (;;) {
      const Node& node = nodes_[at];
      for (const Tag tag : node.tags)
        visit(tag);
      if (node.len >= prefixLen)
        return;
      at = node.child[bitAt(key, node.len)];
      if (at == kNone)
        return;
      const Node& next = nodes_[at];
      if (next.len > prefixLen || commonLen(key, next.key, next.len) != next.len)
        return;
    }
  }

  std::size_t nodeCount() const { return nodes_.size(); }

 private:
  // The root is never anybody's child, so its index marks a missing child.
  static constexpr std::uint32_t kNone = 0;

  struct Node {
    Key key{};
    std::uint32_t child[2] = {kNone, kNone};
    std::uint8_t len = 0;
    std::vector<Tag> tags;
  };

  std::uint32_t newNode(const Key& key, unsigned len) {
    Node node;
    node.key = key;
    node.len = static_cast<std::uint8_t>(len);
    nodes_.push_back(std::move(node));
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }

  std::uint32_t newNode(const Key& key, unsigned len, Tag tag) {
    const std::uint32_t index = newNode(key, len);
    nodes_[index].tags.push_back(tag);
    return index;
  }

  static unsigned bitAt(const Key& key, unsigned bit) {
    return static_cast<unsigned>(key[bit / 64] >> (63 - bit % 64)) & 1u;
  }

  static Key masked(Key key, unsigned len) {
    for (unsigned w = 0; w < kWords; ++w) {
      const unsigned start = w * 64;
      if (len <= start) {
        key[w] = 0;
      } else if (len < start + 64) {
        key[w] &= ~(~std::uint64_t{0} >> (len - start));
      }
    }
    return key;
  }

  // Number of leading bits on which a and b agree, at most `limit`.
  static unsigned commonLen(const Key& a, const Key& b, unsigned limit) {
    for (unsigned w = 0; w < kWords; ++w) {
      const std::uint64_t diff = a[w] ^ b[w];
      if (diff != 0)
        return std::min(limit, w * 64 + static_cast<unsigned>(std::countl_zero(diff)));
      if ((w + 1) * 64 >= limit)
        break;
    }
    return limit;
  }

  std::vector<Node> nodes_;
};

using PrefixTrie4 = PrefixTrie<32>;
using PrefixTrie6 = PrefixTrie<128>;

}  // namespace webgate::proxylist
