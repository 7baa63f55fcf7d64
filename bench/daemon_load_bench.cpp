// Load on the whole daemon against the limits of the machine, measured in the same run.
// It re-executes itself inside a network namespace of its own (unshare --net, needs root),
// fills the sets of the built-in set-list layout there with "ipset restore" (ten hash:net
// sets of 100,000 entries, the others small, list:set sets with members), starts webgated
// on a temporary configuration and drives it with C concurrent clients: connect, write one
// framed Request, read the answer to the end, close.
//
// Next to the daemon, the same client drives three floors:
//   unix floor      a server that accepts, reads one frame, writes a fixed answer, closes;
//   combined floor  the same server, also sending one ipset TEST datagram per list asked
//                   (one recvmmsg each) on netlink sockets of its own, with no other
//                   logic: the kernel traffic of a daemon that asks list by list;
//   one-dgram floor the same server sending per request one datagram with every TEST the
//                   daemon sends for that address (the TESTs of all its lists at once, as
//                   the daemon now does, whichever list decides) and reading the acks;
// and the kernel floor alone: the per-list batches in a loop, no socket server at all.
// The table compares the daemon's CPU per request, p50 and p99 with the one-dgram floor.
//
//   daemon_load_bench [--smoke] [--seconds S] [--entries N] [--daemon PATH] [--source DIR]
//                     [--only WHAT] [--concurrency C,C...] [--servers NAME,NAME...]
//
// The daemon defaults to the one of the same build directory, the checkout (for its
// translations and captcha templates) to the one that build directory was made from.
// WHAT is table, scaling, idle, store or syscalls (default: all five; syscalls needs strace
// and is left out of --smoke). --concurrency and --servers narrow the table to some of its
// steps and servers (names as in its second column, and "kernel floor"), to measure or
// profile one server at one step. store runs the daemon with state_store = memory and with a
// redis-server of its own (needs redis-server and redis-cli): a client in no list, splash
// pages, splash page and answer pairs, and lookups of captcha passes. --smoke runs the
// other parts for a fraction of a second each on 1,000 entries per set, two steps of each
// list of steps and 500 idle connections (for CI): it asserts nothing about speed, but exits
// with 1 when a server does not start, a request fails or the daemon decides the address mix
// (or a challenge, or a captcha pass) otherwise than meant.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/ip_address.h"
#include "base/logger.h"
#include "config/config.h"
#include "daemon/daemon.h"
#include "ipset/request.h"
#include "netlink/message.h"
#include "support/private_netns.h"
#include "wire/frame.h"
#include "wire/message.h"

namespace {

namespace fs = std::filesystem;
using namespace webgate;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  bool smoke = false;
  double seconds = 2.0;
  int rounds = 3;
  int entries = 100000;
  int idleConnections = 10000;
  std::string daemon;
  std::string source;  // the checkout: the daemon's translations and captcha templates
  std::string only;
  std::vector<int> concurrencies;    // the table's steps; empty: the default ones
  std::vector<std::string> servers;  // the table's servers; empty: all of them
};
Options gOpt;
fs::path gDir;
// Set when the benchmark could not do what it measures: the program then exits with 1, so
// that the smoke run fails instead of rotting.
bool gBroken = false;

// ---------------------------------------------------------------------------------------
// Sets

std::string dotted(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

std::string hex6(const std::array<std::uint16_t, 8>& g) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%x:%x:%x:%x:%x:%x:%x:%x", g[0], g[1], g[2], g[3], g[4], g[5],
                g[6], g[7]);
  return buf;
}

std::mt19937 gRng(20251215);

std::uint32_t randomV4() {
  // Outside 0/8, 10/8, 100/8 (the unlisted clients), 127/8 and 203.0.113/24 (the proxies of
  // the address mix).
  for (;;) {
    const std::uint32_t a = gRng();
    const std::uint32_t top = a >> 24;
    if (top != 0 && top != 10 && top != 100 && top != 127 && top < 224 && (a >> 8) != 0xCB0071)
      return a;
  }
}

// A client address that no set entry covers, however many random entries the sets hold.
std::uint32_t unlistedV4() {
  return (100u << 24) | (gRng() & 0xffffffu);
}

std::array<std::uint16_t, 8> randomV6() {
  std::array<std::uint16_t, 8> g{};
  g[0] = 0x2000 | static_cast<std::uint16_t>(gRng() & 0x0fff);
  for (int i = 1; i < 8; ++i)
    g[i] = static_cast<std::uint16_t>(gRng());
  return g;
}

// Writes "add" lines of n random networks into `out`; keeps a few members.
void fillV4(std::FILE* out, const std::string& set, int n, std::vector<std::string>& members) {
  for (int e = 0; e < n; ++e) {
    const int prefix = 24 + static_cast<int>(gRng() % 9);
    const std::uint32_t mask = prefix == 32 ? 0xffffffffu : ~((1u << (32 - prefix)) - 1);
    const std::uint32_t net = randomV4() & mask;
    std::fprintf(out, "add %s %s/%d\n", set.c_str(), dotted(net).c_str(), prefix);
    if (e % (n / 8 + 1) == 0)
      members.push_back(dotted(prefix == 32 ? net : net | 1));
  }
}

void fillV6(std::FILE* out, const std::string& set, int n, std::vector<std::string>& members) {
  for (int e = 0; e < n; ++e) {
    const int prefix = 48 + 16 * static_cast<int>(gRng() % 6);
    auto g = randomV6();
    for (int i = prefix / 16; i < 8; ++i)
      g[i] = 0;
    std::fprintf(out, "add %s %s/%d\n", set.c_str(), hex6(g).c_str(), prefix);
    if (e % (n / 8 + 1) == 0) {
      if (prefix < 128)
        g[7] = 1;
      members.push_back(hex6(g));
    }
  }
}

struct Layout {
  std::vector<std::string> whiteV4, blackV4;  // some members of each list
  // The sets the daemon asks for one address of each family, list by list, in order.
  std::vector<std::vector<std::string>> listsV4, listsV6;
};

// The built-in set-list layout: every set the configuration names by default exists; the
// list:set sets hold members. Big sets get `entries` entries, the rest a handful.
bool makeLayout(Layout& layout) {
  std::FILE* r = ::popen("ipset -exist restore", "w");
  if (r == nullptr)
    return false;
  const int big = gOpt.entries;
  std::vector<std::string> scratch;
  const auto create = [&](const std::string& name, bool v6, int n,
                          std::vector<std::string>& members) {
    std::fprintf(r, "create %s hash:net family %s hashsize 65536 maxelem 262144\n", name.c_str(),
                 v6 ? "inet6" : "inet");
    if (v6) {
      fillV6(r, name, n, members);
    } else {
      fillV4(r, name, n, members);
    }
  };
  const auto listSet = [&](const std::string& name, const std::vector<std::string>& members) {
    std::fprintf(r, "create %s list:set\n", name.c_str());
    for (const auto& m : members)
      std::fprintf(r, "add %s %s\n", name.c_str(), m.c_str());
  };
  // White: four plain sets and one list:set of two per family.
  for (const char* v : {"ipv4", "ipv6"}) {
    const bool v6 = v[3] == '6';
    const std::string p = std::string("clvx.") + v + ".";
    auto& white = v6 ? scratch : layout.whiteV4;
    create(p + "whitelist.full_access", v6, 16, scratch);
    create(p + "whitelist.static", v6, 16, scratch);
    create(p + "whitelist.custom", v6, 16, scratch);
    create(p + "whitelist", v6, big, white);
    create(p + "white.sync.a", v6, 16, scratch);
    create(p + "white.sync.b", v6, 16, scratch);
    listSet(p + "white.sync", {p + "white.sync.a", p + "white.sync.b"});
    auto& black = v6 ? scratch : layout.blackV4;
    create(p + "drop.a", v6, big, black);
    create(p + "drop.b", v6, v6 ? 16 : big, scratch);
    listSet(p + "drop.sync", {p + "drop.a", p + "drop.b"});
    create(p + "blacklist", v6, big, scratch);
    create(p + "blacklist.custom", v6, 16, scratch);
    create(p + "captcha.a", v6, v6 ? 16 : big, scratch);
    listSet(p + "captcha.sync", {p + "captcha.a"});
    create(p + "graylist", v6, big, scratch);
    create(p + "splash.a", v6, 16, scratch);
    listSet(p + "splashscreen.sync", {p + "splash.a"});
    create(p + "graysplashlist", v6, 16, scratch);
    create(p + "remote_proxy", v6, 16, scratch);
    create(p + "remote_proxy_static", v6, 16, scratch);
    create(p + "ignorelist", v6, 16, scratch);
    // What the pipeline asks for a listed-nowhere address: white, black, gray (splash is
    // off by default). list:set members come first, as the catalogue expands them.
    std::vector<std::vector<std::string>> lists = {
        {p + "white.sync.a", p + "white.sync.b", p + "whitelist.full_access",
         p + "whitelist.static", p + "whitelist.custom", p + "whitelist"},
        {p + "drop.a", p + "drop.b", p + "blacklist", p + "blacklist.custom"},
        {p + "captcha.a", p + "graylist"}};
    (v6 ? layout.listsV6 : layout.listsV4) = lists;
  }
  // The scaling runs ask lists of 1 to 32 of these.
  for (int i = 0; i < 32; ++i)
    create("bench.scale." + std::to_string(i), false, gOpt.smoke ? 1000 : big / 4, scratch);
  return ::pclose(r) == 0;
}

