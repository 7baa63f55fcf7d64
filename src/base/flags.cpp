#include "base/flags.h"

#include <unistd.h>

#include <limits>

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"

namespace webgate::base {

namespace {

char lower(char c) {
  return static_cast<char>(c | 0x20);
}

// Underscores may only stand between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  if (!s.empty() && (s[0] == '-' || s[0] == '+'))
    s.remove_prefix(1);
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0')
        return false;
      saw = '_';
      continue;
    }
    if (saw == '_')
      return false;
    saw = '!';
  }
  return saw != '_';
}

Error syntaxError() {
  return Error("invalid syntax");
}
Error rangeError() {
  return Error("value out of range");
}

// The magnitude of an unsigned number in Go's base-0 syntax, or the error.
Result<std::uint64_t> parseMagnitude(std::string_view s, int bitSize) {
  if (s.empty())
    return std::unexpected(syntaxError());
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  const std::uint64_t maxValue =
      bitSize >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bitSize) - 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (const char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return std::unexpected(syntaxError());
    }
    if (d >= base)
      return std::unexpected(syntaxError());
    // Like strconv, an overflow is reported at once, before the rest is looked at.
    if (n > (maxValue - d) / base)
      return std::unexpected(rangeError());
    n = n * base + d;
  }
  if (underscores && !underscoreOK(whole))
    return std::unexpected(syntaxError());
  return n;
}

// The flag package reports its own number errors without strconv's prefix.
std::string numberErrorText(const Error& e) {
  return e.text() == "invalid syntax" ? "parse error" : e.text();
}

}  // namespace

Result<std::uint64_t> parseUint(std::string_view text, int bitSize) {
  return parseMagnitude(text, bitSize);
}

Result<std::int64_t> parseInt(std::string_view text, int bitSize) {
  if (text.empty())
    return std::unexpected(syntaxError());
  const bool negative = text[0] == '-';
  if (text[0] == '-' || text[0] == '+')
    text.remove_prefix(1);
  auto magnitude = parseMagnitude(text, 64);
  if (!magnitude)
    return std::unexpected(magnitude.error());
  const std::uint64_t cutoff = std::uint64_t{1} << (bitSize - 1);
  if (!negative && *magnitude >= cutoff)
    return std::unexpected(rangeError());
  if (negative && *magnitude > cutoff)
    return std::unexpected(rangeError());
  return negative ? static_cast<std::int64_t>(~*magnitude + 1)
                  : static_cast<std::int64_t>(*magnitude);
}

Result<bool> parseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t)
      return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f)
      return false;
  }
  return std::unexpected(syntaxError());
}

struct FlagSet::Flag {
  std::string usage;
  std::string defaultText;
  std::string zeroText;  // the default of the type; a default equal to it is not shown
  std::string typeWord;  // shown after the name in the summary; empty for booleans
  bool isBool = false;
  bool quoteDefault = false;
  std::function<Status(std::string_view)> set;

  std::string stringValue;
  bool boolValue = false;
};

