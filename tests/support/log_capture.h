// Test support: sends the logger's lines to memory while alive, so a test can read what
// the code under test logged.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "base/logger.h"

namespace webgate::testing_support {

class LogCapture {
 public:
  LogCapture() : fd_(::memfd_create("log", MFD_CLOEXEC)) {
    base::Logger::instance().setOutputFd(fd_);
  }
  ~LogCapture() {
    base::Logger::instance().setOutputFd(STDERR_FILENO);
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    std::string out(static_cast<std::size_t>(::lseek(fd_, 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(fd_, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }

 private:
  int fd_;
};

}  // namespace webgate::testing_support
