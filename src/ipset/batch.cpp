#include "ipset/batch.h"

#include <fmt/format.h>
#include <linux/netlink.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/logger.h"
#include "ipset/error.h"
#include "ipset/protocol.h"
#include "ipset/request.h"

namespace webgate::ipset {

namespace {

using netlink::alignTo4;
using netlink::kMessageHeaderLen;

// One datagram carries at most this many request bytes; the kernel refuses a datagram
// larger than the socket's send buffer (208 KiB by default).
constexpr std::size_t kMaxDatagramBytes = 65536;
// An acknowledgement is a header and a struct nlmsgerr that repeats the request's header,
// or the whole request when NETLINK_CAP_ACK could not be set.
constexpr std::size_t kAckPayloadLen = 4;
constexpr std::size_t kMinAckSlot = 64;
// Reading late replies before a send stops after this many receive calls; what is left
// is still ignored by sequence number.
constexpr int kMaxDrainCalls = 64;

}  // namespace

// State of one Execute: the sequence numbers taken, which requests have been sent, which
// are complete, and how many of the current window are still open.
struct IPSetSocketBatch::Execution {
  std::uint32_t first = 0;
  std::size_t n = 0;
  std::size_t sent = 0;
  std::size_t open = 0;  // requests of the current window not complete yet
  bool ackOnly = true;   // the current window expects acknowledgements only
  std::size_t from = 0;  // the current window's bytes in outgoing_
  std::size_t to = 0;
};

base::Result<std::unique_ptr<IPSetSocketBatch>> IPSetSocketBatch::NewIPSetSocketBatch(
    netlink::Syscalls& sys) {
  auto nl = netlink::GetNetlinkSocket(netlink::kProtocolNetfilter, sys);
  if (!nl)
    return std::unexpected(nl.error());
  auto pid = (*nl)->GetPid();
  if (!pid) {
    (*nl)->Close();
    return std::unexpected(pid.error());
  }
  // Error acknowledgements then repeat only the request's header, not the whole request.
  // Kernels before 4.3 lack the option; the receive slots are sized for either form.
  (void)(*nl)->SetIntOption(SOL_NETLINK, NETLINK_CAP_ACK, 1);
  return std::unique_ptr<IPSetSocketBatch>(new IPSetSocketBatch(std::move(*nl), *pid));
}

IPSetSocketBatch::IPSetSocketBatch(std::unique_ptr<netlink::NetlinkSocket> nl, std::uint32_t pid)
    : nl_(std::move(nl)), pid_(pid) {}

IPSetSocketBatch::~IPSetSocketBatch() = default;

void IPSetSocketBatch::Reset() {
  req.clear();
  outgoing_.clear();
  outgoingIndex_.clear();
  added_ = 0;
  Msgs.clear();
  Errors.clear();
  Answered.clear();
}

void IPSetSocketBatch::Release() {
  Reset();
  deadline_.reset();
  // The next holder starts without a time-out. Failing to clear it only matters to a
  // holder without a deadline, and the receive path clears it again before it waits.
  if (receiveTimeoutSet_ && nl_->SetReceiveTimeout({}))
    receiveTimeoutSet_ = false;
  if (factory_ != nullptr) {
    factory_->giveBack(this);
  } else {
    nl_->Close();
  }
}

std::uint32_t IPSetSocketBatch::takeSequenceNumbers(std::uint32_t n) {
  std::uint32_t first = 0;
  if (factory_ != nullptr) {
    first = factory_->seq_.fetch_add(n);
  } else {
    first = seq_;
  }
  seq_ = first + n;
  return first;
}

void IPSetSocketBatch::startAdding() {
  if (added_ == 0) {  // what an execution of req left there
    outgoing_.clear();
    outgoingIndex_.clear();
  }
}

IPSetSocketBatch::Outgoing IPSetSocketBatch::appendTest(netlink::Bytes& out,
                                                        std::string_view setName,
                                                        const base::IpAddress& address) {
  Outgoing test;
  test.offset = appendTestMessage(out, setName, address);
  test.len = static_cast<std::uint32_t>(out.size() - test.offset);
  test.flags = ipsetCommandFlags(kCmdTest);
  return test;
}

void IPSetSocketBatch::AddTest(std::string_view setName, const base::IpAddress& address) {
  startAdding();
  outgoingIndex_.push_back(appendTest(outgoing_, setName, address));
  ++added_;
}

void IPSetSocketBatch::AddTests(const std::shared_ptr<const std::vector<base::IPSetProto>>& sets,
                                const base::IpAddress& address) {
  if (!sets)
    return;
  const ListTests& tests = listTestsFor(sets, address);
  if (tests.index.empty())
    return;
  startAdding();
  const std::size_t base = outgoing_.size();
  outgoing_.insert(outgoing_.end(), tests.messages.begin(), tests.messages.end());
  const netlink::ByteView ip = testAddressBytes(address);
  for (const Outgoing& test : tests.index) {
    Outgoing added = test;
    added.offset += base;
    std::memcpy(outgoing_.data() + added.offset + added.len - ip.size(), ip.data(), ip.size());
    outgoingIndex_.push_back(added);
  }
  added_ += tests.index.size();
}

const IPSetSocketBatch::ListTests& IPSetSocketBatch::listTestsFor(
    const std::shared_ptr<const std::vector<base::IPSetProto>>& sets,
    const base::IpAddress& address) {
  const int family = address.family();
  for (const ListTests& kept : listTests_) {
    if (kept.sets == sets && kept.family == family)
      return kept;
  }
  if (listTests_.size() >= kListTestsKept) {
    // Lists only this cache still holds were replaced by a refresh: they go first.
    std::erase_if(listTests_, [](const ListTests& kept) { return kept.sets.use_count() == 1; });
    if (listTests_.size() >= kListTestsKept)
      listTests_.clear();
  }
  ListTests made;
  made.sets = sets;
  made.family = family;
  for (const base::IPSetProto& set : *sets) {
    if (set.Family == family)
      made.index.push_back(appendTest(made.messages, set.Name, address));
  }
  listTests_.push_back(std::move(made));
  return listTests_.back();
}

void IPSetSocketBatch::serializeRequests() {
  outgoing_.clear();
  outgoingIndex_.clear();
  for (netlink::NetlinkRequest& request : req) {
    const ReplyKind kind = expectedReply(request);
    Outgoing out;
    out.offset = outgoing_.size();
    request.SerializeTo(outgoing_);
    out.len = request.Header.Len;
    out.flags = request.Header.Flags;
    out.dump = kind == ReplyKind::Dump;
    out.ackOnly = kind == ReplyKind::AckOnly;
    outgoingIndex_.push_back(out);
  }
}

base::Status IPSetSocketBatch::Execute() {
  if (!req.empty() && added_ > 0)
    return base::fail("requests and added TESTs in one execution");
  const std::size_t n = req.empty() ? added_ : req.size();
  if (n == 0)
    return {};
  Msgs.assign(n, {});
  Errors.assign(n, std::nullopt);
  Answered.assign(n, false);
  Execution ex;
  ex.n = n;
  ex.first = takeSequenceNumbers(static_cast<std::uint32_t>(n));
  if (!req.empty()) {
    for (std::size_t i = 0; i < n; ++i)
      req[i].Header.Seq = ex.first + static_cast<std::uint32_t>(i);
    serializeRequests();
  } else {
    for (std::size_t i = 0; i < n; ++i)
      netlink::writeSeq(outgoing_, outgoingIndex_[i].offset,
                        ex.first + static_cast<std::uint32_t>(i));
  }
  if (arena_.size() != netlink::NetlinkSocket::kReceiveBufferSize) {
    arena_.resize(netlink::NetlinkSocket::kReceiveBufferSize);
  }

  if (mayHoldLateReplies_)
    drainLateReplies();
  const bool lateRepliesLeft = mayHoldLateReplies_;
  for (std::size_t begin = 0, end = 0; begin < n; begin = end) {
    end = takeWindow(ex, begin);
    if (auto sent = sendWindow(ex, end); !sent)
      return sent;
    if (auto received = receiveWindow(ex); !received)
      return received;
  }
  mayHoldLateReplies_ = lateRepliesLeft;
  return {};
}

std::size_t IPSetSocketBatch::takeWindow(Execution& ex, std::size_t begin) {
  // The requests lie serialized back to back; the window ends where a limit would be
  // crossed.
  const std::size_t n = outgoingIndex_.size();
  const auto endOf = [&](std::size_t i) {
    return i + 1 < n ? outgoingIndex_[i + 1].offset : outgoing_.size();
  };
  bool dump = false;
  bool ackOnly = true;
  std::size_t longest = 0;
  std::size_t end = begin;
  ex.from = outgoingIndex_[begin].offset;
  while (end < n && end - begin < kMaxOutstanding) {
    const Outgoing& request = outgoingIndex_[end];
    if (request.dump) {
      if (dump)
        break;
      dump = true;
    }
    if (end > begin && endOf(end) - ex.from > kMaxDatagramBytes)
      break;
    longest = std::max<std::size_t>(longest, request.len);
    ackOnly = ackOnly && request.ackOnly;
    ++end;
  }
  ex.to = endOf(end - 1);
  ex.open = end - begin;
  ex.ackOnly = ackOnly;
  ackSlot_ = std::max(kMinAckSlot, alignTo4(kMessageHeaderLen + kAckPayloadLen + longest));
  return end;
}

base::Status IPSetSocketBatch::checkDeadline() {
  if (deadline_ && *deadline_ <= Clock::now())
    return std::unexpected(batchError(BatchErrc::Timeout));
  return {};
}

base::Status IPSetSocketBatch::sendWindow(Execution& ex, std::size_t end) {
  // No send time-out here: a send to the kernel is processed on the spot and never waits
  // for buffer space (the kernel ignores SO_SNDTIMEO for a kernel destination), so only the
  // deadline check can stop it.
  if (auto ok = checkDeadline(); !ok)
    return ok;
  mayHoldLateReplies_ = true;
  if (auto ok = nl_->SendBytes(netlink::ByteView(outgoing_.data() + ex.from, ex.to - ex.from)); !ok)
    return ok;
  ex.sent = end;
  return {};
}

base::Status IPSetSocketBatch::receiveWindow(Execution& ex) {
  // The send has just looked at the clock, and a wait looks again before it blocks: the
  // first read goes without a look of its own.
  for (bool first = true; ex.open > 0; first = false) {
    if (!first) {
      if (auto ok = checkDeadline(); !ok)
        return ok;
    }
    auto got = receiveBatched(ex);
    // A signal cut the wait short: check the deadline again and wait for the time left.
    if (!got && got.error().isErrno(EINTR))
      continue;
    if (!got)
      return got;
  }
  return {};
}

base::Status IPSetSocketBatch::setReceiveTimeoutForWait() {
  if (!deadline_) {
    if (receiveTimeoutSet_) {
      if (auto cleared = nl_->SetReceiveTimeout({}); !cleared)
        return cleared;
      receiveTimeoutSet_ = false;
    }
    return {};
  }
  const auto left = *deadline_ - Clock::now();
  if (left <= Clock::duration::zero())
    return std::unexpected(batchError(BatchErrc::Timeout));
  if (auto set = nl_->SetReceiveTimeout(left); !set)
    return set;
  receiveTimeoutSet_ = true;
  return {};
}

std::span<netlink::DatagramSlot> IPSetSocketBatch::layOutSlots(std::size_t slotSize,
                                                               std::size_t wanted) {
  const std::size_t count = std::clamp<std::size_t>(std::min(wanted, arena_.size() / slotSize), 1,
                                                    netlink::NetlinkSocket::kMaxDatagramsPerCall);
  slots_.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    slots_[i] = netlink::DatagramSlot{};
    slots_[i].Buffer = std::span<std::uint8_t>(arena_.data() + i * slotSize, slotSize);
  }
  return std::span<netlink::DatagramSlot>(slots_.data(), count);
}

