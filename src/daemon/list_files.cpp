#include "daemon/list_files.h"

#include <cerrno>

#include "base/file.h"

namespace webgate::daemon {

base::Result<StringSet> loadListFromFile(const std::string& path, bool missingIsEmpty,
                                         bool firstWordOnly) {
  auto content = base::readWholeFile(path);
  if (!content) {
    if (missingIsEmpty && content.error().isErrno(ENOENT))
      return StringSet{};
    return base::fail(content.error());
  }
  const base::ListLines lines = base::listLines(*content, firstWordOnly);
  if (lines.tooLong)
    return base::fail("bufio.Scanner: token too long");
  StringSet entries;
  for (const std::string_view entry : lines.entries)
    entries.emplace(entry);
  return entries;
}

}  // namespace webgate::daemon
