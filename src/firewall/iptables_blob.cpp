// The walk over the entries blob of IPT_SO_GET_ENTRIES / IP6T_SO_GET_ENTRIES.
//
// The blob is a sequence of entries (struct ipt_entry / ip6t_entry): a fixed part, then
// the matches (each a struct xt_entry_match header and its data), then one target
// (struct xt_entry_target and its data). The kernel does not mark chains: a built-in
// chain starts at one of the table's hook entry offsets, a user chain starts with an
// entry whose target is "ERROR" and carries the chain's name, every chain ends with its
// policy (or RETURN) entry, and the table ends with one more ERROR entry. A jump is a
// standard target whose verdict is the byte offset of the entry it jumps to.
#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "firewall/iptables.h"

namespace webgate::firewall::iptables {
namespace {

struct Layout {
  std::size_t entrySize;     // fixed part of an entry
  std::size_t targetOffset;  // position of target_offset (u16) in it; next_offset follows
};
constexpr Layout kLayoutV4{112, 88};
constexpr Layout kLayoutV6{168, 140};

// struct xt_entry_match and struct xt_entry_target share this header: size (u16),
// name (29 bytes with its NUL), revision (u8).
constexpr std::size_t kXtHeaderLen = 32;
constexpr std::size_t kXtNameMax = 29;
constexpr std::size_t kStandardTargetLen = 40;  // header + int verdict, aligned
constexpr std::size_t kErrorNameMax = 32;
// struct xt_set_info after the match header: index (u16), dim (u8), flags (u8).
constexpr std::size_t kSetInfoLen = 4;
constexpr std::uint8_t kSetInvMatch = 1;  // IPSET_INV_MATCH

constexpr std::array<std::string_view, 5> kHookNames = {"PREROUTING", "INPUT", "FORWARD", "OUTPUT",
                                                        "POSTROUTING"};

std::string verdictName(std::int32_t verdict) {
  switch (verdict) {
    case -1:
      return "DROP";
    case -2:
      return "ACCEPT";
    case -4:
      return "QUEUE";
    case -5:
      return "RETURN";
    default:
      return "UNKNOWN";
  }
}

struct Entry {
  std::size_t offset;  // in the table
  Bytes bytes;         // the whole entry, next_offset bytes
  std::size_t targetOffset;
};

struct Target {
  std::string name;
  std::size_t size;
};

Target readTarget(const Entry& entry) {
  return {cString(entry.bytes, entry.targetOffset + 2, kXtNameMax),
          readHost<std::uint16_t>(entry.bytes, entry.targetOffset)};
}

// Checks that the entry at `offset` fits the table and that its matches and its target
// fit the entry exactly; returns the entry on success.
base::Result<Entry> checkEntry(Bytes data, std::size_t offset, const Layout& layout) {
  auto malformed = [offset](std::string what) {
    return base::fail(fmt::format("malformed entry at offset {}: {}", offset, what));
  };
  const std::size_t left = data.size() - offset;
  if (left < layout.entrySize)
    return malformed("shorter than an entry");
  const std::size_t targetOffset = readHost<std::uint16_t>(data, offset + layout.targetOffset);
  const std::size_t nextOffset = readHost<std::uint16_t>(data, offset + layout.targetOffset + 2);
  if (nextOffset < layout.entrySize + kXtHeaderLen) {
    return malformed(fmt::format("next offset {} leaves no room for a target", nextOffset));
  }
  if (nextOffset > left) {
    return malformed(fmt::format("next offset {} runs past the end of the table", nextOffset));
  }
  if (targetOffset < layout.entrySize || targetOffset + kXtHeaderLen > nextOffset) {
    return malformed(fmt::format("target offset {} lies outside the entry", targetOffset));
  }
  const Entry entry{offset, data.subspan(offset, nextOffset), targetOffset};
  const std::size_t targetSize = readTarget(entry).size;
  if (targetSize < kXtHeaderLen || targetSize > nextOffset - targetOffset) {
    return malformed(fmt::format("target size {} does not fit the entry", targetSize));
  }
  for (std::size_t at = layout.entrySize; at < targetOffset;) {
    if (targetOffset - at < kXtHeaderLen) {
      return malformed(fmt::format("match at {} is cut short by the target", at));
    }
    const std::size_t matchSize = readHost<std::uint16_t>(entry.bytes, at);
    if (matchSize < kXtHeaderLen || matchSize > targetOffset - at) {
      return malformed(fmt::format("match size {} at {} does not fit", matchSize, at));
    }
    if (cString(entry.bytes, at + 2, kXtNameMax) == "set" &&
        matchSize < kXtHeaderLen + kSetInfoLen) {
      return malformed(fmt::format("set match of {} bytes is too short", matchSize));
    }
    at += matchSize;
  }
  return entry;
}

class Builder {
 public:
  Builder(const TableInfo& info, std::size_t tableSize, const Layout& layout,
          const SetNameLookup& lookup)
      : info_(info), tableSize_(tableSize), layout_(layout), lookup_(lookup) {}

