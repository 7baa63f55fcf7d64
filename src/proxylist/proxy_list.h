// Known proxy and CDN networks with labels. The request pipeline asks which labels the
// connecting peer's address carries, to decide whether a forwarding header of the request
// may name the real client. Lookups run on many threads while a reload may be inserting.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "proxylist/network.h"
#include "proxylist/prefix_trie.h"

namespace webgate::proxylist {

class ProxyList {
 public:
  ProxyList() = default;
  ProxyList(const ProxyList&) = delete;
  ProxyList& operator=(const ProxyList&) = delete;

  // Empties the list, then loads the JSON index at `indexPath` and every list file it names
  // in the group "proxy" (each file's networks labelled with its file name less ".txt").
  // Fails, leaving the list empty and not loaded, when the index cannot be read or decoded,
  // or with "Empty proxy list" when it names no proxy list. A listed file that cannot be
  // read, and any line that is no network, is skipped. Returns once every entry is stored.
  base::Status Init(const std::string& indexPath);

  // Adds the networks of the custom file at `path` with the label "custom", appending to
  // what is there (adding the same file twice gives its networks the label twice). Text
  // after the first space of a line is a comment. An unreadable file adds nothing; this
  // always succeeds.
  base::Status AddCustom(const std::string& path);

  // The labels of every stored network that contains the address (or network) in
  // `addressText`, widest network first and in the order added within one network; empty
  // for an address in no stored network. Fails when the text is no address. An IPv4-mapped
  // IPv6 text is looked up among the IPv6 networks only.
  base::Result<std::vector<std::string>> FindLabels(std::string_view addressText) const;

  // True once an index naming at least one proxy list has been loaded by Init.
  bool Loaded() const { return loaded_.load(std::memory_order_acquire); }

 private:
  base::Status processSource(const std::string& indexPath);
  void loadFiles(const std::vector<std::string>& paths);
  void store(const std::string& label, const std::vector<Network>& networks);
  PrefixTrie4::Tag labelTag(const std::string& label);

  std::atomic<bool> loaded_{false};
  // Guards the tries and the label table: held for writing during one insertion, for
  // reading during one lookup.
  mutable std::shared_mutex locker_;
  PrefixTrie4 v4_;
  PrefixTrie6 v6_;
  // Tags in the tries index this table; each distinct label is kept once.
  std::vector<std::string> labels_;
  // Counts the emptyings of the tries, so that a load running across one re-tags.
  std::uint64_t generation_ = 0;
};

}  // namespace webgate::proxylist
