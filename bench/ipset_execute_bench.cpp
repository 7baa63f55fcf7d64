// Cost of one ipset batch execution against realistic sets: IPSetSocketBatch::Execute for
// 1, 4 and 12 TEST requests (with and without a deadline, and as k executions of one
// request each, the way one execution per list compares with one per request), a client
// request's TESTs from its address on (made as requests, or laid out in place as the daemon
// does), the same tests
// through libipset's session API one call per test, and the floor of bare system calls
// doing the same sends and receives. It needs root: it re-executes itself inside a network
// namespace of its own (unshare --net) and fills 12 hash:net sets of 100,000 entries (/24
// to /32) there with "ipset restore".
//
// Each way is measured alone, then all together in "Interleaved": every way once per
// iteration in a rotating order, so that they share the machine's load and their ratios
// stay fair on a busy machine. The summary at the end is made from the interleaved runs.
//
//   ipset_execute_bench [--smoke] [Google Benchmark flags]
//
// --smoke fills 1,000 entries per set and measures briefly (for CI).
#include <benchmark/benchmark.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/ip_address.h"
#include "base/ipset_proto.h"
#include "ipset/batch.h"
#include "ipset/request.h"
#include "netlink/socket.h"
#include "support/private_netns.h"

#ifdef WEBGATE_HAVE_LIBIPSET
#include <libipset/data.h>
#include <libipset/parse.h>
#include <libipset/session.h>
#include <libipset/types.h>
#endif

