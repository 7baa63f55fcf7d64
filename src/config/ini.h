// A small INI reader with the rules the configuration file has always been read by: keys
// before any [section] belong to the default section (so does an explicit [DEFAULT]); lines
// starting with ";" or "#" are comments, and an unquoted value ends at its first ";" or "#";
// "key = value" and "key: value" both work; blanks around keys and values and one pair of
// surrounding quotes are removed; a repeated key keeps its first place and its last value.
// Names are matched exactly as written.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace webgate::config {

class IniSection {
 public:
  // The value of a key, or null when the section has no such key.
  const std::string* value(std::string_view key) const;
  // The keys and values in file order.
  const std::vector<std::pair<std::string, std::string>>& keys() const { return keys_; }

  void set(std::string key, std::string value);

 private:
  std::vector<std::pair<std::string, std::string>> keys_;
};

class IniFile {
 public:
  // Fails with "line N: <what>" for a line that is neither a comment, a section header nor
  // a key: "unclosed section: [x", "empty section name", "key-value delimiter not found: x",
  // "empty key name".
  static base::Result<IniFile> parse(std::string_view text);
  // Reads the whole file and parses it; fails with "open <path>: <errno text>" or
  // "read <path>: <errno text>" when it cannot be read.
  static base::Result<IniFile> load(const std::string& path);

  // The section of that name; "" or "DEFAULT" is the default section. Null when the file
  // has no such section (the default section always exists).
  const IniSection* section(std::string_view name) const;

 private:
  IniSection& sectionFor(std::string_view name);

  // A deque, so that a section being filled stays put while others are added.
  std::deque<std::pair<std::string, IniSection>> sections_;
};

// Splits a list value at commas into items with their surrounding blanks removed. A
// backslash keeps a following comma or backslash inside the item and is kept before any
// other character. An empty value gives no item; a trailing empty item is dropped.
std::vector<std::string> splitList(std::string_view value);

}  // namespace webgate::config
