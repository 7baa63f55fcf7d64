#include "daemon/list_files.h"


#include <cerrno>

#include "base/file.h"
#include "base/strings.h"

namespace webgate::daemon {

namespace {

// A line and its end must fit the reader's buffer, as for any line-oriented reader of ours.
constexpr std::size_t kMaxLineWithEnd = 65536;

bool isBlank(std::string_view line) {
  return base::trimSpace(line).empty();
}

}  // namespace

base::Result<StringSet> loadListFromFile(const std::string& path, bool missingIsEmpty,
                                         bool firstWordOnly) {
  auto content = base::readWholeFile(path);
  if (!content) {
    if (missingIsEmpty && content.error().isErrno(ENOENT))
      return StringSet{};
    return base::fail(content.error());
  }
  StringSet entries;
  std::string_view rest = *content;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    const std::size_t withEnd = end == std::string_view::npos ? line.size() : end + 1;
    if (withEnd > kMaxLineWithEnd)
      return base::fail("bufio.Scanner: token too long");
    rest.remove_prefix(withEnd);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    if (isBlank(line) || line.front() == '#')
      continue;
    if (firstWordOnly)
      line = line.substr(0, line.find(' '));
    entries.emplace(line);
  }
  return entries;
}

}  // namespace webgate::daemon