// ---------------------------------------------------------------------------------------
// Requests

struct Prepared {
  bool v6 = false;
  std::string client;  // the address decided about
  std::string frame;
  // The TEST datagrams for it, one per list asked up to the deciding one.
  std::vector<netlink::Bytes> batches;
  // The one datagram the daemon sends for it: the TESTs of every list of its family.
  netlink::Bytes merged;
};

std::vector<std::string> allSets(const std::vector<std::vector<std::string>>& lists) {
  std::vector<std::string> out;
  for (const auto& l : lists)
    out.insert(out.end(), l.begin(), l.end());
  return out;
}

wire::Request realistic(const std::string& ip) {
  wire::Request q;
  q.Ip = ip;
  q.Ua = "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0";
  q.Url = "/catalogue/item.php?id=1842&ref=home";
  q.Host = "shop.example.org";
  q.Locale = "en";
  q.Uid = "";
  q.Header = {{"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
              {"Accept-Language", "en-US,en;q=0.5"},
              {"Accept-Encoding", "gzip, deflate, br"},
              {"Referer", "https://shop.example.org/"},
              {"Cookie", "session=5f2b7c9e0a; theme=dark"},
              {"Connection", "keep-alive"},
              {"Upgrade-Insecure-Requests", "1"}};
  return q;
}

netlink::Bytes datagram(const std::vector<std::string>& sets, const base::IpAddress& addr) {
  netlink::Bytes out;
  std::uint32_t seq = 1;
  for (const auto& s : sets) {
    auto req = ipset::newIpsetTestRequest(s, addr);
    req.Header.Seq = seq++;
    req.SerializeTo(out);
  }
  return out;
}

// The address mix: half listed nowhere (every list asked), a tenth white, a sixth black,
// two fifteenths IPv6 listed nowhere, a tenth forwarded by a trusted proxy for an unlisted
// IPv4 client.
std::vector<Prepared> addressMix(const Layout& layout,
                                 const std::vector<std::vector<std::string>>& listsV4) {
  std::vector<Prepared> out;
  const auto v4 = [&](const std::string& ip, std::size_t lists, const std::string& peer = {}) {
    Prepared p;
    p.client = ip;
    auto q = realistic(peer.empty() ? ip : peer);
    if (!peer.empty())
      q.Header.push_back({"X-Forwarded-For", "198.18.0.7, " + ip});
    p.frame = wire::frameMessage(q.Marshal());
    const auto addr = *base::IpAddress::parse(ip);
    for (std::size_t l = 0; l < lists; ++l)
      p.batches.push_back(datagram(listsV4[l], addr));
    p.merged = datagram(allSets(listsV4), addr);
    out.push_back(std::move(p));
  };
  for (int i = 0; i < 60; ++i) {
    const int kind = i % 30;
    if (kind < 15) {
      v4(dotted(unlistedV4()), listsV4.size());
    } else if (kind < 18) {
      v4(layout.whiteV4[i % layout.whiteV4.size()], 1);
    } else if (kind < 23) {
      v4(layout.blackV4[i % layout.blackV4.size()], 2);
    } else if (kind < 27) {
      Prepared p;
      p.v6 = true;
      auto unlisted = randomV6();
      unlisted[0] = 0x3fff;  // the set entries are all in 2000::/4
      const std::string ip = hex6(unlisted);
      p.client = ip;
      p.frame = wire::frameMessage(realistic(ip).Marshal());
      const auto addr = *base::IpAddress::parse(ip);
      for (const auto& l : layout.listsV6)
        p.batches.push_back(datagram(l, addr));
      p.merged = datagram(allSets(layout.listsV6), addr);
      out.push_back(std::move(p));
    } else {
      v4(dotted(unlistedV4()), listsV4.size(), "203.0.113." + std::to_string(10 + i));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Processes

struct ProcSample {
  double cpuSeconds = 0;
  long rssKb = 0, hwmKb = 0;
  int threads = 0;
  int fds = 0;
  long switches = 0;  // context switches of all threads: each voluntary one is a wake-up
};

ProcSample sample(pid_t pid) {
  ProcSample s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14)
        utime = std::stoull(field);
      if (i == 15)
        stime = std::stoull(field);
    }
    s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0)
      s.rssKb = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0)
      s.hwmKb = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0)
      s.threads = std::atoi(line.c_str() + 8);
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++s.fds;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::ifstream task(it->path() / "status");
    while (std::getline(task, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        s.switches += std::atol(line.c_str() + 24);
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        s.switches += std::atol(line.c_str() + 27);
    }
  }
  return s;
}

