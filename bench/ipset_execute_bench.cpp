// Cost of one ipset batch execution against realistic sets: IPSetSocketBatch::Execute for
// 1, 4 and 12 TEST requests (both send modes, with and without a deadline), the same tests
// through libipset's session API one call per test, and the floor of bare system calls
// doing the same sends and receives. It needs root: it re-executes itself inside a network
// namespace of its own (unshare --net) and fills 12 hash:net sets of 100,000 entries (/24
// to /32) there with "ipset restore". It prints Google Benchmark's table, then one line per
// size with the ratios.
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
#include "ipset/batch.h"
#include "ipset/request.h"
#include "netlink/socket.h"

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

void runExecute(benchmark::State& state, ipset::IPSetSocketBatch::SendMode mode, bool deadline) {
  const int k = static_cast<int>(state.range(0));
  auto made = ipset::IPSetSocketFactory::NewIPSetFactory(1);
  if (!made) {
    state.SkipWithError(made.error().text().c_str());
    return;
  }
  auto batch = (*made)->AcquireLease();
  batch->get()->SetSendMode(mode);
  std::vector<std::vector<netlink::NetlinkRequest>> rounds;
  for (int r = 0; r < kAddressRounds; ++r)
    rounds.push_back(requestsOf(r, k));
  int r = 0;
  for (auto _ : state) {
    (*batch)->req.swap(rounds[r]);
    if (deadline)
      (*batch)->SetDeadline(std::chrono::steady_clock::now() + 2s);
    if (!(*batch)->Execute()) {
      state.SkipWithError("Execute failed");
      break;
    }
    benchmark::DoNotOptimize((*batch)->Errors.data());
    (*batch)->req.swap(rounds[r]);
    r = (r + 1) % kAddressRounds;
  }
  state.counters["tests/s"] =
      benchmark::Counter(static_cast<double>(k), benchmark::Counter::kIsIterationInvariantRate);
}

// The bare system calls of one execution, with everything else taken out: prebuilt
// datagrams, no parsing beyond counting the acknowledgements.
void runFloor(benchmark::State& state, bool oneDatagram) {
  const int k = static_cast<int>(state.range(0));
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != 0) {
    state.SkipWithError("no netlink socket");
    return;
  }
  const int one = 1;
  ::setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
  std::vector<netlink::Bytes> whole(kAddressRounds);
  std::vector<std::vector<netlink::Bytes>> single(kAddressRounds);
  for (int r = 0; r < kAddressRounds; ++r) {
    auto reqs = requestsOf(r, k);
    for (int i = 0; i < k; ++i) {
      reqs[i].Header.Seq = static_cast<std::uint32_t>(i + 1);
      reqs[i].SerializeTo(whole[r]);
      single[r].push_back(reqs[i].Serialize());
    }
  }
  std::vector<std::array<std::uint8_t, 128>> buffers(static_cast<std::size_t>(k));
  std::vector<iovec> iovs(static_cast<std::size_t>(k));
  std::vector<mmsghdr> headers(static_cast<std::size_t>(k));
  std::array<std::uint8_t, 65536> big;
  int r = 0;
  for (auto _ : state) {
    if (oneDatagram) {
      ::sendto(fd, whole[r].data(), whole[r].size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel);
      int got = 0;
      while (got < k) {
        for (int i = 0; i < k; ++i) {
          iovs[i] = iovec{buffers[i].data(), buffers[i].size()};
          headers[i] = mmsghdr{};
          headers[i].msg_hdr.msg_iov = &iovs[i];
          headers[i].msg_hdr.msg_iovlen = 1;
        }
        const int n =
            ::recvmmsg(fd, headers.data(), static_cast<unsigned>(k - got), MSG_WAITFORONE, nullptr);
        if (n <= 0)
          break;
        got += n;
      }
    } else {
      for (const auto& d : single[r]) {
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
      }
      for (int i = 0; i < k; ++i)
        ::recv(fd, big.data(), big.size(), 0);
    }
    r = (r + 1) % kAddressRounds;
  }
  ::close(fd);
  state.counters["tests/s"] =
      benchmark::Counter(static_cast<double>(k), benchmark::Counter::kIsIterationInvariantRate);
}