base::Status IPSetSocketBatch::receiveBatched(Execution& ex) {
  // Acknowledgements are small and bounded, so many fit the buffer side by side; any other
  // reply may fill a whole datagram and gets the whole buffer.
  const auto slots = ex.ackOnly ? layOutSlots(ackSlot_, ex.open) : layOutSlots(arena_.size(), 1);
  // The kernel queues the replies to ipset requests before send() returns, so they are
  // normally waiting already and no time-out needs setting.
  auto got = nl_->ReceiveDatagrams(slots, /*wait=*/false);
  if (!got && got.error().isErrno(EAGAIN)) {
    if (auto ok = setReceiveTimeoutForWait(); !ok)
      return ok;
    got = nl_->ReceiveDatagrams(slots, /*wait=*/true);
  }
  if (!got)
    return std::unexpected(got.error());
  for (std::size_t i = 0; i < *got; ++i) {
    const auto& slot = slots[i];
    if (!slot.FromNetlink)
      return base::fail("Error converting to netlink sockaddr");
    const netlink::ByteView bytes(slot.Buffer.data(), slot.Length);
    if (slot.Truncated) {
      // Only a reply of an earlier execution can outgrow a slot sized for this one's
      // replies; one of ours cut short would lose its outcome.
      if (bytes.size() >= kMessageHeaderLen && isOwn(ex, netlink::readHeader(bytes))) {
        return base::failErrno(EMSGSIZE);
      }
      continue;
    }
    if (auto ok = netlink::validateDatagram(bytes); !ok)
      return ok;
    takeDatagram(ex, bytes, slot.From);
  }
  return {};
}