void stopProcess(pid_t& pid) {
  if (pid <= 0)
    return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

int connectUnix(const fs::path& path, bool nonblocking) {
  const int fd =
      ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool waitForSocket(const fs::path& path) {
  for (int i = 0; i < 200; ++i) {
    const int fd = connectUnix(path, false);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// Writes a temporary configuration into gDir/<name>: its directory.
fs::path writeConfig(const std::string& name, int workers, const std::string& lists) {
  const fs::path dir = gDir / name;
  fs::remove_all(dir);
  fs::create_directories(dir / "proxies");
  std::ofstream(dir / "domains.conf") << "www.example.com\n";
  std::ofstream(dir / "proxies" / "description.json")
      << R"({"items":[{"name":"cdn.txt","groups":["proxy"]}]})";
  std::ofstream(dir / "proxies" / "cdn.txt") << "203.0.113.0/24\n";
  std::ofstream(dir / "webgated.ini")
      << "log = " << (dir / "webgated.log").string() << "\n"
      << "socket = " << (dir / "webgated.sock").string() << "\n"
      << "shared_key_file = " << (dir / "key").string() << "\n"
      << "user_name = root\nsentry = off\n"
      << "ipset_workers_num = " << workers << "\n"
      << "whitelist_domains_path = " << (dir / "domains.conf").string() << "\n"
      << "custom_proxies_path = " << (dir / "custom.conf").string() << "\n"
      << "blocked_countries_path = " << (dir / "blocked_countries").string() << "\n"
      << "whitelist_description_path = " << (dir / "proxies" / "description.json").string() << "\n"
      << "translations_dir = " << gOpt.source << "/packaging/translations\n"
      << "captcha_index_file = " << gOpt.source << "/packaging/captcha/index.html\n"
      << "captcha_head_file = " << gOpt.source << "/packaging/captcha/head.tpl\n"
      << "captcha_body_file = " << gOpt.source << "/packaging/captcha/body.tpl\n"
      << lists << "[headers]\nX-Forwarded-For = cdn\n";
  return dir;
}

// webgated on a temporary configuration in gDir/<name> with the built-in set lists unless
// `lists` names others (it may add any other keys too).
pid_t startDaemon(int workers, const std::string& lists = {}, const std::string& name = "daemon") {
  const fs::path dir = writeConfig(name, workers, lists);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string cfg = (dir / "webgated.ini").string();
    const int err =
        ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err >= 0)
      ::dup2(err, STDERR_FILENO);
    ::execl(gOpt.daemon.c_str(), gOpt.daemon.c_str(), "-f", cfg.c_str(), nullptr);
    ::_exit(127);
  }
  if (!waitForSocket(dir / "webgated.sock")) {
    std::ifstream log(dir / "webgated.log");
    std::stringstream text;
    text << log.rdbuf();
    std::fprintf(stderr, "daemon_load_bench: webgated did not open its socket; its log:\n%s\n",
                 text.str().c_str());
    gBroken = true;
    pid_t p = pid;
    stopProcess(p);
    return -1;
  }
  std::this_thread::sleep_for(300ms);  // the set catalogue's first refresh
  return pid;
}

fs::path daemonSocket(const std::string& name = "daemon") {
  return gDir / name / "webgated.sock";
}

// The keep-alive socket of the daemon started with keepAliveLine(name).
fs::path keepAliveSocket(const std::string& name = "daemon") {
  return gDir / name / "keep.sock";
}
std::string keepAliveLine(const std::string& name = "daemon") {
  return "keepalive_socket = " + keepAliveSocket(name).string() + "\n";
}

// One netlink socket with the acknowledgement buffers of one batch.
class KernelAsker {
 public:
  KernelAsker() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    kernel_.nl_family = AF_NETLINK;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&kernel_), sizeof kernel_);
    const int one = 1;
    ::setsockopt(fd_, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
    for (std::size_t i = 0; i < kMax; ++i) {
      iovs_[i] = iovec{buffers_[i].data(), buffers_[i].size()};
      headers_[i].msg_hdr.msg_iov = &iovs_[i];
      headers_[i].msg_hdr.msg_iovlen = 1;
    }
  }
  ~KernelAsker() { ::close(fd_); }
  KernelAsker(const KernelAsker&) = delete;
  KernelAsker& operator=(const KernelAsker&) = delete;

  // One datagram of k TEST requests; recvmmsg until k acknowledgements are in.
  bool ask(const netlink::Bytes& d) {
    const std::size_t k = countMessages(d);
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&kernel_),
             sizeof kernel_);
    for (std::size_t got = 0; got < k;) {
      const int n = ::recvmmsg(fd_, headers_.data(), static_cast<unsigned>(std::min(k - got, kMax)),
                               MSG_WAITFORONE, nullptr);
      if (n <= 0)
        return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  static std::size_t countMessages(const netlink::Bytes& d) {
    std::size_t k = 0;
    for (std::size_t off = 0; off + 4 <= d.size(); ++k) {
      std::uint32_t len = 0;
      std::memcpy(&len, d.data() + off, 4);
      off += (len + 3) & ~3u;
      if (len == 0)
        break;
    }
    return k;
  }
  static constexpr std::size_t kMax = 64;
  int fd_ = -1;
  sockaddr_nl kernel_{};
  std::array<std::array<std::uint8_t, 128>, kMax> buffers_{};
  std::array<iovec, kMax> iovs_{};
  std::array<mmsghdr, kMax> headers_{};
};

// What a floor server asks the kernel per request: nothing, one datagram per list, or one
// datagram for all lists.
enum class FloorKernel { None, PerList, OneDatagram };

// The floor server, as a child process: `threads` threads block in accept on one listening
// socket; each reads one frame, sends that request's TESTs as `kernelWay` says, writes a
// fixed answer and closes.
pid_t startFloor(const fs::path& path, int threads, FloorKernel kernelWay,
                 const std::vector<Prepared>& mix) {
  fs::remove(path);
  const pid_t pid = ::fork();
  if (pid != 0) {
    waitForSocket(path);
    return pid;
  }
  std::unordered_map<std::string, const Prepared*> byBody;
  for (const auto& p : mix)
    byBody.emplace(p.frame, &p);
  wire::Response answer;
  answer.Ip = "192.0.2.1";
  answer.Status = wire::Response_Status::OK;
  answer.Action = wire::Response_Action::PASS;
  answer.Header.push_back({"X-Real-IP", "192.0.2.1"});
  const std::string reply = wire::frameMessage(answer.Marshal());
  const int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 4096) != 0)
    ::_exit(1);
  const auto serve = [&] {
    KernelAsker kernel;
    std::string buf(65536, '\0');
    for (;;) {
      const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        continue;
      std::size_t filled = 0;
      for (;;) {
        const ssize_t n = ::read(fd, buf.data() + filled, buf.size() - filled);
        if (n <= 0)
          break;
        filled += static_cast<std::size_t>(n);
        if (filled >= 2 &&
            filled >= 2u + ((static_cast<std::size_t>(static_cast<std::uint8_t>(buf[0])) << 8) |
                            static_cast<std::uint8_t>(buf[1])))
          break;
      }
      const auto found =
          kernelWay == FloorKernel::None ? byBody.end() : byBody.find(buf.substr(0, filled));
      if (found != byBody.end() && kernelWay == FloorKernel::PerList) {
        for (const auto& d : found->second->batches)
          kernel.ask(d);
      } else if (found != byBody.end()) {
        kernel.ask(found->second->merged);
      }
      (void)!::write(fd, reply.data(), reply.size());
      ::close(fd);
    }
  };
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i)
    pool.emplace_back(serve);
  serve();
  ::_exit(0);
}

// The daemon's own decision code without its connection handling, as a child process: the
// floor server's `threads` threads, each calling Daemon::ProcessClientRequest inline on the
// decoded frame. Against webgated it shows what the I/O thread, the hand-offs and the
// per-connection timers cost; against the combined floor what the pipeline costs.
pid_t startInline(const fs::path& path, int threads) {
  const fs::path dir = writeConfig("inline", threads, {});
  fs::remove(path);
  const pid_t pid = ::fork();
  if (pid != 0) {
    if (!waitForSocket(path)) {
      std::fprintf(stderr, "daemon_load_bench: the inline pipeline server did not start\n");
      gBroken = true;
    }
    return pid;
  }
  auto cfg = config::ConfigLoad((dir / "webgated.ini").string());
  if (!cfg || !base::Logger::instance().openFile(cfg->LogFilename))
    ::_exit(1);
  auto daemon = std::make_unique<daemon::Daemon>();
  if (!daemon->Start(std::make_shared<const config::Config>(std::move(*cfg))))
    ::_exit(1);
  std::this_thread::sleep_for(300ms);  // the set catalogue's first refresh
  const int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 4096) != 0)
    ::_exit(1);
  const auto serve = [&] {
    std::string buf(65536, '\0');
    for (;;) {
      const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        continue;
      std::size_t filled = 0;
      std::optional<std::string_view> body;
      for (;;) {
        const ssize_t n = ::read(fd, buf.data() + filled, buf.size() - filled);
        if (n <= 0)
          break;
        filled += static_cast<std::size_t>(n);
        if (const auto scan = wire::ScanMsg(std::string_view(buf.data(), filled), false);
            scan.token) {
          body = scan.token;
          break;
        }
      }
      wire::Request request;
      if (body && request.Unmarshal(*body)) {
        const std::string frame = daemon->ProcessClientRequest(request);
        (void)!::write(fd, frame.data(), frame.size());
      }
      ::close(fd);
    }
  };
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i)
    pool.emplace_back(serve);
  serve();
  ::_exit(0);
}

