#include "daemon/ipset_checks.h"

#include <system_error>
#include <utility>

#include "ipset/batch.h"
#include "ipset/error.h"
#include "metrics/metrics.h"

namespace webgate::daemon {

namespace {

metrics::IpsetError batchErrorKind(const base::Error& error) {
  if (ipset::isTimeout(error))
    return metrics::IpsetError::Timeout;
  if (ipset::isClosed(error))
    return metrics::IpsetError::Closed;
  return metrics::IpsetError::Socket;
}

// A TEST's answer other than "member" or "not a member": a set that is gone, or any other
// refusal of the kernel.
void countTestError(const base::Error& error) {
  if (ipset::isIPSetError(error, ipset::kErrExist))
    return;
  const bool missing = error.code() == std::errc::no_such_file_or_directory;
  metrics::registry().ipsetError(missing ? metrics::IpsetError::MissingSet
                                         : metrics::IpsetError::Kernel);
}

}  // namespace

IPSetChecks::IPSetChecks(ipset::IPSetSocketBatch& batch, const base::IpAddress& addr)
    : batch_(batch), addr_(addr), family_(addr.family()) {}

std::size_t IPSetChecks::add(SetList sets) {
  List list;
  if (sets) {
    for (const IPSetProto& set : *sets)
      list.tests += set.Family == family_ ? 1 : 0;
  }
  list.sets = std::move(sets);
  lists_.push_back(std::move(list));
  return lists_.size() - 1;
}

bool IPSetChecks::ProcessIPSetCheck(std::size_t index) {
  const List& list = lists_[index];
  if (!list.sets || list.sets->empty())
    return false;
  auto& counts = metrics::registry();
  counts.ipsetTests.inc(list.tests);
  if (list.tests == 0)
    return false;
  if (index < sentFrom_ || index >= sentTo_)
    execute(index);
  if (!executed_ && !answered(list)) {
    counts.ipsetError(batchErrorKind(executed_.error()));
    sentTo_ = index + 1;
    return false;
  }
  return member(list);
}

void IPSetChecks::execute(std::size_t from) {
  batch_.Reset();
  std::size_t tests = 0;
  for (std::size_t i = from; i < lists_.size(); ++i) {
    List& list = lists_[i];
    list.first = tests;
    if (list.tests == 0)
      continue;
    batch_.AddTests(list.sets, addr_);
    tests += list.tests;
  }
  sentFrom_ = from;
  sentTo_ = lists_.size();
  executed_ = batch_.Execute();
}

bool IPSetChecks::answered(const List& list) const {
  for (std::size_t i = list.first; i < list.first + list.tests; ++i) {
    if (!batch_.Answered[i])
      return false;
  }
  return true;
}

bool IPSetChecks::member(const List& list) const {
  for (std::size_t i = list.first; i < list.first + list.tests; ++i) {
    const auto& error = batch_.Errors[i];
    if (!error)
      return true;
    countTestError(*error);
  }
  return false;
}

}  // namespace webgate::daemon