#ifdef WEBGATE_HAVE_LIBIPSET
// One TEST per call, as the ipset tool makes it: set name, type (from libipset's cache
// after the first call), element, command.
void runLibipset(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  ipset_load_types();
  ipset_session* session = ipset_session_init(nullptr, nullptr);
  if (session == nullptr) {
    state.SkipWithError("ipset_session_init failed");
    return;
  }
  std::vector<std::string> names;
  for (int s = 0; s < k; ++s)
    names.push_back(setName(s));
  int r = 0;
  for (auto _ : state) {
    for (int s = 0; s < k; ++s) {
      ipset_session_report_reset(session);
      ipset_data_reset(ipset_session_data(session));
      ipset_parse_setname(session, IPSET_SETNAME, names[s].c_str());
      const ipset_type* type = ipset_type_get(session, IPSET_CMD_TEST);
      if (type == nullptr) {
        state.SkipWithError(ipset_session_report_msg(session));
        break;
      }
      ipset_parse_elem(session, type->last_elem_optional, gAddresses[r].c_str());
      benchmark::DoNotOptimize(ipset_cmd(session, IPSET_CMD_TEST, 0));
    }
    r = (r + 1) % kAddressRounds;
  }
  ipset_session_fini(session);
  state.counters["tests/s"] =
      benchmark::Counter(static_cast<double>(k), benchmark::Counter::kIsIterationInvariantRate);
}
#endif

// Keeps each benchmark's CPU time per iteration (the median when repeated) for the ratio
// lines. CPU time includes the kernel's work, which runs in the calling thread; wall time
// also counts waiting for a processor, which on a shared machine is noise.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred)
        continue;
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times[name] = run.GetAdjustedCPUTime();
        medians.insert(name);
      } else if (run.run_type == Run::RT_Iteration && medians.count(name) == 0) {
        times[name] = run.GetAdjustedCPUTime();
      }
    }
  }
  std::map<std::string, double> times;
  std::set<std::string> medians;
};

bool inPrivateNetns() {
  return std::getenv("WEBGATE_BENCH_NETNS") != nullptr;
}

// Re-runs this program inside a network namespace of its own.
int reexecInNetns(int argc, char** argv) {
  char self[4096];
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0)
    return 1;
  self[len] = '\0';
  ::setenv("WEBGATE_BENCH_NETNS", "1", 1);
  std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("--net"),
                             const_cast<char*>("--"), self};
  for (int i = 1; i < argc; ++i)
    args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execvp("unshare", args.data());
  std::perror("unshare");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (!inPrivateNetns()) {
    if (::geteuid() != 0) {
      std::puts("ipset_execute_bench: skipped, needs root to make its own network namespace");
      return 0;
    }
    return reexecInNetns(argc, argv);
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

  using Mode = ipset::IPSetSocketBatch::SendMode;
  for (int k : kSizes) {
    benchmark::RegisterBenchmark("Execute/OneDatagram", runExecute, Mode::OneDatagram, false)
        ->Arg(k);
    benchmark::RegisterBenchmark("Execute/OneDatagram+deadline", runExecute, Mode::OneDatagram,
                                 true)
        ->Arg(k);
    benchmark::RegisterBenchmark("Execute/PerRequest+deadline", runExecute, Mode::PerRequest, true)
        ->Arg(k);
    benchmark::RegisterBenchmark("Floor/OneDatagram", runFloor, true)->Arg(k);
    benchmark::RegisterBenchmark("Floor/PerRequest", runFloor, false)->Arg(k);
#ifdef WEBGATE_HAVE_LIBIPSET
    benchmark::RegisterBenchmark("libipset/OnePerCall", runLibipset)->Arg(k);
#endif
  }
  int benchArgc = static_cast<int>(args.size());
  benchmark::Initialize(&benchArgc, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto time = [&](const std::string& name, int k) {
    const auto it = reporter.times.find(name + "/" + std::to_string(k));
    return it == reporter.times.end() ? 0.0 : it->second;
  };
  std::puts(
      "\nCPU time per execution of k tests (us); ratio = Execute / floor, libipset x = libipset / "
      "Execute");
  std::puts(
      "k   Execute  floor  ratio | no deadline | per request  floor  ratio | libipset  libipset x");
  for (int k : kSizes) {
    const double execute = time("Execute/OneDatagram+deadline", k) / 1000;
    const double floor = time("Floor/OneDatagram", k) / 1000;
    const double bare = time("Execute/OneDatagram", k) / 1000;
    const double perRequest = time("Execute/PerRequest+deadline", k) / 1000;
    const double floorPerRequest = time("Floor/PerRequest", k) / 1000;
    const double lib = time("libipset/OnePerCall", k) / 1000;
    std::printf("%-3d %7.1f %6.1f %5.2fx | %11.1f | %11.1f %6.1f %5.2fx | %8.1f %9.2fx\n", k,
                execute, floor, floor > 0 ? execute / floor : 0.0, bare, perRequest,
                floorPerRequest, floorPerRequest > 0 ? perRequest / floorPerRequest : 0.0, lib,
                execute > 0 ? lib / execute : 0.0);
  }
  return 0;
}