// ---------------------------------------------------------------------------------------
// The client

struct LoadResult {
  std::uint64_t done = 0, failed = 0;
  std::uint64_t notFound = 0;  // splash answers that found no challenge
  double seconds = 0;
  std::vector<double> latencyUs;
  int maxThreads = 0;
  double cpuSeconds = 0;
  long hwmKb = 0;
  long switches = 0;

  double rps() const { return seconds > 0 ? static_cast<double>(done) / seconds : 0; }
  double switchesPerRequest() const {
    return done > 0 ? static_cast<double>(switches) / static_cast<double>(done) : 0;
  }
  double pct(double p) {
    if (latencyUs.empty())
      return 0;
    std::sort(latencyUs.begin(), latencyUs.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(latencyUs.size() - 1));
    return latencyUs[i];
  }
  // CPU milliseconds per 1,000 requests, that is CPU microseconds per request.
  double cpuPer1000() const {
    return done > 0 ? cpuSeconds * 1000.0 * 1000.0 / static_cast<double>(done) : 0;
  }
  // Pools another run of the same server into this one.
  void add(const LoadResult& o) {
    done += o.done;
    failed += o.failed;
    notFound += o.notFound;
    seconds += o.seconds;
    latencyUs.insert(latencyUs.end(), o.latencyUs.begin(), o.latencyUs.end());
    maxThreads = std::max(maxThreads, o.maxThreads);
    cpuSeconds += o.cpuSeconds;
    switches += o.switches;
    hwmKb = std::max(hwmKb, o.hwmKb);
  }
};

// C connections kept in flight by one thread on epoll for `seconds`; the server process
// `pid` is sampled for CPU time, threads and peak RSS. Each request is a connection of its
// own, or with `keptAlive` the C connections stay open and each asks its next question as
// soon as it has read the whole answer to the last one.
LoadResult drive(const fs::path& path, int concurrency, double seconds,
                 const std::vector<Prepared>& mix, pid_t pid, bool keptAlive = false) {
  struct Slot {
    int fd = -1;
    Clock::time_point start;
    std::size_t got = 0;
    std::string answer;  // kept alive: what has come of the answer
  };
  // A kept-alive answer is whole once its two length bytes and that many bytes are in.
  const auto answerWhole = [](const std::string& a) {
    if (a.size() < 2)
      return false;
    const std::size_t len = (static_cast<std::size_t>(static_cast<std::uint8_t>(a[0])) << 8) |
                            static_cast<std::uint8_t>(a[1]);
    return a.size() >= 2 + len;
  };
  LoadResult result;
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Slot> slots(static_cast<std::size_t>(concurrency));
  std::size_t next = 0;
  std::deque<std::size_t> retry;
  char buf[65536];

  const auto ask = [&](std::size_t i) {
    Slot& s = slots[i];
    s.start = Clock::now();
    s.got = 0;
    const std::string& frame = mix[next++ % mix.size()].frame;
    return ::write(s.fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
  };
  const auto open = [&](std::size_t i) {
    Slot& s = slots[i];
    s.start = Clock::now();
    s.got = 0;
    s.fd = connectUnix(path, true);
    if (s.fd < 0) {  // backlog full: try again after the next round of events
      retry.push_back(i);
      return;
    }
    const std::string& frame = mix[next++ % mix.size()].frame;
    if (::write(s.fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
      ::close(s.fd);
      s.fd = -1;
      ++result.failed;
      retry.push_back(i);
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
  };

  const ProcSample before = sample(pid);
  std::atomic<bool> sampling{true};
  std::atomic<int> maxThreads{before.threads};
  std::jthread sampler([&] {
    while (sampling) {
      maxThreads = std::max(maxThreads.load(), sample(pid).threads);
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::duration<double>(seconds);
  bool measuring = true;
  for (std::size_t i = 0; i < slots.size(); ++i)
    open(i);
  std::size_t inFlight = slots.size();
  std::vector<epoll_event> events(static_cast<std::size_t>(concurrency));
  while (inFlight > 0) {
    const int n =
        ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), retry.empty() ? 1000 : 0);
    if (n == 0 && retry.empty()) {  // a stuck server: count the rest as failed
      result.failed += inFlight;
      break;
    }
    if (measuring && Clock::now() >= end)
      measuring = false;
    for (int e = 0; e < n; ++e) {
      const std::size_t i = events[e].data.u64;
      Slot& s = slots[i];
      ssize_t r;
      if (keptAlive) {
        while ((r = ::read(s.fd, buf, sizeof buf)) > 0)
          s.answer.append(buf, static_cast<std::size_t>(r));
        if (r < 0 && errno == EAGAIN && !answerWhole(s.answer))
          continue;
        if (answerWhole(s.answer)) {
          s.answer.clear();
          ++result.done;
          result.latencyUs.push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - s.start).count());
          if (measuring && ask(i))
            continue;
          if (measuring)
            ++result.failed;
          ::close(s.fd);
          s.fd = -1;
          --inFlight;
          continue;
        }
        s.answer.clear();
        r = -1;  // ended before its answer: a failure
      } else {
        while ((r = ::read(s.fd, buf, sizeof buf)) > 0)
          s.got += static_cast<std::size_t>(r);
        if (r < 0 && errno == EAGAIN)
          continue;
      }
      ::close(s.fd);
      s.fd = -1;
      if (s.got > 0 && r == 0) {
        ++result.done;
        result.latencyUs.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - s.start).count());
      } else {
        ++result.failed;
      }
      if (measuring) {
        open(i);
      } else {
        --inFlight;
      }
    }
    for (std::size_t k = retry.size(); k > 0 && !retry.empty(); --k) {
      const std::size_t i = retry.front();
      retry.pop_front();
      if (measuring) {
        open(i);
      } else {
        --inFlight;
      }
    }
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  if (result.done == 0 || result.failed > 0) {
    std::fprintf(stderr, "daemon_load_bench: %llu of %llu requests failed on %s\n",
                 static_cast<unsigned long long>(result.failed),
                 static_cast<unsigned long long>(result.failed + result.done), path.c_str());
    gBroken = true;
  }
  sampling = false;
  sampler.join();
  const ProcSample after = sample(pid);
  result.cpuSeconds = after.cpuSeconds - before.cpuSeconds;
  result.switches = after.switches - before.switches;
  result.hwmKb = after.hwmKb;
  result.maxThreads = maxThreads;
  for (auto& s : slots) {
    if (s.fd >= 0)
      ::close(s.fd);
  }
  ::close(ep);
  return result;
}

// The batches alone, in a loop on `threads` threads for `seconds`: requests per second.
double kernelFloor(const std::vector<Prepared>& mix, int threads, double seconds) {
  std::atomic<std::uint64_t> total{0};
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::jthread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      KernelAsker kernel;
      std::uint64_t n = 0;
      for (std::size_t i = static_cast<std::size_t>(t); Clock::now() < end; ++i, ++n) {
        for (const auto& d : mix[i % mix.size()].batches)
          kernel.ask(d);
      }
      total += n;
    });
  }
  pool.clear();
  return static_cast<double>(total) / seconds;
}

// ---------------------------------------------------------------------------------------
// The parts

