#include "config/ini.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/file.h"
#include "base/strings.h"

namespace webgate::config {

namespace {

constexpr std::string_view kDefaultSection = "DEFAULT";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isBlank(s.front()))
    s.remove_prefix(1);
  return s;
}

// True when `s` is one quoted text: the same quote first and last and nowhere between.
bool hasSurroundingQuote(std::string_view s, char quote) {
  return s.size() >= 2 && s.front() == quote && s.back() == quote &&
         s.substr(1, s.size() - 2).find(quote) == std::string_view::npos;
}

// A value as written after the delimiter. A quoted value keeps its ";" and "#"; an unquoted
// one ends at the first of them.
std::string readValue(std::string_view raw) {
  std::string_view line = base::trimSpace(raw);
  if (line.empty())
    return {};
  const char first = line.front();
  if (first == '"' || first == '\'') {
    if (auto close = line.find(first, 1); close != std::string_view::npos) {
      const std::string_view after = trimLeft(line.substr(close + 1));
      if (after.empty() || after.front() == '#' || after.front() == ';') {
        return std::string(line.substr(1, close - 1));
      }
    }
  }
  if (auto comment = line.find_first_of("#;"); comment != std::string_view::npos) {
    line = base::trimSpace(line.substr(0, comment));
  }
  if (hasSurroundingQuote(line, '"') || hasSurroundingQuote(line, '\'')) {
    line = line.substr(1, line.size() - 2);
  }
  return std::string(line);
}

base::Error lineError(std::size_t number, std::string_view what) {
  return base::Error(fmt::format("line {}: {}", number, what));
}

}  // namespace

const std::string* IniSection::value(std::string_view key) const {
  for (const auto& [name, value] : keys_) {
    if (name == key)
      return &value;
  }
  return nullptr;
}

void IniSection::set(std::string key, std::string value) {
  for (auto& [name, old] : keys_) {
    if (name == key) {
      old = std::move(value);
      return;
    }
  }
  keys_.emplace_back(std::move(key), std::move(value));
}

IniSection& IniFile::sectionFor(std::string_view name) {
  if (name.empty())
    name = kDefaultSection;
  for (auto& [sectionName, section] : sections_) {
    if (sectionName == name)
      return section;
  }
  return sections_.emplace_back(std::string(name), IniSection{}).second;
}

const IniSection* IniFile::section(std::string_view name) const {
  if (name.empty())
    name = kDefaultSection;
  for (const auto& [sectionName, section] : sections_) {
    if (sectionName == name)
      return &section;
  }
  return nullptr;
}

base::Result<IniFile> IniFile::parse(std::string_view text) {
  if (text.starts_with(kBom))
    text.remove_prefix(kBom.size());
  IniFile file;
  IniSection* current = &file.sectionFor(kDefaultSection);
  std::size_t number = 0;
  for (std::string_view raw : base::split(text, '\n')) {
    ++number;
    const std::string_view line = trimLeft(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';')
      continue;
    if (line.front() == '[') {
      const auto close = line.rfind(']');
      if (close == std::string_view::npos) {
        return std::unexpected(
            lineError(number, "unclosed section: " + std::string(base::trimSpace(line))));
      }
      // The name stands exactly as written between the brackets; text after the closing
      // bracket is a comment.
      const std::string_view name = line.substr(1, close - 1);
      if (name.empty())
        return std::unexpected(lineError(number, "empty section name"));
      current = &file.sectionFor(name);
      continue;
    }
    const auto delimiter = line.find_first_of("=:");
    if (delimiter == std::string_view::npos) {
      return std::unexpected(lineError(
          number, "key-value delimiter not found: " + std::string(base::trimSpace(line))));
    }
    const std::string_view key = base::trimSpace(line.substr(0, delimiter));
    if (key.empty())
      return std::unexpected(lineError(number, "empty key name"));
    current->set(std::string(key), readValue(line.substr(delimiter + 1)));
  }
  return file;
}

base::Result<IniFile> IniFile::load(const std::string& path) {
  auto text = base::readWholeFile(path);
  if (!text)
    return std::unexpected(text.error());
  return parse(*text);
}

std::vector<std::string> splitList(std::string_view value) {
  std::vector<std::string> items;
  if (value.empty())
    return items;
  std::string item;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\') {
      if (++i >= value.size())
        break;  // a lone trailing backslash is dropped
      if (value[i] != '\\' && value[i] != ',')
        item.push_back('\\');
      item.push_back(value[i]);
    } else if (c == ',') {
      items.emplace_back(base::trimSpace(item));
      item.clear();
    } else {
      item.push_back(c);
    }
  }
  if (!item.empty())
    items.emplace_back(base::trimSpace(item));
  return items;
}

}  // namespace webgate::config
