// Shared by the firewall kernel tests: every test runs in a network namespace of its own,
// made inside the one the test run made for the binary, so each sets up exactly the sets,
// tables and rules it needs and leaves nothing behind (the namespace dies with the test).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace webgate::firewall::testing_netns {

class FreshNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_, 0) << std::strerror(errno);
    // Never run a command outside a namespace of our own: a failed unshare ends the test.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare: " << std::strerror(errno);
  }
  void TearDown() override {
    if (home_ < 0)
      return;
    EXPECT_EQ(::setns(home_, CLONE_NEWNET), 0) << std::strerror(errno);
    ::close(home_);
  }

 private:
  int home_ = -1;
};

// Runs a shell command in the current namespace; its output is shown when it fails.
inline ::testing::AssertionResult run(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr)
    return ::testing::AssertionFailure() << "popen: " << std::strerror(errno);
  std::string output;
  std::array<char, 512> chunk;
  while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr)
    output += chunk.data();
  const int status = ::pclose(pipe);
  if (status != 0) {
    return ::testing::AssertionFailure() << command << " exited with " << status << ":\n" << output;
  }
  return ::testing::AssertionSuccess();
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace webgate::firewall::testing_netns