// Asks the daemon once for every request of the mix and checks that each is decided as the
// mix means it: white PASS without X-Real-IP, black DENY, the rest PASS with X-Real-IP
// naming the client (behind the proxy, the forwarded one).
void checkMix(const std::vector<Prepared>& mix) {
  int wrong = 0;
  for (const auto& p : mix) {
    const int fd = connectUnix(daemonSocket(), false);
    if (fd < 0) {
      ++wrong;
      continue;
    }
    (void)!::write(fd, p.frame.data(), p.frame.size());
    std::string raw;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      raw.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    const auto scan = wire::ScanMsg(raw, true);
    wire::Response answer;
    if (!scan.token || !answer.Unmarshal(*scan.token)) {
      ++wrong;
      continue;
    }
    std::string realIp;
    for (const auto& h : answer.Header) {
      if (h.Name == "X-Real-IP")
        realIp = h.Value;
    }
    const bool ok =
        p.batches.size() == 2
            ? answer.Action == wire::Response_Action::DENY
            : answer.Action == wire::Response_Action::PASS &&
                  (p.batches.size() == 1 ? realIp.empty()
                                         : realIp == answer.RealIp && answer.RealIp == p.client);
    if (!ok) {
      std::fprintf(stderr, "daemon_load_bench: %s decided %d, X-Real-IP \"%s\"\n", p.client.c_str(),
                   static_cast<int>(answer.Action), realIp.c_str());
      ++wrong;
    }
  }
  std::printf("address mix checked on the daemon: %zu requests, %d decided otherwise\n", mix.size(),
              wrong);
  if (wrong > 0)
    gBroken = true;
}

// The daemon against the bare server that sends the same one datagram per request.
void printAgainstOneDatagram(const char* name, LoadResult& d, LoadResult& f) {
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  std::printf(
      "     %s vs one-dgram floor: CPU per request %.1f vs %.1f us (%.2fx), p50 %.0f vs "
      "%.0f us (%.2fx), p99 %.0f vs %.0f us (%.2fx)\n",
      name, d.cpuPer1000(), f.cpuPer1000(), ratio(d.cpuPer1000(), f.cpuPer1000()), d.pct(0.5),
      f.pct(0.5), ratio(d.pct(0.5), f.pct(0.5)), d.pct(0.99), f.pct(0.99),
      ratio(d.pct(0.99), f.pct(0.99)));
}

void table(const Layout& layout, const std::vector<Prepared>& mix) {
  const int workers = 2;
  std::printf(
      "\n== Throughput and latency (ipset_workers_num = %d, floors with %d threads, %d rounds "
      "of %.1f s per server)\n",
      workers, workers, gOpt.rounds, gOpt.seconds);
  std::printf("%-4s %-18s %9s %8s %8s %9s %10s %9s %8s %7s %6s\n", "C", "server", "req/s", "p50 us",
              "p99 us", "p99.9 us", "CPU ms/1k", "csw/req", "HWM MB", "threads", "failed");
  // Serving both its sockets: "webgated" asks a connection per request on the main one,
  // "webgated keepalive" keeps C connections open on the keep-alive one.
  pid_t daemon = startDaemon(workers, keepAliveLine());
  if (daemon < 0)
    return;
  // The same daemon with its metrics page open and scraped once a second while it serves,
  // beside the one without: what the counting and the page cost.
  pid_t metered = startDaemon(workers, "metrics_listen = 127.0.0.1:19413\n", "daemon-metrics");
  if (metered < 0) {
    stopProcess(daemon);
    return;
  }
  std::jthread scraper([](std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::system("curl -s -o /dev/null http://127.0.0.1:19413/metrics");
      for (int i = 0; i < 10 && !stop.stop_requested(); ++i)
        std::this_thread::sleep_for(100ms);
    }
  });
  (void)layout;
  checkMix(mix);
  std::map<int, std::map<std::string, LoadResult>> all;
  // The smoke run keeps one of each kind of step, so that it lasts a few seconds.
  std::vector<int> concurrencies =
      gOpt.smoke ? std::vector<int>{1, 64} : std::vector<int>{1, 16, 64, 256};
  if (!gOpt.concurrencies.empty())
    concurrencies = gOpt.concurrencies;
  const auto wanted = [](const char* name) {
    return gOpt.servers.empty() ||
           std::find(gOpt.servers.begin(), gOpt.servers.end(), name) != gOpt.servers.end();
  };
  for (int c : concurrencies) {
    pid_t unixFloor = startFloor(gDir / "floor-unix.sock", workers, FloorKernel::None, mix);
    pid_t combined = startFloor(gDir / "floor-combined.sock", workers, FloorKernel::PerList, mix);
    pid_t oneDgram =
        startFloor(gDir / "floor-onedgram.sock", workers, FloorKernel::OneDatagram, mix);
    pid_t inlined = startInline(gDir / "inline.sock", workers);
    auto& row = all[c];
    // Rounds in a rotating order, pooled: all share whatever else the machine does.
    double kernelTotal = 0;
    for (int round = 0; round < gOpt.rounds; ++round) {
      for (int j = 0; j < 8; ++j) {
        static constexpr const char* kOrder[8] = {
            "unix floor",      "combined floor",   "webgated",        "kernel floor",
            "inline pipeline", "webgated+metrics", "one-dgram floor", "webgated keepalive"};
        if (!wanted(kOrder[(j + round) % 8]))
          continue;
        switch ((j + round) % 8) {
          case 7:
            row["webgated keepalive"].add(
                drive(keepAliveSocket(), c, gOpt.seconds, mix, daemon, /*keptAlive=*/true));
            break;
          case 6:
            row["one-dgram floor"].add(
                drive(gDir / "floor-onedgram.sock", c, gOpt.seconds, mix, oneDgram));
            break;
          case 5:
            row["webgated+metrics"].add(
                drive(daemonSocket("daemon-metrics"), c, gOpt.seconds, mix, metered));
            break;
          case 4:
            row["inline pipeline"].add(drive(gDir / "inline.sock", c, gOpt.seconds, mix, inlined));
            break;
          case 3:
            kernelTotal += kernelFloor(mix, workers, gOpt.seconds);
            break;
          case 0:
            row["unix floor"].add(drive(gDir / "floor-unix.sock", c, gOpt.seconds, mix, unixFloor));
            break;
          case 1:
            row["combined floor"].add(
                drive(gDir / "floor-combined.sock", c, gOpt.seconds, mix, combined));
            break;
          default:
            row["webgated"].add(drive(daemonSocket(), c, gOpt.seconds, mix, daemon));
        }
      }
    }
    stopProcess(unixFloor);
    stopProcess(combined);
    stopProcess(oneDgram);
    stopProcess(inlined);
    for (const char* name : {"unix floor", "combined floor", "one-dgram floor", "inline pipeline",
                             "webgated", "webgated+metrics", "webgated keepalive"}) {
      if (!wanted(name))
        continue;
      auto& r = row[name];
      std::printf("%-4d %-18s %9.0f %8.0f %8.0f %9.0f %10.1f %9.2f %8.1f %7d %6llu\n", c, name,
                  r.rps(), r.pct(0.5), r.pct(0.99), r.pct(0.999), r.cpuPer1000(),
                  r.switchesPerRequest(), static_cast<double>(r.hwmKb) / 1024.0, r.maxThreads,
                  static_cast<unsigned long long>(r.failed));
    }
    auto& f = row["combined floor"];
    for (const char* name : {"webgated", "webgated+metrics", "inline pipeline"}) {
      if (!wanted(name) || !wanted("combined floor"))
        continue;
      auto& d = row[name];
      std::printf(
          "     %s / combined floor: throughput %.2f, p50 %.2fx, p99 %.2fx, CPU per "
          "request %.2fx\n",
          name, f.rps() > 0 ? d.rps() / f.rps() : 0, f.pct(0.5) > 0 ? d.pct(0.5) / f.pct(0.5) : 0,
          f.pct(0.99) > 0 ? d.pct(0.99) / f.pct(0.99) : 0,
          f.cpuPer1000() > 0 ? d.cpuPer1000() / f.cpuPer1000() : 0);
    }
    for (const char* name : {"webgated", "webgated keepalive"}) {
      if (wanted(name) && wanted("one-dgram floor"))
        printAgainstOneDatagram(name, row[name], row["one-dgram floor"]);
    }
    if (wanted("kernel floor")) {
      std::printf(
          "     kernel floor alone (the per-list TEST batches in a loop, %d threads): %.0f "
          "requests/s\n",
          workers, kernelTotal / gOpt.rounds);
    }
    std::fflush(stdout);
  }
  scraper.request_stop();
  scraper.join();
  stopProcess(metered);
  stopProcess(daemon);
}

