#include "firewall/iptables.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include <fmt/format.h>

#include "base/strings.h"
#include "firewall/ipset_name.h"
#include "firewall/set_verdicts.h"

namespace webgate::firewall::iptables {
namespace {

// linux/netfilter_ipv4/ip_tables.h; the IPv6 options have the same numbers.
constexpr int kSoGetInfo = 64;
constexpr int kSoGetEntries = 65;
constexpr std::size_t kTableNameLen = 32;  // XT_TABLE_MAXNAMELEN, NUL included
// struct ipt_get_entries: name[32], size (u32), padding, then the entries.
constexpr std::size_t kEntriesHeaderLen = 40;

base::Result<std::string> readNamesFile(const char* path) {
  base::Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd)
    return base::fail(base::Error::fromErrno(errno).wrap(fmt::format("read {}", path)));
  std::string text;
  std::array<char, 4096> chunk;
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
    if (got == 0)
      return text;
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return base::fail(base::Error::fromErrno(errno).wrap(fmt::format("read {}", path)));
    }
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

}  // namespace

TableInfo parseInfo(Bytes info) {
  TableInfo parsed;
  parsed.name = cString(info, 0, kTableNameLen);
  parsed.validHooks = readHost<std::uint32_t>(info, 32);
  for (std::size_t i = 0; i < parsed.hookEntry.size(); ++i) {
    parsed.hookEntry[i] = readHost<std::uint32_t>(info, 36 + 4 * i);
  }
  parsed.size = readHost<std::uint32_t>(info, 80);
  return parsed;
}

base::Status tableLoaded(const base::Result<std::string>& namesText, std::string_view table) {
  if (!namesText) {
    // Without the ip_tables module there is no list, and the socket option would answer
    // that the protocol is not available.
    if (namesText.error().isErrno(ENOENT)) {
      return base::fail(base::Error::fromErrno(ENOPROTOOPT).wrap("no iptables in this kernel"));
    }
    return std::unexpected(namesText.error());
  }
  for (std::string_view line : base::split(*namesText, '\n')) {
    if (base::trimSpace(line) == table)
      return {};
  }
  return base::fail(base::Error(fmt::format("table {} does not exist", base::quoted(table)),
                                std::error_code(ENOENT, std::generic_category())));
}

base::Result<TableBlob> getBytes(SockHandler& sock, std::string_view table, bool ipv6) {
  if (table.size() >= kTableNameLen)
    return base::fail("table name too long");
  if (auto opened = sock.setSock(ipv6 ? AF_INET6 : AF_INET, SOCK_RAW, IPPROTO_RAW); !opened) {
    return std::unexpected(opened.error());
  }
  SockCloser closer(sock);
  const int level = ipv6 ? SOL_IPV6 : SOL_IP;

  std::array<std::byte, kInfoLen> header{};
  std::memcpy(header.data(), table.data(), table.size());
  auto got = sock.getSockOpt(level, kSoGetInfo, header);
  if (!got)
    return base::fail(got.error().wrap("failed to get header with getSockOpt"));
  if (*got < kInfoLen) {
    return base::fail(
        fmt::format("failed to get header with getSockOpt: short answer of {} bytes", *got));
  }

  TableBlob blob;
  blob.info = parseInfo(header);
  std::vector<std::byte> entries(kEntriesHeaderLen + blob.info.size);
  std::memcpy(entries.data(), table.data(), table.size());
  writeHost<std::uint32_t>(entries, kTableNameLen, blob.info.size);
  // The length written back is not looked at: the kernel fails the call unless the
  // buffer is exactly the size of the table it holds.
  if (auto read = sock.getSockOpt(level, kSoGetEntries, entries); !read) {
    return base::fail(read.error().wrap("failed to get data with getSockOpt"));
  }
  blob.data.assign(entries.begin() + kEntriesHeaderLen, entries.end());
  return blob;
}

base::Result<IpTables> GetIpTables(std::string_view table, bool ipv6) {
  if (table.size() >= kTableNameLen)
    return base::fail("table name too long");
  // Asking the kernel for a table that is not loaded makes it load (and so create) the
  // table: on a host that filters through nf_tables that would add an empty legacy table
  // to its firewall and hide the real rules from us. Look it up in the list first (the
  // list of this thread's network namespace, which is the one the socket would ask).
  const char* namesPath =
      ipv6 ? "/proc/thread-self/net/ip6_tables_names" : "/proc/thread-self/net/ip_tables_names";
  if (auto loaded = tableLoaded(readNamesFile(namesPath), table); !loaded)
    return std::unexpected(loaded.error());

  SockHandle sock;
  auto blob = getBytes(sock, table, ipv6);
  if (!blob)
    return std::unexpected(blob.error());
  return parseBytes(blob->info, blob->data, ipv6, kernelSetNames());
}

std::map<std::string, std::string> IpTables::GetSetNames(bool followJumps, bool countryOnly) const {
  std::vector<DecidingChain> view;
  view.reserve(chains.size());
  for (const Chain& chain : chains) {
    DecidingChain& rules = view.emplace_back();
    rules.reserve(chain.rules.size());
    for (const Rule& rule : chain.rules) {
      DecidingRule& decides = rules.emplace_back();
      // A fall-through rule lets the packet go on; an unresolved jump decides its empty target.
      if (rule.typ != kTypeFallThrough)
        decides.verdict = rule.target;
      decides.jumpIndex = rule.jumpIndex;
      for (const SetData& set : rule.sets)
        decides.sets.push_back(set.name);
    }
  }
  return setVerdicts(view, followJumps, countryOnly);
}

void IpTables::ListRules(std::ostream& out) const {
  for (std::size_t i = 0; i < chains.size(); ++i) {
    out << fmt::format("{}: {}\n", i, chains[i].name);
    for (std::size_t j = 0; j < chains[i].rules.size(); ++j) {
      const Rule& rule = chains[i].rules[j];
      if (rule.typ == kTypeFallThrough) {
        out << fmt::format("   Skipping a rule ({}:{})...\n", i, j);
        continue;
      }
      std::string sets = "[";
      for (const SetData& set : rule.sets) {
        if (sets.size() > 1)
          sets += ' ';
        sets += fmt::format("{{{} {} {}}}", set.name, set.inv, set.src);
      }
      sets += ']';
      out << fmt::format("    ({}:{}) set: '{}' -> {} ({})\n", i, j, sets, rule.target,
                         rule.jumpIndex);
    }
  }
}

void IpTables::ListRules() const {
  ListRules(std::cout);
}

}  // namespace webgate::firewall::iptables
