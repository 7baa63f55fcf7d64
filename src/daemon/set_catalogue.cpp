#include "daemon/set_catalogue.h"

#include <condition_variable>
#include <mutex>

#include "base/strings.h"
#include "base/url.h"
#include "ipset/batch.h"
#include "ipset/protocol.h"
#include "ipset/reply.h"
#include "ipset/request.h"
#include "metrics/metrics.h"

namespace webgate::daemon {

namespace {

constexpr std::string_view kListSetType = "list:set";

// One LIST or HEADER exchange on the batch; the decoded reply, or nothing when the query
// failed or the kernel answered with an error.
std::optional<ipset::IPSetResult> query(ipset::IPSetSocketBatch& batch, int command,
                                        const std::string& name) {
  batch.Reset();
  batch.req.push_back(ipset::newIpsetRequestName(command, name));
  if (!batch.Execute() || batch.Errors.empty() || batch.Errors[0])
    return std::nullopt;
  return ipset::ipsetDeserialize(batch.Msgs[0]);
}

}  // namespace

DaemonIPSet GetSetsProto(const std::vector<std::string>& entries) {
  DaemonIPSet sets;
  for (const std::string& entry : entries) {
    auto url = base::parseUrl(entry);
    if (!url)
      continue;
    const std::string scheme = base::toLowerAscii(url->Scheme);
    IPSetProto set;
    if (scheme.empty()) {
      set = {entry, base::kFamilyIPv4};
    } else if (scheme == "ip" || scheme == "ipv4") {
      set = {url->Host, base::kFamilyIPv4};
    } else if (scheme == "ipv6") {
      set = {url->Host, base::kFamilyIPv6};
    } else if (scheme == "list") {
      sets.Lists.push_back(url->Host);
      continue;
    } else {
      continue;
    }
    if (!set.Name.empty())
      sets.Static.push_back(std::move(set));
  }
  sets.Current = std::make_shared<const std::vector<IPSetProto>>(sets.Static);
  return sets;
}

std::vector<IPSetProto> resolveSetsLists(ipset::IPSetSocketBatch& batch,
                                         const std::vector<std::string>& names) {
  std::vector<IPSetProto> resolved;
  for (const std::string& name : names) {
    auto list = query(batch, ipset::kCmdList, name);
    if (!list) {
      metrics::registry().setRefreshErrors.inc();
      continue;
    }
    if (list->TypeName != kListSetType)
      continue;
    for (const auto& member : list->Entries) {
      if (member.Name.empty())
        continue;
      // A member may be gone by now; its HEADER then fails and it is left out.
      auto header = query(batch, ipset::kCmdHeader, member.Name);
      if (!header)
        continue;
      if (header->Family == base::kFamilyIPv4 || header->Family == base::kFamilyIPv6) {
        resolved.push_back({member.Name, header->Family});
      }
    }
  }
  return resolved;
}

SetCatalogue::SetCatalogue(const std::array<std::vector<std::string>, kListKinds>& entries) {
  for (std::size_t i = 0; i < kListKinds; ++i)
    sets_[i] = GetSetsProto(entries[i]);
}

bool SetCatalogue::hasLists() const {
  for (const auto& set : sets_) {
    if (!set.Lists.empty())
      return true;
  }
  return false;
}

SetList SetCatalogue::current(ListKind kind) const {
  std::shared_lock lock(setsLock_);
  return sets_[static_cast<std::size_t>(kind)].Current;
}

void SetCatalogue::UpdateSetsLists(ipset::IPSetSocketFactory& factory) {
  auto lease = factory.AcquireLease();
  if (!lease)
    return;
  ipset::IPSetSocketBatch& batch = **lease;
  std::array<SetList, kListKinds> fresh;
  for (std::size_t i = 0; i < kListKinds; ++i) {
    auto resolved = resolveSetsLists(batch, sets_[i].Lists);
    if (resolved.empty()) {
      fresh[i] = std::make_shared<const std::vector<IPSetProto>>(sets_[i].Static);
      continue;
    }
    resolved.insert(resolved.end(), sets_[i].Static.begin(), sets_[i].Static.end());
    fresh[i] = std::make_shared<const std::vector<IPSetProto>>(std::move(resolved));
  }
  std::unique_lock lock(setsLock_);
  for (std::size_t i = 0; i < kListKinds; ++i)
    sets_[i].Current = std::move(fresh[i]);
}

void SetCatalogue::startRefresh(std::shared_ptr<ipset::IPSetSocketFactory> factory,
                                std::chrono::milliseconds period) {
  refresh_ = std::jthread([this, factory = std::move(factory), period](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any tick;
    std::unique_lock lock(mutex);
    while (!tick.wait_for(lock, stop, period, [] { return false; })) {
      if (stop.stop_requested())
        return;
      UpdateSetsLists(*factory);
    }
  });
}

void SetCatalogue::stopRefresh() {
  if (!refresh_.joinable())
    return;
  refresh_.request_stop();
  refresh_.join();
}

}  // namespace webgate::daemon