std::string setsLine(const char* key, int k) {
  std::string line = std::string(key) + " = ";
  for (int i = 0; i < k; ++i)
    line += (i ? ", bench.scale." : "bench.scale.") + std::to_string(i);
  return line + "\n";
}

void scaling(const Layout& layout, const std::vector<Prepared>& mix) {
  const int c = 64;
  std::printf("\n== Scaling at C = %d (%.1f s per run)\n", c, gOpt.seconds);
  std::printf("%-8s %9s %8s %8s %10s %7s\n", "workers", "req/s", "p50 us", "p99 us", "CPU ms/1k",
              "threads");
  for (int workers : gOpt.smoke ? std::vector<int>{1, 8} : std::vector<int>{1, 2, 4, 8}) {
    pid_t daemon = startDaemon(workers);
    if (daemon < 0)
      return;
    auto r = drive(daemonSocket(), c, gOpt.seconds, mix, daemon);
    stopProcess(daemon);
    std::printf("%-8d %9.0f %8.0f %8.0f %10.1f %7d\n", workers, r.rps(), r.pct(0.5), r.pct(0.99),
                r.cpuPer1000(), r.maxThreads);
  }
  // Every request an unlisted IPv4 address, white, black and gray each a list of k sets.
  std::printf(
      "\nsets per list (white, black and gray each k sets of %d entries; an unlisted "
      "IPv4 address asks all 3k)\n",
      gOpt.smoke ? 1000 : gOpt.entries / 4);
  std::printf("%-4s %9s %8s %8s %10s %12s %14s\n", "k", "req/s", "p50 us", "p99 us", "CPU ms/1k",
              "us/request", "floor req/s");
  for (int k : gOpt.smoke ? std::vector<int>{1, 32} : std::vector<int>{1, 4, 16, 32}) {
    std::vector<std::string> sets;
    for (int i = 0; i < k; ++i)
      sets.push_back("bench.scale." + std::to_string(i));
    const std::vector<std::vector<std::string>> lists = {sets, sets, sets};
    std::vector<Prepared> unlisted;
    for (const auto& p : addressMix(layout, lists)) {
      if (!p.v6 && p.batches.size() == 3)
        unlisted.push_back(p);
    }
    pid_t daemon =
        startDaemon(2, setsLine("whitelist_ipset", k) + setsLine("blacklist_ipset", k) +
                           setsLine("graylist_ipset", k) + "splash_ipset = bench.none\n");
    if (daemon < 0)
      return;
    auto r = drive(daemonSocket(), c, gOpt.seconds, unlisted, daemon);
    stopProcess(daemon);
    const double floor = kernelFloor(unlisted, 2, std::min(gOpt.seconds, 1.0));
    std::printf("%-4d %9.0f %8.0f %8.0f %10.1f %12.1f %14.0f\n", k, r.rps(), r.pct(0.5),
                r.pct(0.99), r.cpuPer1000(), r.rps() > 0 ? 1e6 / r.rps() : 0, floor);
  }
}

void idle(const std::vector<Prepared>& mix) {
  const int n = gOpt.idleConnections;
  std::printf("\n== %d idle connections\n", n);
  pid_t daemon = startDaemon(2);
  if (daemon < 0)
    return;
  drive(daemonSocket(), 16, std::min(gOpt.seconds, 1.0), mix, daemon);  // warm
  std::this_thread::sleep_for(500ms);
  const ProcSample before = sample(daemon);
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const int fd = connectUnix(daemonSocket(), false);
    if (fd < 0) {
      std::printf("connect %d failed: %s\n", i, std::strerror(errno));
      break;
    }
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(1s);
  const ProcSample during = sample(daemon);
  for (int fd : fds)
    ::close(fd);
  std::this_thread::sleep_for(1s);
  const ProcSample after = sample(daemon);
  std::printf("%-8s %9s %9s %8s %8s\n", "", "RSS MB", "HWM MB", "fds", "threads");
  for (const auto& [name, s] : {std::pair<const char*, const ProcSample&>{"before", before},
                                {"during", during},
                                {"after", after}}) {
    std::printf("%-8s %9.1f %9.1f %8d %8d\n", name, static_cast<double>(s.rssKb) / 1024.0,
                static_cast<double>(s.hwmKb) / 1024.0, s.fds, s.threads);
  }
  std::printf("held %zu: %.1f MB above idle, %.2f KB per connection; descriptors %s\n", fds.size(),
              static_cast<double>(during.rssKb - before.rssKb) / 1024.0,
              fds.empty() ? 0.0
                          : static_cast<double>(during.rssKb - before.rssKb) /
                                static_cast<double>(fds.size()),
              after.fds == before.fds ? "all returned" : "NOT all returned");
  stopProcess(daemon);
}

// System calls per request at C = 1, counted by strace attached to the server (strace slows
// it down; only the counts are read). Unlisted IPv4 addresses: every list is asked.
void syscalls(const std::vector<Prepared>& mix) {
  std::vector<Prepared> unlisted;
  for (const auto& p : mix) {
    if (!p.v6 && p.batches.size() == 3)
      unlisted.push_back(p);
  }
  std::printf("\n== System calls per request (C = 1, unlisted IPv4 addresses, under strace -f)\n");
  pid_t daemon = startDaemon(2);
  pid_t combined = startFloor(gDir / "floor-combined.sock", 2, FloorKernel::PerList, mix);
  const std::pair<const char*, std::pair<pid_t, fs::path>> servers[] = {
      {"combined floor", {combined, gDir / "floor-combined.sock"}},
      {"webgated", {daemon, daemonSocket()}}};
  for (const auto& [name, server] : servers) {
    if (server.first < 0)
      continue;
    const fs::path out = gDir / "strace.txt";
    const pid_t tracer = ::fork();
    if (tracer == 0) {
      const std::string pid = std::to_string(server.first);
      ::execlp("strace", "strace", "-f", "-c", "-o", out.c_str(), "-p", pid.c_str(), nullptr);
      ::_exit(127);
    }
    std::this_thread::sleep_for(1s);
    auto r = drive(server.second, 1, gOpt.seconds, unlisted, server.first);
    ::kill(tracer, SIGINT);
    ::waitpid(tracer, nullptr, 0);
    std::ifstream summary(out);
    std::printf("%s (%llu requests):", name, static_cast<unsigned long long>(r.done));
    for (std::string line; std::getline(summary, line);) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string x; words >> x;)
        w.push_back(x);
      if (w.size() < 5 || w[0] == "%" || w[0][0] == '-' || r.done == 0)
        continue;
      const double perRequest = std::atof(w[3].c_str()) / static_cast<double>(r.done);
      if (perRequest >= 0.05)
        std::printf(" %s %.2f", w.back().c_str(), perRequest);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  stopProcess(daemon);
  stopProcess(combined);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The shared state store: the same daemon configuration with state_store = memory and with
// a redis-server of this run on a Unix socket, side by side.

// The clients of the store part: splash-listed and gray-listed addresses outside every set
// of the layout.
constexpr const char* kStoreSets =
    "create bench.store.splash hash:net family inet\n"
    "add bench.store.splash 198.19.0.0/17\n"
    "create bench.store.gray hash:net family inet\n"
    "add bench.store.gray 198.19.128.0/17\n";

std::string storeClient(bool gray, int i) {
  return "198.19." + std::to_string((gray ? 128 : 0) + i / 250) + "." + std::to_string(1 + i % 250);
}

// A captcha verification service on loopback that accepts every answer, one thread.
class AcceptingVerifier {
 public:
  AcceptingVerifier() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
          return;
        std::string request;
        char buf[4096];
        for (ssize_t n;
             request.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0;)
          request.append(buf, static_cast<std::size_t>(n));
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 17\r\n"
            "Connection: close\r\n\r\n{\"success\": true}";
        (void)!::write(c, reply.data(), reply.size());
        ::close(c);
      }
    });
  }
  ~AcceptingVerifier() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable())
      thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/siteverify"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