namespace {

using namespace webgate;
using namespace std::chrono_literals;

constexpr int kSets = 12;
constexpr int kAddressRounds = 64;  // distinct client addresses cycled through
const std::array<int, 3> kSizes = {1, 4, 12};

int gEntries = 100000;
std::vector<std::string> gAddresses;  // one per round; about a quarter are members

std::string setName(int i) {
  return "bench-" + std::to_string(i);
}

std::string dotted(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

// Fills the sets with random networks of /24 to /32 and picks the test addresses.
bool makeSets() {
  std::mt19937 rng(20240611);
  std::FILE* restore = ::popen("ipset -exist restore", "w");
  if (restore == nullptr)
    return false;
  std::vector<std::uint32_t> someMembers;
  for (int s = 0; s < kSets; ++s) {
    std::fprintf(restore, "create %s hash:net family inet hashsize 65536 maxelem 262144\n",
                 setName(s).c_str());
    for (int e = 0; e < gEntries; ++e) {
      const int prefix = 24 + static_cast<int>(rng() % 9);
      const std::uint32_t mask = prefix == 32 ? 0xffffffffu : ~((1u << (32 - prefix)) - 1);
      const std::uint32_t net = (rng() | 0x01000000u) & mask;
      std::fprintf(restore, "add %s %s/%d\n", setName(s).c_str(), dotted(net).c_str(), prefix);
      if (s == kSets - 1 && e % (gEntries / 16 + 1) == 0)
        someMembers.push_back(net);
    }
  }
  if (::pclose(restore) != 0)
    return false;
  for (int i = 0; i < kAddressRounds; ++i) {
    const bool member = i % 4 == 0 && !someMembers.empty();
    gAddresses.push_back(
        dotted(member ? someMembers[i % someMembers.size()] : (rng() | 0x01000000u)));
  }
  return true;
}

// Requests of round r: the round's address tested against the first k sets, as the daemon
// tests one client address against every set of a list.
std::vector<netlink::NetlinkRequest> requestsOf(int round, int k) {
  std::vector<netlink::NetlinkRequest> out;
  const auto address = *base::IpAddress::parse(gAddresses[round]);
  for (int s = 0; s < k; ++s)
    out.push_back(ipset::newIpsetTestRequest(setName(s), address));
  return out;
}

// One way of running the k tests of a round; run() does one execution.
class Way {
 public:
  virtual ~Way() = default;
  virtual bool ready() const = 0;
  virtual bool run(int round) = 0;
};

// With `oneEach`, a round is k executions of one request each, under one deadline.
class ExecuteWay final : public Way {
 public:
  ExecuteWay(int k, bool oneEach, bool deadline) : deadline_(deadline) {
    auto made = ipset::IPSetSocketFactory::NewIPSetFactory(1);
    if (!made)
      return;
    pool_ = *made;
    batch_ = *pool_->Acquire();
    for (int r = 0; r < kAddressRounds; ++r) {
      if (!oneEach) {
        rounds_.push_back(requestsOf(r, k));
        continue;
      }
      for (auto& one : requestsOf(r, k))
        rounds_.push_back({std::move(one)});
    }
    perRound_ = oneEach ? k : 1;
  }
  ~ExecuteWay() override {
    if (batch_ != nullptr)
      batch_->Release();
  }
  bool ready() const override { return batch_ != nullptr; }
  bool run(int round) override {
    if (deadline_)
      batch_->SetDeadline(std::chrono::steady_clock::now() + 2s);
    bool ok = true;
    for (int i = 0; i < perRound_; ++i) {
      auto& requests = rounds_[static_cast<std::size_t>(round * perRound_ + i)];
      batch_->req.swap(requests);
      ok = batch_->Execute().has_value() && ok;
      benchmark::DoNotOptimize(batch_->Errors.data());
      batch_->req.swap(requests);
    }
    return ok;
  }

 private:
  bool deadline_;
  int perRound_ = 1;
  std::shared_ptr<ipset::IPSetSocketFactory> pool_;
  ipset::IPSetSocketBatch* batch_ = nullptr;
  std::vector<std::vector<netlink::NetlinkRequest>> rounds_;
};

// A client request's TESTs from its address on, under a deadline: made as TEST requests
// first (newIpsetTestRequest into req, the daemon's path before), laid out one by one
// straight into the datagram (IPSetSocketBatch::AddTest), or copied from the list's TESTs
// laid out once (IPSetSocketBatch::AddTests, the daemon's path).
enum class PerClient { Made, LaidOut, Copied };

class PerClientWay final : public Way {
 public:
  PerClientWay(int k, PerClient how) : k_(k), how_(how) {
    auto made = ipset::IPSetSocketFactory::NewIPSetFactory(1);
    if (!made)
      return;
    pool_ = *made;
    batch_ = *pool_->Acquire();
    for (int r = 0; r < kAddressRounds; ++r)
      addresses_.push_back(*base::IpAddress::parse(gAddresses[r]));
    auto sets = std::make_shared<std::vector<base::IPSetProto>>();
    for (int s = 0; s < k; ++s)
      sets->push_back({setName(s), addresses_[0].family()});
    list_ = std::move(sets);
  }
  ~PerClientWay() override {
    if (batch_ != nullptr)
      batch_->Release();
  }
  bool ready() const override { return batch_ != nullptr; }
  bool run(int round) override {
    const base::IpAddress& address = addresses_[static_cast<std::size_t>(round)];
    batch_->Reset();
    batch_->SetDeadline(std::chrono::steady_clock::now() + 2s);
    if (how_ == PerClient::Copied) {
      batch_->AddTests(list_, address);
    } else {
      for (int s = 0; s < k_; ++s) {
        if (how_ == PerClient::LaidOut) {
          batch_->AddTest(setName(s), address);
        } else {
          batch_->req.push_back(ipset::newIpsetTestRequest(setName(s), address));
        }
      }
    }
    const bool ok = batch_->Execute().has_value();
    benchmark::DoNotOptimize(batch_->Errors.data());
    return ok;
  }

 private:
  int k_;
  PerClient how_;
  std::shared_ptr<ipset::IPSetSocketFactory> pool_;
  ipset::IPSetSocketBatch* batch_ = nullptr;
  std::vector<base::IpAddress> addresses_;
  std::shared_ptr<const std::vector<base::IPSetProto>> list_;  // the k sets
};

// The bare system calls of one execution with everything else taken out: prebuilt
// datagrams, no parsing beyond counting the acknowledgements.
class FloorWay final : public Way {
 public:
  FloorWay(int k, bool oneDatagram) : k_(k), oneDatagram_(oneDatagram) {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    kernel_.nl_family = AF_NETLINK;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&kernel_), sizeof kernel_) != 0)
      return;
    const int one = 1;
    ::setsockopt(fd_, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
    whole_.resize(kAddressRounds);
    single_.resize(kAddressRounds);
    for (int r = 0; r < kAddressRounds; ++r) {
      auto reqs = requestsOf(r, k);
      for (int i = 0; i < k; ++i) {
        reqs[i].Header.Seq = static_cast<std::uint32_t>(i + 1);
        reqs[i].SerializeTo(whole_[r]);
        single_[r].push_back(reqs[i].Serialize());
      }
    }
    buffers_.resize(static_cast<std::size_t>(k));
    iovs_.resize(static_cast<std::size_t>(k));
    headers_.resize(static_cast<std::size_t>(k));
    big_.resize(65536);
    ready_ = true;
  }
  ~FloorWay() override {
    if (fd_ >= 0)
      ::close(fd_);
  }
  bool ready() const override { return ready_; }
  bool run(int round) override {
    const auto* to = reinterpret_cast<const sockaddr*>(&kernel_);
    if (!oneDatagram_) {
      for (const auto& d : single_[round]) {
        ::sendto(fd_, d.data(), d.size(), 0, to, sizeof kernel_);
        if (::recv(fd_, big_.data(), big_.size(), 0) <= 0)
          return false;
      }
      return true;
    }
    ::sendto(fd_, whole_[round].data(), whole_[round].size(), 0, to, sizeof kernel_);
    for (int got = 0; got < k_;) {
      for (int i = 0; i < k_ - got; ++i) {
        iovs_[i] = iovec{buffers_[i].data(), buffers_[i].size()};
        headers_[i] = mmsghdr{};
        headers_[i].msg_hdr.msg_iov = &iovs_[i];
        headers_[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = ::recvmmsg(fd_, headers_.data(), static_cast<unsigned>(k_ - got),
                               MSG_WAITFORONE, nullptr);
      if (n <= 0)
        return false;
      got += n;
    }
    return true;
  }

 private:
  int k_;
  bool oneDatagram_;
  bool ready_ = false;
  int fd_ = -1;
  sockaddr_nl kernel_{};
  std::vector<netlink::Bytes> whole_;
  std::vector<std::vector<netlink::Bytes>> single_;
  std::vector<std::array<std::uint8_t, 128>> buffers_;
  std::vector<iovec> iovs_;
  std::vector<mmsghdr> headers_;
  netlink::Bytes big_;
};

#ifdef WEBGATE_HAVE_LIBIPSET
// One TEST per call, as the ipset tool makes it: set name, type (from libipset's cache
// after the first call), element, command.
class LibipsetWay final : public Way {
 public:
  explicit LibipsetWay(int k) {
    ipset_load_types();
    session_ = ipset_session_init(nullptr, nullptr);
    for (int s = 0; s < k; ++s)
      names_.push_back(setName(s));
  }
  ~LibipsetWay() override {
    if (session_ != nullptr)
      ipset_session_fini(session_);
  }
  bool ready() const override { return session_ != nullptr; }
  bool run(int round) override {
    for (const auto& name : names_) {
      ipset_session_report_reset(session_);
      ipset_data_reset(ipset_session_data(session_));
      ipset_parse_setname(session_, IPSET_SETNAME, name.c_str());
      const ipset_type* type = ipset_type_get(session_, IPSET_CMD_TEST);
      if (type == nullptr)
        return false;
      ipset_parse_elem(session_, type->last_elem_optional, gAddresses[round].c_str());
      benchmark::DoNotOptimize(ipset_cmd(session_, IPSET_CMD_TEST, 0));
    }
    return true;
  }

 private:
  ipset_session* session_ = nullptr;
  std::vector<std::string> names_;
};
#endif

// The ways compared, by the names the summary uses.
std::vector<std::pair<std::string, std::unique_ptr<Way>>> makeWays(int k) {
  std::vector<std::pair<std::string, std::unique_ptr<Way>>> ways;
  ways.emplace_back("execute", std::make_unique<ExecuteWay>(k, /*oneEach=*/false, true));
  ways.emplace_back("execute_nodeadline",
                    std::make_unique<ExecuteWay>(k, /*oneEach=*/false, false));
  ways.emplace_back("floor", std::make_unique<FloorWay>(k, true));
  ways.emplace_back("made", std::make_unique<PerClientWay>(k, PerClient::Made));
  ways.emplace_back("laid_out", std::make_unique<PerClientWay>(k, PerClient::LaidOut));
  ways.emplace_back("copied", std::make_unique<PerClientWay>(k, PerClient::Copied));
  ways.emplace_back("execute_oneeach", std::make_unique<ExecuteWay>(k, /*oneEach=*/true, true));
  ways.emplace_back("floor_oneeach", std::make_unique<FloorWay>(k, false));
#ifdef WEBGATE_HAVE_LIBIPSET
  ways.emplace_back("libipset", std::make_unique<LibipsetWay>(k));
#endif
  return ways;
}

void setRate(benchmark::State& state, int k) {
  state.counters["tests/s"] =
      benchmark::Counter(static_cast<double>(k), benchmark::Counter::kIsIterationInvariantRate);
}

// One way alone, as Google Benchmark usually measures.
void runAlone(benchmark::State& state, const std::string& which) {
  const int k = static_cast<int>(state.range(0));
  auto ways = makeWays(k);
  Way* way = nullptr;
  for (auto& [name, w] : ways) {
    if (name == which)
      way = w.get();
  }
  if (way == nullptr || !way->ready()) {
    state.SkipWithError("not available");
    return;
  }
  int r = 0;
  for (auto _ : state) {
    if (!way->run(r)) {
      state.SkipWithError("an execution failed");
      break;
    }
    r = (r + 1) % kAddressRounds;
  }
  setRate(state, k);
}

// Every way once per iteration, in an order that rotates, each timed on its own: the ways
// share whatever else the machine is doing, so their ratios are fair even when it is busy.
// Counters hold each way's mean wall time per execution in microseconds.
void runInterleaved(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  auto ways = makeWays(k);
  for (const auto& [name, way] : ways) {
    if (!way->ready()) {
      state.SkipWithError(("not available: " + name).c_str());
      return;
    }
  }
  std::vector<double> total(ways.size(), 0.0);
  std::size_t iteration = 0;
  int r = 0;
  for (auto _ : state) {
    for (std::size_t j = 0; j < ways.size(); ++j) {
      const std::size_t w = (j + iteration) % ways.size();
      const auto start = std::chrono::steady_clock::now();
      const bool ok = ways[w].second->run(r);
      total[w] +=
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count();
      if (!ok)
        state.SkipWithError(("an execution failed: " + ways[w].first).c_str());
    }
    ++iteration;
    r = (r + 1) % kAddressRounds;
  }
  for (std::size_t w = 0; w < ways.size(); ++w) {
    state.counters[ways[w].first] =
        benchmark::Counter(total[w] / static_cast<double>(std::max<std::size_t>(iteration, 1)));
  }
}

// Keeps the counters of the interleaved runs (the median when repeated) for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const std::string name = run.run_name.str();
      if (run.error_occurred || name.rfind("Interleaved/", 0) != 0)
        continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!median && (run.run_type != Run::RT_Iteration || medians.count(name) != 0))
        continue;
      if (median)
        medians.insert(name);
      for (const auto& [counter, value] : run.counters)
        values[name][counter] = value.value;
    }
  }
  std::map<std::string, std::map<std::string, double>> values;
  std::set<std::string> medians;
};

}  // namespace