  void add(const Entry& entry) {
    if (entry.offset + entry.bytes.size() == tableSize_) {
      if (!table_.chains.empty())
        closeChain(table_.chains.back());
      return;
    }
    const Target target = readTarget(entry);
    if (target.name == "ERROR") {
      const std::size_t nameAt = entry.targetOffset + kXtHeaderLen;
      startChain(
          cString(entry.bytes.first(entry.targetOffset + target.size), nameAt, kErrorNameMax),
          entry.offset);
      return;
    }
    for (std::size_t hook = 0; hook < kHookNames.size(); ++hook) {
      if ((info_.validHooks & (1u << hook)) != 0 && entry.offset == info_.hookEntry[hook]) {
        startChain(std::string(kHookNames[hook]), entry.offset);
        break;
      }
    }
    appendRule(entry, target);
  }

  IpTables finish() && {
    resolveJumps();
    return std::move(table_);
  }

 private:
  void startChain(std::string name, std::size_t offset) {
    Chain chain{std::move(name), static_cast<int>(offset), -1, {}};
    chain.rules.reserve(16);
    table_.chains.push_back(std::move(chain));
    if (table_.chains.size() >= 2)
      closeChain(table_.chains[table_.chains.size() - 2]);
  }

  // The last entry of a chain is its policy (or the RETURN of a user chain): it marks
  // where the chain ends and is not one of its rules.
  static void closeChain(Chain& chain) {
    if (chain.rules.empty())
      return;
    chain.footOffset = chain.rules.back().offset;
    chain.rules.pop_back();
  }

  void appendRule(const Entry& entry, const Target& target) {
    if (table_.chains.empty())
      return;
    Rule rule;
    rule.offset = static_cast<int>(entry.offset);
    if (!target.name.empty()) {
      rule.typ = kTypeNamed;
      rule.target = target.name;
    } else {
      if (target.size != kStandardTargetLen)
        return;
      rule.verdict = readHost<std::int32_t>(entry.bytes, entry.targetOffset + kXtHeaderLen);
      if (rule.verdict < 0) {
        rule.typ = kTypeVerdict;
        rule.target = verdictName(rule.verdict);
      } else if (static_cast<std::size_t>(rule.verdict) == entry.offset + entry.bytes.size()) {
        rule.typ = kTypeFallThrough;
      } else {
        rule.typ = kTypeJump;
      }
    }
    rule.sets = findSets(entry);
    table_.chains.back().rules.push_back(std::move(rule));
  }

  std::vector<SetData> findSets(const Entry& entry) const {
    std::vector<SetData> sets;
    for (std::size_t at = layout_.entrySize; at < entry.targetOffset;
         at += readHost<std::uint16_t>(entry.bytes, at)) {
      if (cString(entry.bytes, at + 2, kXtNameMax) != "set")
        continue;
      const std::size_t infoAt = at + kXtHeaderLen;
      const auto index = readHost<std::uint16_t>(entry.bytes, infoAt);
      const auto dim = static_cast<unsigned>(entry.bytes[infoAt + 2]);
      const auto flags = static_cast<unsigned>(entry.bytes[infoAt + 3]);
      // IPSET_DIM_ONE_SRC is bit 1, and dimension d's source flag is bit d.
      unsigned srcMask = 0;
      for (unsigned bit = 1; bit <= dim && bit < 8; ++bit)
        srcMask |= 1u << bit;
      auto name = lookup_(index);
      if (!name)
        break;
      const bool known =
          std::ranges::any_of(sets, [&](const SetData& s) { return s.name == *name; });
      if (!known)
        sets.push_back({*name, (flags & kSetInvMatch) != 0, (flags & srcMask) != 0});
    }
    return sets;
  }

  void resolveJumps() {
    auto& chains = table_.chains;
    for (auto& chain : chains) {
      for (auto& rule : chain.rules) {
        if (rule.typ != kTypeJump)
          continue;
        for (std::size_t i = 0; i < chains.size(); ++i) {
          const Chain& to = chains[i];
          if (to.footOffset != -1 && to.headOffset <= rule.verdict &&
              rule.verdict <= to.footOffset) {
            rule.jumpIndex = static_cast<int>(i);
            rule.target = to.name;
            break;
          }
        }
      }
    }
  }

  const TableInfo& info_;
  std::size_t tableSize_;
  const Layout& layout_;
  const SetNameLookup& lookup_;
  IpTables table_;
};

}  // namespace

base::Result<IpTables> parseBytes(const TableInfo& info, Bytes data, bool ipv6,
                                  const SetNameLookup& lookup) {
  const Layout& layout = ipv6 ? kLayoutV6 : kLayoutV4;
  Builder builder(info, data.size(), layout, lookup);
  for (std::size_t offset = 0; offset < data.size();) {
    auto entry = checkEntry(data, offset, layout);
    if (!entry)
      return std::unexpected(entry.error());
    builder.add(*entry);
    offset += entry->bytes.size();
  }
  return std::move(builder).finish();
}

}  // namespace webgate::firewall::iptables