int flagExitStatus(const Error& parseError) {
  return parseError.text() == kErrHelp ? 0 : 2;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

FlagSet::~FlagSet() = default;

FlagSet::Flag& FlagSet::define(const std::string& name, std::unique_ptr<Flag> flag) {
  auto [it, added] = flags_.emplace(name, nullptr);
  if (!added) {
    // Two options of one name are a mistake in the program, never in its input. The first
    // definition stays; the second is kept aside so that its pointer stays valid, and parse
    // fails with the message, leaving the program to end.
    if (redefined_.empty())
      redefined_ = fmt::format("{} flag redefined: {}", name_, name);
    spare_.push_back(std::move(flag));
    return *spare_.back();
  }
  it->second = std::move(flag);
  return *it->second;
}

std::string* FlagSet::addString(const std::string& name, std::string defaultValue,
                                std::string usage) {
  auto flag = std::make_unique<Flag>();
  flag->usage = std::move(usage);
  flag->defaultText = defaultValue;
  flag->typeWord = "string";
  flag->quoteDefault = true;
  flag->stringValue = std::move(defaultValue);
  Flag& f = define(name, std::move(flag));
  f.set = [&f](std::string_view v) -> Status {
    f.stringValue = std::string(v);
    return {};
  };
  return &f.stringValue;
}

bool* FlagSet::addBool(const std::string& name, bool defaultValue, std::string usage) {
  auto flag = std::make_unique<Flag>();
  flag->usage = std::move(usage);
  flag->defaultText = defaultValue ? "true" : "false";
  flag->zeroText = "false";
  flag->isBool = true;
  flag->boolValue = defaultValue;
  Flag& f = define(name, std::move(flag));
  f.set = [&f](std::string_view v) -> Status {
    auto b = parseBool(v);
    if (!b)
      return std::unexpected(b.error());
    f.boolValue = *b;
    return {};
  };
  return &f.boolValue;
}

void FlagSet::write(std::string_view text) const {
  if (output_) {
    output_(text);
  } else {
    writeAll(STDERR_FILENO, text);
  }
}

void FlagSet::usage() const {
  if (usage_) {
    usage_();
    return;
  }
  write(name_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", name_));
  printDefaults();
}

std::string FlagSet::defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    // A back-quoted word in the usage names the value; the quotes are dropped.
    std::string usageText = flag->usage;
    std::string word = flag->typeWord;
    if (auto open = usageText.find('`'); open != std::string::npos) {
      if (auto close = usageText.find('`', open + 1); close != std::string::npos) {
        word = usageText.substr(open + 1, close - open - 1);
        usageText.erase(close, 1);
        usageText.erase(open, 1);
      }
    }
    if (!word.empty())
      line += " " + word;
    // A one-letter option without a value word keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usageText) {
      line += c;
      if (c == '\n')
        line += "    \t";
    }
    if (flag->defaultText != flag->zeroText) {
      line += flag->quoteDefault ? fmt::format(" (default {})", quoted(flag->defaultText))
                                 : fmt::format(" (default {})", flag->defaultText);
    }
    out += line + "\n";
  }
  return out;
}

Status FlagSet::failf(std::string message) {
  write(message + "\n");
  usage();
  return fail(std::move(message));
}

// Parses the option at the front of `rest`; sets `done` when options have ended.
Status FlagSet::parseOne(std::span<const std::string>& rest, bool& done) {
  const std::string& s = rest.front();
  if (s.size() < 2 || s[0] != '-') {
    done = true;
    return {};
  }
  std::size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the options and is dropped
      rest = rest.subspan(1);
      done = true;
      return {};
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=')
    return failf("bad flag syntax: " + s);
  rest = rest.subspan(1);

  bool hasValue = false;
  std::string value;
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      usage();
      return fail(std::string(kErrHelp));
    }
    return failf("flag provided but not defined: -" + name);
  }
  Flag& flag = *it->second;
  if (flag.isBool) {
    if (auto set = flag.set(hasValue ? value : "true"); !set) {
      return failf(fmt::format("invalid boolean value {} for -{}: {}", quoted(value), name,
                               numberErrorText(set.error())));
    }
  } else {
    if (!hasValue && !rest.empty()) {
      value = rest.front();
      rest = rest.subspan(1);
      hasValue = true;
    }
    if (!hasValue)
      return failf("flag needs an argument: -" + name);
    if (auto set = flag.set(value); !set) {
      return failf(fmt::format("invalid value {} for flag -{}: {}", quoted(value), name,
                               numberErrorText(set.error())));
    }
  }
  return {};
}

Status FlagSet::parse(std::span<const std::string> arguments) {
  if (!redefined_.empty()) {
    write(redefined_ + "\n");
    return fail(redefined_);
  }
  std::span<const std::string> rest = arguments;
  Status status;
  bool done = false;
  while (!rest.empty() && !done) {
    status = parseOne(rest, done);
    if (!status)
      break;
  }
  args_.assign(rest.begin(), rest.end());
  return status;
}

Status FlagSet::parse(int argc, const char* const* argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i)
    arguments.emplace_back(argv[i]);
  return parse(arguments);
}

}  // namespace webgate::base
