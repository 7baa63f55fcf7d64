#include "proxylist/proxy_list.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/ip_address.h"
#include "base/logger.h"
#include "proxylist/network.h"
#include "proxylist/source.h"

namespace webgate::proxylist {

namespace {

constexpr std::string_view kCustomLabel = "custom";

// Reading is I/O and parsing bound; a few threads keep a long index quick without one
// thread per file.
constexpr std::size_t kMaxReaders = 4;

std::uint64_t bigEndian64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i)
    value = (value << 8) | bytes[i];
  return value;
}

PrefixTrie4::Key key4(const Network& net) {
  const std::uint64_t v4 = (std::uint64_t{net.bytes[0]} << 24) |
                           (std::uint64_t{net.bytes[1]} << 16) |
                           (std::uint64_t{net.bytes[2]} << 8) | std::uint64_t{net.bytes[3]};
  return {v4 << 32};
}

PrefixTrie6::Key key6(const Network& net) {
  return {bigEndian64(net.bytes.data()), bigEndian64(net.bytes.data() + 8)};
}

struct FileEntries {
  std::string label;
  std::vector<Network> networks;
};

// Reads one list file and parses its entries; lines that are no network are dropped here.
// An unreadable file gives no entries.
FileEntries readListFile(const std::string& path, bool custom) {
  FileEntries entries{custom ? std::string(kCustomLabel) : labelFromPath(path), {}};
  const auto content = readWholeFile(path);
  if (!content) {
    base::logDebug("proxy list file skipped", {{"path", path}, {"error", content.error()}});
    return entries;
  }
  // A line too long ends the file quietly: the networks before it are loaded.
  for (const std::string_view text : base::listLines(*content, custom).entries) {
    if (auto net = parseNetwork(text))
      entries.networks.push_back(*net);
  }
  return entries;
}

}  // namespace

base::Status ProxyList::Init(const std::string& indexPath) {
  loaded_.store(false, std::memory_order_release);
  {
    const std::unique_lock lock(locker_);
    v4_.clear();
    v6_.clear();
    labels_.clear();
    ++generation_;
  }
  return processSource(indexPath);
}

base::Status ProxyList::processSource(const std::string& indexPath) {
  const auto content = readWholeFile(indexPath);
  if (!content)
    return std::unexpected(content.error());
  const auto index = decodeIndex(*content);
  if (!index)
    return std::unexpected(index.error());

  std::vector<std::string> paths;
  for (const SourceItem& item : index->Items) {
    if (!isProxy(item.Groups))
      continue;
    if (auto path = listFilePath(indexPath, item.Name)) {
      paths.push_back(std::move(*path));
    } else {
      // Still a proxy item of the index: it counts against "Empty proxy list" like a file
      // that cannot be read.
      base::logDebug("proxy list name outside the index directory skipped", {{"name", item.Name}});
      paths.emplace_back();
    }
  }
  if (paths.empty())
    return base::fail("Empty proxy list");

  loadFiles(paths);
  loaded_.store(true, std::memory_order_release);
  return {};
}

base::Status ProxyList::AddCustom(const std::string& path) {
  const FileEntries entries = readListFile(path, /*custom=*/true);
  store(entries.label, entries.networks);
  return {};
}

void ProxyList::loadFiles(const std::vector<std::string>& paths) {
  // Readers fill the slots in parallel; this thread stores the slots in index order, so the
  // labels of a network shared by several files come out in the order the index lists them.
  const std::size_t count = paths.size();
  std::vector<std::optional<FileEntries>> slots(count);
  std::mutex slotsLock;
  std::condition_variable slotFilled;
  std::atomic<std::size_t> next{0};

  const auto readNext = [&]() -> bool {
    const std::size_t i = next.fetch_add(1);
    if (i >= count)
      return false;
    // An empty path stands for a name that was refused: nothing to read.
    FileEntries entries =
        paths[i].empty() ? FileEntries{} : readListFile(paths[i], /*custom=*/false);
    {
      const std::lock_guard lock(slotsLock);
      slots[i] = std::move(entries);
    }
    slotFilled.notify_all();
    return true;
  };

  std::vector<std::jthread> readers;
  try {
    for (std::size_t i = 0; i < std::min(count, kMaxReaders); ++i) {
      readers.emplace_back([&readNext] {
        while (readNext()) {
        }
      });
    }
  } catch (const std::system_error& e) {
    base::logDebug("proxy list reader not started", {{"error", std::string(e.what())}});
  }
  if (readers.empty()) {
    while (readNext()) {
    }
  }

  for (std::size_t i = 0; i < count; ++i) {
    std::unique_lock lock(slotsLock);
    slotFilled.wait(lock, [&] { return slots[i].has_value(); });
    const FileEntries entries = std::move(*slots[i]);
    slots[i].reset();
    lock.unlock();
    store(entries.label, entries.networks);
  }
}

PrefixTrie4::Tag ProxyList::labelTag(const std::string& label) {
  const auto it = std::ranges::find(labels_, label);
  if (it != labels_.end())
    return static_cast<PrefixTrie4::Tag>(it - labels_.begin());
  labels_.push_back(label);
  return static_cast<PrefixTrie4::Tag>(labels_.size() - 1);
}

void ProxyList::store(const std::string& label, const std::vector<Network>& networks) {
  if (networks.empty())
    return;
  PrefixTrie4::Tag tag = 0;
  std::optional<std::uint64_t> generation;
  // One insertion per hold of the write lock, so lookups interleave with a long load. The
  // tag is taken again when Init emptied the label table in between.
  for (const Network& net : networks) {
    const std::unique_lock lock(locker_);
    if (generation != generation_) {
      tag = labelTag(label);
      generation = generation_;
    }
    if (net.family == base::kFamilyIPv4) {
      v4_.add(key4(net), net.prefixLen, tag);
    } else {
      v6_.add(key6(net), net.prefixLen, tag);
    }
  }
}

base::Result<std::vector<std::string>> ProxyList::FindLabels(std::string_view addressText) const {
  const auto net = parseNetwork(addressText);
  if (!net)
    return std::unexpected(net.error());
  std::vector<std::string> labels;
  const auto collect = [&](PrefixTrie4::Tag tag) { labels.push_back(labels_[tag]); };
  const std::shared_lock lock(locker_);
  if (net->family == base::kFamilyIPv4) {
    v4_.visitContaining(key4(*net), net->prefixLen, collect);
  } else {
    v6_.visitContaining(key6(*net), net->prefixLen, collect);
  }
  return labels;
}

}  // namespace webgate::proxylist
