// The ipset TESTs of one request. The decision queues the lists it may ask, in the order it
// asks them; the first question sends the TESTs of every queued list in one execution of
// the request's batch, so that a request costs one datagram to the kernel and one receive
// instead of one round trip per list. The answers are still taken list by list, in order,
// with the outcome and the counts each list had when it was an execution of its own.
#pragma once

#include <cstddef>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"
#include "daemon/set_catalogue.h"

namespace webgate::ipset {
class IPSetSocketBatch;
}

namespace webgate::daemon {

class IPSetChecks {
 public:
  // Checks of `addr` on `batch`; both must outlive this object. The batch's requests and
  // results belong to it from the first question on.
  IPSetChecks(ipset::IPSetSocketBatch& batch, const base::IpAddress& addr);

  // Queues a list to be asked later and returns its number: 0 for the first queued, then
  // 1, 2, ... A null list is asked as an empty one.
  std::size_t add(SetList sets);

  // Whether the address is in at least one set of list `list` of its family. Lists are
  // asked in increasing order, each once. Asking a list whose TESTs have not gone out sends
  // them together with those of every list queued after it.
  //
  // What each list counts, as when it had an execution of its own: ipset_tests_total its
  // TESTs of the address's family (an empty list counts nothing; TESTs sent along for lists
  // that are never asked are not counted, nor a list's TESTs sent again); ipset_errors_total
  // each refused TEST up to the first member. A failed execution is a miss for the first
  // asked list with an answer missing, counted once as the execution's error; the lists
  // whose answers had all arrived are decided from them. The lists after the failed one go
  // out again in an execution of their own when asked: once the deadline has passed that
  // one fails at once too, as each list's own execution did; after a socket fault it may
  // succeed, as the next list's own execution could. So a request makes at most one
  // execution per list, as before, and one when nothing fails.
  bool ProcessIPSetCheck(std::size_t list);

 private:
  struct List {
    SetList sets;
    std::size_t tests = 0;  // sets of the address's family
    std::size_t first = 0;  // where its TESTs start in the batch, while they are sent
  };

  void execute(std::size_t from);
  bool answered(const List& list) const;
  bool member(const List& list) const;

  ipset::IPSetSocketBatch& batch_;
  const base::IpAddress& addr_;
  const int family_;
  std::vector<List> lists_;
  std::size_t sentFrom_ = 0;  // the lists [sentFrom_, sentTo_) have their TESTs in the batch
  std::size_t sentTo_ = 0;
  base::Status executed_;
};

}  // namespace webgate::daemon
