// Test support: what the logger logs while a capture lives, both as the lines it writes and as
// the entries themselves (level, message, fields), so that a test can read what the code
// under test logged. Captures nest: when an inner one ends, the lines go to the outer one
// again. A capture leaves other hooks of the logger alone.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"

namespace webgate::testing_support {

class LogCapture {
 public:
  // With a level, the logger logs down to it while the capture lives (Debug shows the debug
  // lines) and goes back to its previous level after.
  explicit LogCapture(std::optional<base::Level> level = std::nullopt)
      : fd_(::memfd_create("log", MFD_CLOEXEC)), outer_(innermost()) {
    base::Logger& logger = base::Logger::instance();
    if (level) {
      previousLevel_ = logger.level();
      logger.setLevel(*level);
    }
    logger.setOutputFd(fd_);
    logger.addHook(recorder_);
    innermost() = this;
  }
  ~LogCapture() {
    // The logger has no way to remove one hook; a finished recorder admits nothing.
    recorder_->finish();
    base::Logger& logger = base::Logger::instance();
    logger.setOutputFd(outer_ != nullptr ? outer_->fd_ : STDERR_FILENO);
    if (previousLevel_)
      logger.setLevel(*previousLevel_);
    innermost() = outer_;
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line written, as the logger formats it.
  std::string text() const {
    std::string out(static_cast<std::size_t>(::lseek(fd_, 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(fd_, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }

  // The entries at `upTo` or more severe, oldest first.
  std::vector<base::Entry> entries(base::Level upTo = base::Level::Trace) const {
    std::vector<base::Entry> out;
    for (base::Entry& entry : recorder_->entries()) {
      if (entry.level <= upTo)
        out.push_back(std::move(entry));
    }
    return out;
  }

  // The messages of the entries at exactly `level`, oldest first.
  std::vector<std::string> messages(base::Level level) const {
    std::vector<std::string> out;
    for (const base::Entry& entry : recorder_->entries()) {
      if (entry.level == level)
        out.push_back(entry.message);
    }
    return out;
  }

  // The first entry whose message starts with `prefix`.
  std::optional<base::Entry> find(std::string_view prefix) const {
    for (base::Entry& entry : recorder_->entries()) {
      if (entry.message.starts_with(prefix))
        return std::move(entry);
    }
    return std::nullopt;
  }

  // The message of the last entry at `upTo` or more severe; empty when there is none.
  std::string lastMessage(base::Level upTo = base::Level::Trace) const {
    const auto all = entries(upTo);
    return all.empty() ? std::string() : all.back().message;
  }

  // The text of field `key` of `entry` as a line shows it before quoting, or "<missing>".
  static std::string field(const base::Entry& entry, std::string_view key) {
    for (const auto& f : entry.fields) {
      if (f.key == key)
        return base::fieldText(f.value);
    }
    return "<missing>";
  }

 private:
  class Recorder : public base::Hook {
   public:
    bool admits(base::Level) const override {
      const std::lock_guard lock(mutex_);
      return !finished_;
    }
    void fire(const base::Entry& entry) override {
      const std::lock_guard lock(mutex_);
      if (!finished_)
        entries_.push_back(entry);
    }
    void finish() {
      const std::lock_guard lock(mutex_);
      finished_ = true;
    }
    std::vector<base::Entry> entries() const {
      const std::lock_guard lock(mutex_);
      return entries_;
    }

   private:
    mutable std::mutex mutex_;  // guards finished_ and entries_
    bool finished_ = false;
    std::vector<base::Entry> entries_;
  };

  // Captures are made and ended on the test's own thread, one inside another.
  static LogCapture*& innermost() {
    static LogCapture* capture = nullptr;
    return capture;
  }

  int fd_;
  LogCapture* outer_;
  std::optional<base::Level> previousLevel_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

}  // namespace webgate::testing_support
