// Decoding of nf_tables chain and rule messages.
//
// A rule holds a list of expressions, each a name and its data. The nf_tables-based
// iptables tools store "-m set" as an xtables-compatible "match" expression named "set"
// whose info blob is the kernel's struct xt_set_info (the set index first, host order),
// "-j DROP" and jumps as an "immediate" expression that loads the verdict register, and
// extension targets ("-j REJECT", "-j LOG") as a compatible "target" expression.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "firewall/bytes.h"
#include "firewall/nftables.h"
#include "netlink/attribute.h"

namespace webgate::firewall::nftables {
namespace {

using netlink::Attribute;
using netlink::ByteView;

// linux/netfilter/nf_tables.h and nf_tables_compat.h
enum : std::uint16_t {
  NFTA_CHAIN_TABLE = 1,
  NFTA_CHAIN_HANDLE = 2,
  NFTA_CHAIN_NAME = 3,
  NFTA_RULE_EXPRESSIONS = 4,
  NFTA_EXPR_NAME = 1,
  NFTA_EXPR_DATA = 2,
  NFTA_MATCH_NAME = 1,
  NFTA_MATCH_INFO = 3,
  NFTA_TARGET_NAME = 1,
  NFTA_IMMEDIATE_DREG = 1,
  NFTA_IMMEDIATE_DATA = 2,
  NFTA_DATA_VERDICT = 2,
  NFTA_VERDICT_CODE = 1,
  NFTA_VERDICT_CHAIN = 2,
};
constexpr std::uint32_t kVerdictRegister = 0;  // NFT_REG_VERDICT
constexpr std::size_t kNfgenmsgLen = 4;

std::uint16_t typeOf(const Attribute& attr) {
  return attr.Type & netlink::kAttrTypeMask;
}

// The attributes of `bytes`, or an error when the list is damaged. The project's scan stops
// at a damaged attribute (and says so on the process log); a scan that stops short of the
// end is what tells damage apart from a list that is over.
base::Result<std::vector<Attribute>> attributesOf(ByteView bytes) {
  std::vector<Attribute> attrs;
  std::size_t end = 0;
  for (const Attribute& attr : netlink::ParseAttributes(bytes)) {
    end = netlink::alignTo4(static_cast<std::size_t>(attr.Value.data() - bytes.data()) +
                            attr.Value.size());
    attrs.push_back(attr);
  }
  if (bytes.size() > end + netlink::kAttributeHeaderLen) {
    return base::fail(fmt::format("damaged attribute at byte {} of {}", end, bytes.size()));
  }
  return attrs;
}

std::string trimNul(std::string_view text) {
  const auto first = text.find_first_not_of('\0');
  if (first == std::string_view::npos)
    return {};
  return std::string(text.substr(first, text.find_last_not_of('\0') - first + 1));
}

base::Result<std::uint32_t> bigEndian32(const Attribute& attr) {
  if (attr.Value.size() < 4) {
    return base::fail(fmt::format("attribute {} of {} bytes holds no 32-bit value", typeOf(attr),
                                  attr.Value.size()));
  }
  return readBig<std::uint32_t>(std::as_bytes(attr.Value), 0);
}

struct Decision {
  std::string action;
  std::string chain;
};

base::Result<Decision> findVerdict(ByteView data) {
  auto attrs = attributesOf(data);
  if (!attrs)
    return std::unexpected(attrs.error());
  for (const Attribute& attr : *attrs) {
    if (typeOf(attr) != NFTA_DATA_VERDICT)
      continue;
    auto inner = attributesOf(attr.Value);
    if (!inner)
      return std::unexpected(inner.error());
    std::optional<std::int32_t> code;
    Decision decision;
    for (const Attribute& field : *inner) {
      if (typeOf(field) == NFTA_VERDICT_CODE) {
        auto value = bigEndian32(field);
        if (!value)
          return std::unexpected(value.error());
        code = static_cast<std::int32_t>(*value);
      } else if (typeOf(field) == NFTA_VERDICT_CHAIN) {
        decision.chain = trimNul(asText(std::as_bytes(field.Value)));
      }
    }
    if (!code)
      return base::fail("verdict without a code");
    decision.action = std::string(verdictName(*code));
    return decision;
  }
  return Decision{};
}

base::Result<Decision> findTarget(ByteView data) {
  auto attrs = attributesOf(data);
  if (!attrs)
    return std::unexpected(attrs.error());
  std::uint32_t reg = kVerdictRegister;
  for (const Attribute& attr : *attrs) {
    if (typeOf(attr) == NFTA_IMMEDIATE_DREG) {
      auto value = bigEndian32(attr);
      if (!value)
        return std::unexpected(value.error());
      reg = *value;
    } else if (typeOf(attr) == NFTA_IMMEDIATE_DATA && reg == kVerdictRegister) {
      return findVerdict(attr.Value);
    }
  }
  return Decision{};
}

// Adds the set of a compatible "set" match to `sets`; other matches add nothing.
base::Status findSets(ByteView data, const SetNameLookup& lookup, std::vector<std::string>& sets) {
  auto attrs = attributesOf(data);
  if (!attrs)
    return std::unexpected(attrs.error());
  std::string name;
  for (const Attribute& attr : *attrs) {
    if (typeOf(attr) == NFTA_MATCH_NAME) {
      name = attr.String();
    } else if (typeOf(attr) == NFTA_MATCH_INFO && name == "set") {
      if (attr.Value.size() < 2) {
        return base::fail(fmt::format("set match info of {} bytes", attr.Value.size()));
      }
      auto set = lookup(readHost<std::uint16_t>(std::as_bytes(attr.Value), 0));
      if (!set)
        return std::unexpected(set.error());
      if (std::ranges::find(sets, *set) == sets.end())
        sets.push_back(std::move(*set));
    }
  }
  return {};
}

base::Result<std::string> compatTargetName(ByteView data) {
  auto attrs = attributesOf(data);
  if (!attrs)
    return std::unexpected(attrs.error());
  for (const Attribute& attr : *attrs) {
    if (typeOf(attr) == NFTA_TARGET_NAME)
      return attr.String();
  }
  return std::string();
}

base::Status applyExpression(std::string_view name, ByteView data, const SetNameLookup& lookup,
                             Rule& rule) {
  if (name == "match")
    return findSets(data, lookup, rule.Sets);
  if (name == "immediate") {
    auto decision = findTarget(data);
    if (!decision)
      return std::unexpected(decision.error());
    rule.Action = std::move(decision->action);
    rule.TargetName = std::move(decision->chain);
  } else if (name == "target") {
    // "-j REJECT" made with the nf_tables-based iptables: the same decision as the legacy
    // reader reports for that rule.
    auto target = compatTargetName(data);
    if (!target)
      return std::unexpected(target.error());
    rule.Action = std::move(*target);
    rule.TargetName.clear();
  } else if (name == "reject") {
    rule.Action = "REJECT";
    rule.TargetName.clear();
  }
  return {};
}

// Walks the expression list in order; the first damaged expression or failed set lookup
// ends it, and so does damage in the list itself (the scan stops there).
base::Status processExpressions(ByteView list, const SetNameLookup& lookup, Rule& rule) {
  for (const Attribute& element : netlink::ParseAttributes(list)) {
    auto attrs = attributesOf(element.Value);
    if (!attrs)
      return std::unexpected(attrs.error());
    std::string name;
    for (const Attribute& attr : *attrs) {
      if (typeOf(attr) == NFTA_EXPR_NAME) {
        name = attr.String();
      } else if (typeOf(attr) == NFTA_EXPR_DATA) {
        if (auto applied = applyExpression(name, attr.Value, lookup, rule); !applied)
          return applied;
      }
    }
  }
  return {};
}

base::Result<std::vector<Attribute>> messageAttributes(ByteView payload, std::string_view what) {
  if (payload.size() < kNfgenmsgLen) {
    return base::fail(fmt::format("malformed {} message: {} bytes", what, payload.size()));
  }
  auto attrs = attributesOf(payload.subspan(kNfgenmsgLen));
  if (!attrs)
    return base::fail(attrs.error().wrap(fmt::format("malformed {} message", what)));
  return attrs;
}

}  // namespace

std::string_view verdictName(std::int32_t code) {
  static constexpr std::array<std::string_view, 11> kNames = {
      "RETURN", "GOTO",   "JUMP",  "BREAK",  "CONTINUE", "DROP",
      "ACCEPT", "STOLEN", "QUEUE", "REPEAT", "STOP"};
  if (code < -5 || code > 5)
    return {};
  return kNames[static_cast<std::size_t>(code + 5)];
}

base::Result<Chain> unmarshalChain(ByteView payload) {
  auto attrs = messageAttributes(payload, "chain");
  if (!attrs)
    return std::unexpected(attrs.error());
  Chain chain;
  chain.Rules.reserve(16);
  for (const Attribute& attr : *attrs) {
    switch (typeOf(attr)) {
      case NFTA_CHAIN_TABLE:
        chain.TableName = attr.String();
        break;
      case NFTA_CHAIN_HANDLE:
        if (attr.Value.size() >= 8) {
          chain.Handle =
              static_cast<std::uint32_t>(readBig<std::uint64_t>(std::as_bytes(attr.Value), 0));
        }
        break;
      case NFTA_CHAIN_NAME:
        chain.Name = attr.String();
        break;
      default:
        break;
    }
  }
  return chain;
}

base::Result<Rule> unmarshalRule(ByteView payload, const SetNameLookup& lookup) {
  auto attrs = messageAttributes(payload, "rule");
  if (!attrs)
    return std::unexpected(attrs.error());
  Rule rule;
  for (const Attribute& attr : *attrs) {
    if (typeOf(attr) != NFTA_RULE_EXPRESSIONS)
      continue;
    // Not reported: the rule keeps what was found before the damage or the lost set.
    if (!processExpressions(attr.Value, lookup, rule))
      break;
  }
  return rule;
}

}  // namespace webgate::firewall::nftables