std::optional<wire::Response> askOnce(const fs::path& socket, const wire::Request& request) {
  const int fd = connectUnix(socket, false);
  if (fd < 0)
    return std::nullopt;
  const std::string frame = wire::frameMessage(request.Marshal());
  (void)!::write(fd, frame.data(), frame.size());
  std::string raw;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    raw.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto scan = wire::ScanMsg(raw, true);
  wire::Response answer;
  if (!scan.token || !answer.Unmarshal(*scan.token))
    return std::nullopt;
  return answer;
}

// The number a browser sends back for a splash page: each token is a sum of digit terms,
// each digit the count of its "!+[]" and "!![]".
std::optional<std::int64_t> challengeNumber(const std::string& page) {
  std::int64_t sum = 0;
  for (const std::string name : {"var west = ", "var east = "}) {
    const auto start = page.find(name);
    if (start == std::string::npos)
      return std::nullopt;
    const auto end = page.find(";\n", start);
    const std::string token = page.substr(start + name.size(), end - start - name.size());
    std::int64_t value = 0;
    for (std::size_t open = token.find("(+", 1); open != std::string::npos;
         open = token.find("(+", open + 1)) {
      const std::string digit = token.substr(open, token.find(')', open) - open);
      int d = 0;
      for (std::size_t at = 0; (at = digit.find("!+[]", at)) != std::string::npos; ++at)
        ++d;
      for (std::size_t at = 0; (at = digit.find("!![]", at)) != std::string::npos; ++at)
        ++d;
      value = value * 10 + d;
    }
    sum += value;
  }
  return sum;
}

wire::Request storeRequest(const std::string& ip, const std::string& path) {
  wire::Request q = realistic(ip);
  q.Url = "http://shop.example.org" + path;
  return q;
}

// `concurrency` threads, each in a loop: a splash page, its number, the answer (which must
// pass), for `seconds`. Latency is of the pair.
LoadResult challengeRoundTrips(const fs::path& socket, int concurrency, double seconds, pid_t pid) {
  LoadResult result;
  std::mutex lock;
  const ProcSample before = sample(pid);
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  const auto begin = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < concurrency; ++t) {
      threads.emplace_back([&, t] {
        std::vector<double> latencies;
        std::uint64_t done = 0, failed = 0, notFound = 0;
        for (int i = 0; Clock::now() < end; ++i) {
          const auto start = Clock::now();
          const std::string ip = storeClient(false, (t * 97 + i) % 512);
          const auto page =
              askOnce(socket, storeRequest(ip, "/catalogue/item.php?id=" + std::to_string(i)));
          const auto number = page ? challengeNumber(page->Splashscreen) : std::nullopt;
          const auto answer = number
                                  ? askOnce(socket, storeRequest(ip, "/bench-validate?gfidchk=" +
                                                                         std::to_string(*number)))
                                  : std::nullopt;
          if (answer && answer->Action == wire::Response_Action::SPLASH_PASS) {
            ++done;
            latencies.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
          } else if (answer && answer->Action == wire::Response_Action::NOTFOUND) {
            ++notFound;
          } else {
            ++failed;
          }
        }
        const std::lock_guard guard(lock);
        result.done += done;
        result.failed += failed;
        result.notFound += notFound;
        result.latencyUs.insert(result.latencyUs.end(), latencies.begin(), latencies.end());
      });
    }
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  const ProcSample after = sample(pid);
  result.cpuSeconds = after.cpuSeconds - before.cpuSeconds;
  // An answer that finds no challenge is counted apart: it is a verdict, not a failure of
  // the server, and more than one in a hundred means the pairs are not measured as meant.
  if (result.done == 0 || result.failed > 0 || result.notFound * 100 > result.done) {
    std::fprintf(stderr, "daemon_load_bench: %llu of %llu challenge round trips failed\n",
                 static_cast<unsigned long long>(result.failed),
                 static_cast<unsigned long long>(result.failed + result.done));
    gBroken = true;
  }
  return result;
}

long long redisCommandsProcessed(const fs::path& socket) {
  std::FILE* in = ::popen(("redis-cli -s " + socket.string() + " info stats").c_str(), "r");
  if (in == nullptr)
    return -1;
  long long total = -1;
  char line[256];
  while (std::fgets(line, sizeof line, in) != nullptr) {
    if (std::strncmp(line, "total_commands_processed:", 25) == 0)
      total = std::atoll(line + 25);
  }
  ::pclose(in);
  return total;
}

