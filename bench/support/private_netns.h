// Benchmarks that need sets of their own run as root inside a network namespace made for
// the run, never in the host's: the first start re-executes the program under
// "unshare --net", and the second start finds the mark that the first left in the
// environment.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace webgate::bench {

inline constexpr const char* kPrivateNetnsMark = "WEBGATE_BENCH_NETNS";

inline bool inPrivateNetns() {
  return std::getenv(kPrivateNetnsMark) != nullptr;
}

// Runs this program again, with the same arguments, inside a network namespace of its own.
// Returns only on failure, with 1.
inline int reexecInPrivateNetns(int argc, char** argv) {
  char self[4096];
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) {
    std::perror("readlink /proc/self/exe");
    return 1;
  }
  self[len] = '\0';
  ::setenv(kPrivateNetnsMark, "1", 1);
  std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("--net"),
                             const_cast<char*>("--"), self};
  for (int i = 1; i < argc; ++i)
    args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execvp("unshare", args.data());
  std::perror("unshare");
  return 1;
}

}  // namespace webgate::bench
