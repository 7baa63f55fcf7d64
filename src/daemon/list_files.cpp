#include "daemon/list_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/strings.h"

namespace webgate::daemon {

namespace {

// A line and its end must fit the reader's buffer, as for any line-oriented reader of ours.
constexpr std::size_t kMaxLineWithEnd = 65536;

base::Result<std::string> readWhole(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return base::fail(base::Error::fromErrno(errno).wrap("open " + path));
  std::string content;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return base::fail(base::Error::fromErrno(errno).wrap("read " + path));
    if (n == 0)
      return content;
    content.append(buf, static_cast<std::size_t>(n));
  }
}

bool isBlank(std::string_view line) {
  return base::trimSpace(line).empty();
}

}  // namespace

base::Result<StringSet> loadListFromFile(const std::string& path, bool missingIsEmpty,
                                         bool firstWordOnly) {
  auto content = readWhole(path);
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