int main(int argc, char** argv) {
  if (!bench::inPrivateNetns()) {
    if (::geteuid() != 0) {
      std::puts("ipset_execute_bench: skipped, needs root to make its own network namespace");
      return 0;
    }
    return bench::reexecInPrivateNetns(argc, argv);
  }
  std::vector<char*> args;
  bool smoke = false;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) {
      smoke = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  std::string minTime = "--benchmark_min_time=0.01";
  if (smoke) {
    gEntries = 1000;
    args.insert(args.begin() + 1, minTime.data());  // a later flag still wins
  }
  if (!makeSets()) {
    std::fputs("ipset_execute_bench: could not make the sets with ipset restore\n", stderr);
    return 1;
  }
  std::printf(
      "%d hash:net sets of %d entries (/24 to /32); %d client addresses, a quarter members\n",
      kSets, gEntries, kAddressRounds);

  for (int k : kSizes) {
    benchmark::RegisterBenchmark("Execute/OneDatagram+deadline", runAlone, std::string("execute"))
        ->Arg(k);
    benchmark::RegisterBenchmark("Floor/OneDatagram", runAlone, std::string("floor"))->Arg(k);
#ifdef WEBGATE_HAVE_LIBIPSET
    benchmark::RegisterBenchmark("libipset/OnePerCall", runAlone, std::string("libipset"))->Arg(k);
#endif
  }
  for (int k : kSizes)
    benchmark::RegisterBenchmark("Interleaved", runInterleaved)->Arg(k);
  int benchArgc = static_cast<int>(args.size());
  benchmark::Initialize(&benchArgc, args.data());
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::puts("\nInterleaved, wall time per execution of k tests (us):");
  std::puts(
      "k  | Execute  no deadline  floor  ratio | one each  floor  ratio | libipset  "
      "libipset/Execute");
  for (int k : kSizes) {
    auto& v = reporter.values["Interleaved/" + std::to_string(k)];
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("%-2d | %7.1f %12.1f %6.1f %5.2fx | %8.1f %6.1f %5.2fx | %8.1f %8.2fx\n", k,
                v["execute"], v["execute_nodeadline"], v["floor"], ratio(v["execute"], v["floor"]),
                v["execute_oneeach"], v["floor_oneeach"],
                ratio(v["execute_oneeach"], v["floor_oneeach"]), v["libipset"],
                ratio(v["libipset"], v["execute"]));
  }
  std::puts("\nA client request's TESTs from its address on, interleaved with the above (us):");
  std::puts("k  | requests made  laid out  list copied  floor  copied/floor  saved");
  for (int k : kSizes) {
    auto& v = reporter.values["Interleaved/" + std::to_string(k)];
    std::printf("%-2d | %13.1f %9.1f %12.1f %6.1f %12.2fx %6.1f\n", k, v["made"], v["laid_out"],
                v["copied"], v["floor"], v["floor"] > 0 ? v["copied"] / v["floor"] : 0.0,
                v["made"] - v["copied"]);
  }
  return 0;
}