void storePart(const std::vector<Prepared>& mix) {
  const int workers = 2;
  const int c = 16;
  std::printf(
      "\n== state_store: memory and Redis (redis-server on a Unix socket of this run), C = %d, "
      "ipset_workers_num = %d, %d rounds of %.1f s per row\n",
      c, workers, gOpt.rounds, gOpt.seconds);
  if (std::system("command -v redis-server >/dev/null && command -v redis-cli >/dev/null") != 0) {
    std::fprintf(stderr, "daemon_load_bench: the store part needs redis-server and redis-cli\n");
    gBroken = true;
    return;
  }
  std::system("ip link set lo up");
  if (std::FILE* r = ::popen("ipset -exist restore", "w")) {
    std::fputs(kStoreSets, r);
    ::pclose(r);
  }
  const fs::path redisSocket = gDir / "redis.sock";
  const pid_t redis = ::fork();
  if (redis == 0) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::execlp("redis-server", "redis-server", "--port", "0", "--unixsocket", redisSocket.c_str(),
             "--save", "", "--appendonly", "no", "--dir", gDir.c_str(), nullptr);
    ::_exit(127);
  }
  pid_t redisPid = redis;
  if (!waitForSocket(redisSocket)) {
    std::fprintf(stderr, "daemon_load_bench: redis-server did not start\n");
    gBroken = true;
    stopProcess(redisPid);
    return;
  }
  AcceptingVerifier verifier;
  const std::string common =
      "splash_enabled = true\nsplash_ipset = bench.store.splash\n"
      "graylist_ipset = list://clvx.ipv4.captcha.sync, clvx.ipv4.graylist, "
      "list://clvx.ipv6.captcha.sync, ipv6://clvx.ipv6.graylist, bench.store.gray\n"
      "splash_validate_path = /bench-validate\nsplash_validate_arg = gfidchk\n"
      "splash_cookie_trusted_key = bench-trusted\nsplash_cookie_untrusted_key = bench-untrusted\n"
      "captcha_check_ttl = 3600\ncaptcha_caching_time = 60\ncaptcha_server = " +
      verifier.url() + "\n";
  struct Store {
    const char* name;
    std::string keys;
    pid_t pid = -1;
  };
  std::vector<Store> stores = {{"memory", "state_store = memory\n"},
                               {"redis", "state_store = unix://" + redisSocket.string() + "\n"}};
  for (auto& store : stores) {
    store.pid = startDaemon(workers, common + store.keys, std::string("store-") + store.name);
    if (store.pid < 0) {
      stopProcess(redisPid);
      return;
    }
  }
  const auto socketOf = [](const Store& store) {
    return gDir / (std::string("store-") + store.name) / "webgated.sock";
  };

  // Splash pages and captcha lookups: 64 clients of each list; every gray client passes the
  // captcha once, on each daemon, before the runs.
  std::vector<Prepared> pages, passed;
  for (int i = 0; i < 64; ++i) {
    Prepared p;
    p.client = storeClient(false, i);
    p.frame = wire::frameMessage(storeRequest(p.client, "/catalogue/item.php?id=7").Marshal());
    pages.push_back(p);
    p.client = storeClient(true, i);
    p.frame = wire::frameMessage(storeRequest(p.client, "/catalogue/item.php?id=7").Marshal());
    passed.push_back(p);
    for (const auto& store : stores) {
      wire::Request answer = storeRequest(p.client, "/captchacheck");
      answer.Captcha = "token";
      const auto reply = askOnce(socketOf(store), answer);
      const auto check = askOnce(socketOf(store), storeRequest(p.client, "/"));
      if (!reply || reply->Action != wire::Response_Action::CAPTCHA_PASS || !check ||
          check->Action != wire::Response_Action::PASS) {
        std::fprintf(stderr, "daemon_load_bench: %s: the captcha pass of %s is not remembered\n",
                     store.name, p.client.c_str());
        gBroken = true;
      }
    }
  }

  const char* kinds[] = {"no list (mix)", "splash page", "splash page+answer", "captcha passed"};
  std::map<std::string, LoadResult> results;
  std::map<std::string, double> redisCpu, commands;
  for (int round = 0; round < gOpt.rounds; ++round) {
    for (int k = 0; k < 4; ++k) {
      for (int j = 0; j < 2; ++j) {
        const Store& store = stores[static_cast<std::size_t>((j + round + k) % 2)];
        const fs::path socket = socketOf(store);
        const ProcSample redisBefore = sample(redisPid);
        const long long commandsBefore = redisCommandsProcessed(redisSocket);
        LoadResult r;
        switch (k) {
          case 0:
            r = drive(socket, c, gOpt.seconds, mix, store.pid);
            break;
          case 1:
            r = drive(socket, c, gOpt.seconds, pages, store.pid);
            break;
          case 2:
            r = challengeRoundTrips(socket, c, gOpt.seconds, store.pid);
            break;
          default:
            r = drive(socket, c, gOpt.seconds, passed, store.pid);
        }
        const std::string key = std::string(kinds[k]) + "|" + store.name;
        // The INFO command itself counts once.
        commands[key] +=
            static_cast<double>(redisCommandsProcessed(redisSocket) - commandsBefore - 1);
        redisCpu[key] += sample(redisPid).cpuSeconds - redisBefore.cpuSeconds;
        results[key].add(r);
      }
    }
  }
  std::printf("%-20s %-7s %9s %8s %8s %11s %11s %10s %6s %9s\n", "requests", "store", "req/s",
              "p50 us", "p99 us", "CPU ms/1k", "Redis ms/1k", "Redis cmd", "failed", "not found");
  for (const char* kind : kinds) {
    for (const auto& store : stores) {
      const std::string key = std::string(kind) + "|" + store.name;
      auto& r = results[key];
      const double n = static_cast<double>(std::max<std::uint64_t>(r.done, 1));
      std::printf("%-20s %-7s %9.0f %8.0f %8.0f %11.1f %11.1f %10.2f %6llu %9llu\n", kind,
                  store.name, r.rps(), r.pct(0.5), r.pct(0.99), r.cpuPer1000(),
                  redisCpu[key] * 1e6 / n, commands[key] / n,
                  static_cast<unsigned long long>(r.failed),
                  static_cast<unsigned long long>(r.notFound));
    }
  }
  std::printf(
      "     CPU ms/1k: the daemon's CPU per 1,000 requests (pairs, for page+answer); Redis "
      "ms/1k: redis-server's; Redis cmd: commands redis-server ran per request (pair), the "
      "calls inside a script included\n");
  // A call that outlived state_store_timeout_ms (a stall of the machine, here) puts the store
  // down for a moment: answers then find nothing locally.
  std::ifstream log(gDir / "store-redis" / "webgated.log");
  int outages = 0;
  for (std::string line; std::getline(log, line);)
    outages += line.find("state store unreachable") != std::string::npos ? 1 : 0;
  std::printf("     the Redis daemon counted the store down %d times during the runs\n", outages);
  for (auto& store : stores)
    stopProcess(store.pid);
  stopProcess(redisPid);
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--smoke") {
      gOpt.smoke = true;
    } else if (a == "--seconds" && more) {
      gOpt.seconds = std::atof(argv[++i]);
    } else if (a == "--entries" && more) {
      gOpt.entries = std::atoi(argv[++i]);
    } else if (a == "--daemon" && more) {
      gOpt.daemon = argv[++i];
    } else if (a == "--source" && more) {
      gOpt.source = argv[++i];
    } else if (a == "--only" && more) {
      gOpt.only = argv[++i];
    } else if (a == "--concurrency" && more) {
      std::istringstream list(argv[++i]);
      for (std::string c; std::getline(list, c, ',');)
        gOpt.concurrencies.push_back(std::atoi(c.c_str()));
    } else if (a == "--servers" && more) {
      std::istringstream list(argv[++i]);
      for (std::string name; std::getline(list, name, ',');)
        gOpt.servers.push_back(name);
    } else {
      std::fprintf(stderr,
                   "usage: daemon_load_bench [--smoke] [--seconds S] [--entries N] "
                   "[--daemon PATH] [--source DIR] [--only table|scaling|idle|store|syscalls] "
                   "[--concurrency C,C...] [--servers NAME,NAME...]\n");
      return 2;
    }
  }
  if (!bench::inPrivateNetns()) {
    if (::geteuid() != 0) {
      std::puts("daemon_load_bench: skipped, needs root to make its own network namespace");
      return 0;
    }
    return bench::reexecInPrivateNetns(argc, argv);
  }
  if (gOpt.smoke) {
    gOpt.entries = 1000;
    gOpt.seconds = 0.3;
    gOpt.rounds = 1;
    gOpt.idleConnections = 500;
  }
  if (gOpt.daemon.empty()) {
    // The bench program sits in <build>/bench, the daemon in <build>/src/webgated.
    gOpt.daemon = (fs::canonical("/proc/self/exe").parent_path().parent_path() / "src" /
                   "webgated" / "webgated")
                      .string();
  }
  if (gOpt.source.empty()) {
    std::ifstream cache(fs::canonical("/proc/self/exe").parent_path().parent_path() /
                        "CMakeCache.txt");
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(cache, line);) {
      if (line.rfind(key, 0) == 0)
        gOpt.source = line.substr(key.size());
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows when piped to a file
  ::signal(SIGPIPE, SIG_IGN);
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 65536));
  ::setrlimit(RLIMIT_NOFILE, &files);

  char tmpl[] = "/tmp/webgated-load-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr)
    return 1;
  gDir = tmpl;
  Layout layout;
  const auto fillStart = Clock::now();
  if (!makeLayout(layout)) {
    std::fprintf(stderr, "daemon_load_bench: could not make the sets with ipset restore\n");
    return 1;
  }
  std::printf("sets filled in %.1f s: 10 hash:net sets of %d entries, the others 16; %s\n",
              std::chrono::duration<double>(Clock::now() - fillStart).count(), gOpt.entries,
              gOpt.daemon.c_str());
  const auto mix = addressMix(layout, layout.listsV4);

  if (gOpt.only.empty() || gOpt.only == "table")
    table(layout, mix);
  if (gOpt.only.empty() || gOpt.only == "idle")
    idle(mix);
  if (gOpt.only.empty() || gOpt.only == "scaling")
    scaling(layout, mix);
  if (gOpt.only.empty() || gOpt.only == "store")
    storePart(mix);
  if ((gOpt.only.empty() && !gOpt.smoke) || gOpt.only == "syscalls")
    syscalls(mix);
  fs::remove_all(gDir);
  return gBroken ? 1 : 0;
}
