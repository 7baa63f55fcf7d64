// The process's structured logger. An entry is a message at a level with named fields;
// hooks see every admitted entry before it is written, then it is written as one
// key=value line: time (RFC 3339), level, msg, then the fields in name order. Text from
// outside (user agents, URLs, headers, bodies) is quoted and escaped, so no value can
// forge a second line or break the layout.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace webgate::base {

enum class Level : int {
  Panic = 0,
  Fatal = 1,
  Error = 2,
  Warning = 3,
  Info = 4,
  Debug = 5,
  Trace = 6
};

std::string_view levelName(Level level);

using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Error>;

struct Field {
  std::string key;
  FieldValue value;

  Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, Error v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, bool v) : key(std::move(k)), value(v) {}
  Field(std::string k, double v) : key(std::move(k)), value(v) {}
  template <typename I>
  requires std::is_integral_v<I> &&(!std::is_same_v<I, bool>)Field(std::string k, I v)
      : key(std::move(k)) {
    if constexpr (std::is_signed_v<I>) {
      value = static_cast<std::int64_t>(v);
    } else {
      value = static_cast<std::uint64_t>(v);
    }
  }
};

using Fields = std::vector<Field>;

struct Entry {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string message;
  Fields fields;
};

// A hook sees each entry of the levels it admits, on the logging thread, before the line
// is written. It must not log itself.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual bool admits(Level level) const = 0;
  virtual void fire(const Entry& entry) = 0;
};

// The text form of a field value as it stands in a line, before quoting.
std::string fieldText(const FieldValue& value);
// Quotes and escapes `text` when it holds anything but letters, digits and -._/@^+.
std::string quoteIfNeeded(std::string_view text);
// The whole line of an entry, newline included.
std::string formatEntry(const Entry& entry);

class Logger {
 public:
  static Logger& instance();

  void setLevel(Level level);
  Level level() const;
  bool enabled(Level level) const {
    return static_cast<int>(level) <= static_cast<int>(this->level());
  }

  // Sends all further lines to `path`, created with mode 0644 and opened for appending.
  Status openFile(const std::string& path);
  // Sends all further lines to the descriptor (not owned); standard error by default.
  void setOutputFd(int fd);
  void addHook(std::shared_ptr<Hook> hook);
  void clearHooks();

  // Fatal ends the process with status 1 after writing; Panic aborts it.
  void log(Level level, std::string message, Fields fields = {});

 private:
  Logger();
  struct State;
  std::unique_ptr<State> state_;
};

inline void logTrace(std::string m, Fields f = {}) {
  Logger::instance().log(Level::Trace, std::move(m), std::move(f));
}
inline void logDebug(std::string m, Fields f = {}) {
  Logger::instance().log(Level::Debug, std::move(m), std::move(f));
}
inline void logInfo(std::string m, Fields f = {}) {
  Logger::instance().log(Level::Info, std::move(m), std::move(f));
}
inline void logWarning(std::string m, Fields f = {}) {
  Logger::instance().log(Level::Warning, std::move(m), std::move(f));
}
inline void logError(std::string m, Fields f = {}) {
  Logger::instance().log(Level::Error, std::move(m), std::move(f));
}
[[noreturn]] void logFatal(std::string m, Fields f = {});

// The plain process log for low-level diagnostics (undecodable netlink attributes): one
// line on standard error prefixed with the local date and time, "2006/01/02 15:04:05 ".
void plainLog(std::string_view line);

}  // namespace webgate::base