bool IPSetSocketBatch::fromKernel(const netlink::NetlinkAddress& from) const {
  if (from.Pid == 0)
    return true;
  base::logError(fmt::format("Receive: Wrong sender portid {}, expected {}", from.Pid, 0));
  return false;
}

void IPSetSocketBatch::takeDatagram(Execution& ex, netlink::ByteView bytes,
                                    const netlink::NetlinkAddress& from) {
  if (!fromKernel(from))
    return;
  (void)netlink::forEachMessage(bytes,
                                [&](const netlink::NetlinkMessageView& m) { takeMessage(ex, m); });
}

bool IPSetSocketBatch::isOwn(const Execution& ex, const netlink::NlMsghdr& header) const {
  return header.Pid == pid_ && header.Seq - ex.first < ex.sent;
}

void IPSetSocketBatch::takeMessage(Execution& ex, const netlink::NetlinkMessageView& message) {
  const netlink::NlMsghdr& header = message.Header;
  if (!isOwn(ex, header))
    return;  // another socket's, or a late one of an earlier execution
  const std::size_t i = header.Seq - ex.first;
  if (Answered[i])
    return;  // a duplicate after the request's final reply
  if (header.Type == NLMSG_ERROR || header.Type == NLMSG_DONE) {
    std::int32_t code = header.Type == NLMSG_DONE ? 0 : -EBADMSG;
    if (message.Data.size() >= sizeof code)
      std::memcpy(&code, message.Data.data(), sizeof code);
    if (code != 0)
      Errors[i] = ackError(-static_cast<std::int64_t>(code));
    complete(ex, i);
    return;
  }
  Msgs[i].emplace_back(message.Data.begin(), message.Data.end());
  // A part of a dump completes nothing; an ordinary reply completes its request unless the
  // request asked for an acknowledgement, which the kernel sends after the reply.
  if ((header.Flags & NLM_F_MULTI) == 0 && (outgoingIndex_[i].flags & NLM_F_ACK) == 0)
    complete(ex, i);
}

