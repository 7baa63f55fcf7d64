// Command-line options in the manner of Go's flag package: "-x value", "-x=value", "--x",
// booleans as "-d" or "-d=false"; parsing stops at the first argument that is not an option
// or after "--"; "-h" and "-help" print the usage. The option summary lists each option with
// its type word, usage text and non-zero default, so operators of the Go tools see the same.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace webgate::base {

// The error of a parse that stopped at "-h" or "-help".
inline constexpr std::string_view kErrHelp = "flag: help requested";
// The exit status Go's tools give after a failed parse: 0 when it stopped at "-h" or
// "-help" (kErrHelp), 2 for any other error.
int flagExitStatus(const Error& parseError);

// Go's strconv.ParseInt/ParseUint with base 0: an optional sign (signed only), then decimal,
// 0x hexadecimal, 0o or leading-0 octal, or 0b binary, underscores allowed between digits.
// Fails with "invalid syntax" or "value out of range" for the given bit size.
Result<std::int64_t> parseInt(std::string_view text, int bitSize = 64);
Result<std::uint64_t> parseUint(std::string_view text, int bitSize = 64);
// Go's strconv.ParseBool: 1 t T TRUE true True, 0 f F FALSE false False; else "invalid syntax".
Result<bool> parseBool(std::string_view text);

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each returns where the value is kept; the pointer stays valid as long as the set. A
  // name given twice is a programming error: parse then fails with "<set> flag redefined:
  // <name>" and reads no argument.
  std::string* addString(const std::string& name, std::string defaultValue, std::string usage);
  bool* addBool(const std::string& name, bool defaultValue, std::string usage);

  // Parses the arguments that follow the program name. On an unknown option, a missing or
  // malformed value, or bad syntax the error line and the usage go to the output; "-h"
  // prints the usage alone. The error (kErrHelp for "-h") is returned; the program
  // decides how to end, usually with flagExitStatus.
  Status parse(std::span<const std::string> arguments);
  Status parse(int argc, const char* const* argv);  // argv[0] is the program name

  // The arguments left after the options.
  const std::vector<std::string>& args() const { return args_; }
  std::size_t nArg() const { return args_.size(); }
  // The i-th remaining argument, or "" when there is none.
  std::string arg(std::size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

  // Where messages go: standard error unless set.
  void setOutput(std::function<void(std::string_view)> output) { output_ = std::move(output); }
  // Replaces the usage message ("Usage of <name>:" and the summary).
  void setUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  void usage() const;
  // The option summary, one entry per option in name order.
  std::string defaults() const;
  void printDefaults() const { write(defaults()); }
  void write(std::string_view text) const;

 private:
  struct Flag;
  Flag& define(const std::string& name, std::unique_ptr<Flag> flag);
  Status failf(std::string message);
  Status parseOne(std::span<const std::string>& rest, bool& done);

  std::string name_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
  std::vector<std::unique_ptr<Flag>> spare_;  // second definitions of a name
  std::string redefined_;                     // the first redefinition's message
  std::vector<std::string> args_;
  std::function<void(std::string_view)> output_;
  std::function<void()> usage_;
};

}  // namespace webgate::base
