// Cost of a proxy list lookup (parse, shared lock, one trie walk, the label copies) on a
// list of realistic size, and of loading such a list. Figures are printed, never asserted.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "proxylist/proxy_list.h"

namespace {

namespace fs = std::filesystem;

constexpr int kV4Networks = 100000;
constexpr int kV6Networks = 50000;

struct BenchFile {
  std::string path;
  std::string v4Hit;  // an address inside the first IPv4 network
  std::string v6Hit;  // an address inside the first IPv6 network
};

// A directory of the benchmark's own, removed at exit.
class TempDir {
 public:
  TempDir() : path_((fs::temp_directory_path() / "proxylist-bench-XXXXXX").string()) {
    if (::mkdtemp(path_.data()) == nullptr)
      std::abort();
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A custom file of random IPv4 networks (/16 to /32) and IPv6 networks (/29 to /64).
const BenchFile& benchFile() {
  static const TempDir dir;
  static const BenchFile file = [] {
    BenchFile made{dir.path() + "/custom.conf", "", ""};
    std::mt19937 rng(1);
    const auto group = [&rng] { return static_cast<unsigned>(rng() & 0xffff); };
    std::string content;
    char line[64];
    for (int i = 0; i < kV4Networks; ++i) {
      const unsigned a = rng();
      std::snprintf(line, sizeof line, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255,
                    a & 255);
      if (i == 0)
        made.v4Hit = line;
      content += line;
      content += "/" + std::to_string(16 + rng() % 17) + "\n";
    }
    for (int i = 0; i < kV6Networks; ++i) {
      const unsigned g1 = group(), g2 = group(), g3 = group();
      std::snprintf(line, sizeof line, "2001:%x:%x:%x::", g1, g2, g3);
      if (i == 0)
        made.v6Hit = std::string(line) + "1";
      content += line;
      content += "/" + std::to_string(29 + rng() % 36) + "\n";
    }
    std::ofstream(made.path) << content;
    return made;
  }();
  return file;
}

const webgate::proxylist::ProxyList& loadedList() {
  static const auto list = [] {
    auto made = std::make_unique<webgate::proxylist::ProxyList>();
    // Twice, so that every network carries two labels, as after one list reload.
    (void)made->AddCustom(benchFile().path);
    (void)made->AddCustom(benchFile().path);
    return made;
  }();
  return *list;
}

void lookup(benchmark::State& state, const std::string& address) {
  const auto& list = loadedList();
  std::size_t labels = 0;
  for (auto _ : state) {
    auto found = list.FindLabels(address);
    benchmark::DoNotOptimize(found);
    labels = found ? found->size() : 0;
  }
  state.counters["labels"] = static_cast<double>(labels);
}

void BM_FindLabelsV4Hit(benchmark::State& state) {
  lookup(state, benchFile().v4Hit);
}
void BM_FindLabelsV6Hit(benchmark::State& state) {
  lookup(state, benchFile().v6Hit);
}
void BM_FindLabelsV4Miss(benchmark::State& state) {
  lookup(state, "203.0.113.77");
}
void BM_FindLabelsV6Miss(benchmark::State& state) {
  lookup(state, "2a00:1450:4001:80b::200e");
}

// Random IPv4 addresses: most fall in no stored network, some in one or more.
void BM_FindLabelsV4Random(benchmark::State& state) {
  const auto& list = loadedList();
  std::mt19937 rng(2);
  std::vector<std::string> addresses;
  char text[20];
  for (int i = 0; i < 4096; ++i) {
    const unsigned a = rng();
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255,
                  a & 255);
    addresses.emplace_back(text);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto found = list.FindLabels(addresses[i++ % addresses.size()]);
    benchmark::DoNotOptimize(found);
  }
}

void BM_LoadCustomFile(benchmark::State& state) {
  const std::string& path = benchFile().path;
  for (auto _ : state) {
    webgate::proxylist::ProxyList list;
    (void)list.AddCustom(path);
    benchmark::DoNotOptimize(list);
  }
  state.counters["networks"] = kV4Networks + kV6Networks;
}

}  // namespace

BENCHMARK(BM_FindLabelsV4Hit);
BENCHMARK(BM_FindLabelsV6Hit);
BENCHMARK(BM_FindLabelsV4Miss);
BENCHMARK(BM_FindLabelsV6Miss);
BENCHMARK(BM_FindLabelsV4Random);
BENCHMARK(BM_FindLabelsV4Random)->Threads(2);
BENCHMARK(BM_LoadCustomFile)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