void IPSetSocketBatch::complete(Execution& ex, std::size_t i) {
  Answered[i] = true;
  --ex.open;
}

void IPSetSocketBatch::drainLateReplies() {
  const auto slots = layOutSlots(arena_.size() / netlink::NetlinkSocket::kMaxDatagramsPerCall,
                                 netlink::NetlinkSocket::kMaxDatagramsPerCall);
  for (int call = 0; call < kMaxDrainCalls; ++call) {
    auto got = nl_->ReceiveDatagrams(slots, /*wait=*/false);
    if (got)
      continue;
    if (got.error().isErrno(EAGAIN)) {
      mayHoldLateReplies_ = false;
      return;
    }
    // ENOBUFS reports replies the kernel dropped earlier; EINTR a signal. Go on reading.
    if (!got.error().isErrno(ENOBUFS) && !got.error().isErrno(EINTR))
      return;
  }
}

BatchLease& BatchLease::operator=(BatchLease&& other) noexcept {
  if (this != &other) {
    reset();
    pool_ = std::move(other.pool_);
    batch_ = std::exchange(other.batch_, nullptr);
  }
  return *this;
}

void BatchLease::reset() {
  if (batch_ != nullptr)
    std::exchange(batch_, nullptr)->Release();
  pool_.reset();
}

