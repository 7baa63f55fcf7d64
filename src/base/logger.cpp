#include "base/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/file.h"

namespace webgate::base {

namespace {

bool isBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8SequenceLength(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  char32_t min = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len)
    return 0;
  char32_t cp = c & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto cc = static_cast<unsigned char>(s[i]);
    if ((cc & 0xC0) != 0x80)
      return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  // Line and paragraph separators end lines for some readers, C1 controls drive terminals,
  // and bidirectional overrides make a viewer show text in another order than it is
  // written: all of them stay escaped, so a value can neither forge nor disguise a line.
  if (cp == 0x2028 || cp == 0x2029 || (cp >= 0x80 && cp <= 0x9F))
    return 0;
  if ((cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069))
    return 0;
  return len;
}

void appendHexEscape(std::string& out, unsigned char c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out.push_back(kDigits[c >> 4]);
  out.push_back(kDigits[c & 0xF]);
}

void appendQuoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      if (std::size_t len = utf8SequenceLength(text.substr(i)); len > 0) {
        out.append(text.substr(i, len));
        i += len;
        continue;
      }
      appendHexEscape(out, c);
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      appendHexEscape(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  out.push_back('"');
}

bool isBare(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return isBareChar(static_cast<unsigned char>(c));
  });
}

void appendQuotedIfNeeded(std::string& out, std::string_view text) {
  if (isBare(text)) {
    out += text;
  } else {
    appendQuoted(out, text);
  }
}

std::string rfc3339(std::chrono::system_clock::time_point tp) {
  const std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  const long offset = tm.tm_gmtoff;
  if (offset == 0)
    return out + "Z";
  const long abs = offset < 0 ? -offset : offset;
  return out + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', abs / 3600, (abs % 3600) / 60);
}

// The time text of a line, made once per second and thread: localtime_r takes a
// process-wide lock, and the lines of a busy second share their text.
const std::string& timeText(std::chrono::system_clock::time_point tp) {
  thread_local std::optional<std::time_t> second;
  thread_local std::string text;
  const std::time_t t = std::chrono::system_clock::to_time_t(tp);
  if (t != second) {
    text.clear();
    appendQuotedIfNeeded(text, rfc3339(tp));
    second = t;
  }
  return text;
}

void appendFieldText(std::string& out, const FieldValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    appendQuotedIfNeeded(out, *text);
  } else {
    appendQuotedIfNeeded(out, fieldText(value));
  }
}

// The line of an entry appended to `out`.
void appendEntry(std::string& out, const Entry& entry) {
  out += "time=";
  out += timeText(entry.time);
  out += " level=";
  out += levelName(entry.level);
  out += " msg=";
  appendQuotedIfNeeded(out, entry.message);
  // Fields in name order, the order they were given among equal names. A line has a few:
  // each goes in after those whose names are not greater, in a list the thread keeps.
  thread_local std::vector<const Field*> sorted;
  sorted.clear();
  for (const Field& field : entry.fields) {
    const auto after = std::upper_bound(
        sorted.begin(), sorted.end(), field.key,
        [](const std::string& key, const Field* other) { return key < other->key; });
    sorted.insert(after, &field);
  }
  for (const Field* f : sorted) {
    out += ' ';
    appendQuotedIfNeeded(out, f->key);
    out += '=';
    appendFieldText(out, f->value);
  }
  out += '\n';
}

}  // namespace

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
    case Level::Error:
      return "error";
    case Level::Warning:
      return "warning";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  return "unknown";
}

std::string fieldText(const FieldValue& value) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return fmt::format("{}", v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const Error& e) const { return e.text(); }
  };
  return std::visit(Visitor{}, value);
}

std::string quoteIfNeeded(std::string_view text) {
  std::string out;
  appendQuotedIfNeeded(out, text);
  return out;
}

std::string formatEntry(const Entry& entry) {
  std::string line;
  appendEntry(line, entry);
  return line;
}

// The largest line buffer a thread keeps between lines.
constexpr std::size_t kKeptLineCapacity = 64 * 1024;

struct Logger::State {
  std::atomic<int> level{static_cast<int>(Level::Info)};
  std::mutex mutex;  // guards the output and the hook list
  Fd file;
  int fd = STDERR_FILENO;
  std::vector<std::shared_ptr<Hook>> hooks;
  std::atomic<bool> hasHooks{false};  // lets a line skip the mutex when there is none
};

Logger::Logger() : state_(std::make_unique<State>()) {}

Logger& Logger::instance() {
  static Logger logger;
  return logger;
}

void Logger::setLevel(Level level) {
  state_->level = static_cast<int>(level);
}
Level Logger::level() const {
  return static_cast<Level>(state_->level.load());
}

Status Logger::openFile(const std::string& path) {
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!file)
    return fail(Error::fromErrno(errno).wrap("open " + path));
  std::lock_guard lock(state_->mutex);
  state_->fd = file.get();
  state_->file = std::move(file);
  return {};
}

void Logger::setOutputFd(int fd) {
  std::lock_guard lock(state_->mutex);
  state_->fd = fd;
  state_->file = Fd();
}

void Logger::addHook(std::shared_ptr<Hook> hook) {
  std::lock_guard lock(state_->mutex);
  state_->hooks.push_back(std::move(hook));
  state_->hasHooks = true;
}

void Logger::clearHooks() {
  std::lock_guard lock(state_->mutex);
  state_->hooks.clear();
  state_->hasHooks = false;
}

void Logger::log(Level level, std::string message, Fields fields) {
  if (!enabled(level) && level > Level::Fatal)
    return;
  Entry entry{std::chrono::system_clock::now(), level, std::move(message), std::move(fields)};
  if (state_->hasHooks) {
    std::vector<std::shared_ptr<Hook>> hooks;
    {
      std::lock_guard lock(state_->mutex);
      hooks = state_->hooks;
    }
    for (const auto& hook : hooks) {
      if (hook->admits(level))
        hook->fire(entry);
    }
  }
  // Each thread formats into a buffer of its own, kept from line to line.
  thread_local std::string line;
  line.clear();
  appendEntry(line, entry);
  {
    std::lock_guard lock(state_->mutex);
    writeAll(state_->fd, line);
  }
  if (line.capacity() > kKeptLineCapacity)  // a dump of a large body: not kept for good
    std::string().swap(line);
  if (level == Level::Fatal)
    std::exit(1);
  if (level == Level::Panic)
    std::abort();
}

void logFatal(std::string m, Fields f) {
  Logger::instance().log(Level::Fatal, std::move(m), std::move(f));
  std::exit(1);
}

void plainLog(std::string_view line) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out = prefix;
  out += line;
  if (out.back() != '\n')
    out += '\n';
  writeAll(STDERR_FILENO, out);
}

}  // namespace webgate::base