base::Result<std::shared_ptr<IPSetSocketFactory>> IPSetSocketFactory::NewIPSetFactory(
    int count, netlink::Syscalls& sys) {
  if (count < 1) {
    return base::fail(fmt::format("ipset socket pool needs at least one socket, got {}", count));
  }
  std::shared_ptr<IPSetSocketFactory> pool(new IPSetSocketFactory());
  pool->batches_.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto batch = IPSetSocketBatch::NewIPSetSocketBatch(sys);
    if (!batch) {
      pool->Close();
      return std::unexpected(batch.error());
    }
    (*batch)->factory_ = pool.get();
    (*batch)->idle_ = true;
    pool->idle_.push_back(batch->get());
    pool->batches_.push_back(std::move(*batch));
  }
  return pool;
}

IPSetSocketFactory::~IPSetSocketFactory() {
  Close();
}

base::Result<IPSetSocketBatch*> IPSetSocketFactory::Acquire() {
  std::unique_lock lock(idleMutex_);
  idleAvailable_.wait(lock, [this] { return closed_ || !idle_.empty(); });
  if (closed_)
    return std::unexpected(batchError(BatchErrc::Closed));
  IPSetSocketBatch* batch = idle_.front();
  idle_.pop_front();
  batch->idle_ = false;
  return batch;
}

base::Result<BatchLease> IPSetSocketFactory::AcquireLease() {
  auto batch = Acquire();
  if (!batch)
    return std::unexpected(batch.error());
  return BatchLease(shared_from_this(), *batch);
}

void IPSetSocketFactory::giveBack(IPSetSocketBatch* batch) {
  {
    std::lock_guard lock(idleMutex_);
    if (batch->idle_)
      return;  // released twice: it is back already
    if (!closed_) {
      batch->idle_ = true;
      idle_.push_back(batch);
      idleAvailable_.notify_one();
      return;
    }
  }
  batch->nl_->Close();
}

void IPSetSocketFactory::Close() {
  std::call_once(closeOnce_, [this] {
    std::deque<IPSetSocketBatch*> idle;
    {
      std::lock_guard lock(idleMutex_);
      closed_ = true;
      idle.swap(idle_);
      for (IPSetSocketBatch* batch : idle)
        batch->idle_ = false;
    }
    idleAvailable_.notify_all();
    for (IPSetSocketBatch* batch : idle) {
      batch->factory_ = nullptr;
      batch->Release();
    }
  });
}

std::size_t IPSetSocketFactory::idleCount() const {
  std::lock_guard lock(idleMutex_);
  return idle_.size();
}

}  // namespace webgate::ipset
