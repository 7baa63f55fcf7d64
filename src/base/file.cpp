#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/strings.h"

namespace webgate::base {

Result<std::string> readWholeFile(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return fail(Error::fromErrno(errno).wrap("open " + path));
  std::string content;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    content.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0)
      return content;
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(Error::fromErrno(errno).wrap("read " + path));
    }
    content.append(buf, static_cast<std::size_t>(n));
  }
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

ListLines listLines(std::string_view content, bool firstWordOnly) {
  ListLines lines;
  std::size_t pos = 0;
  while (pos < content.size()) {
    const std::size_t newline = content.find('\n', pos);
    const std::size_t end = newline == std::string_view::npos ? content.size() : newline;
    // The bound of a 64 KiB line buffer: a line must fit it together with its "\n", and a
    // last line without one fills the buffer all the same.
    if (end - pos >= kMaxListLine) {
      lines.tooLong = true;
      break;
    }
    std::string_view line = content.substr(pos, end - pos);
    pos = newline == std::string_view::npos ? content.size() : newline + 1;
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    if (trimSpace(line).empty() || line.front() == '#')
      continue;
    if (firstWordOnly)
      line = line.substr(0, line.find(' '));
    lines.entries.push_back(line);
  }
  return lines;
}

}  // namespace webgate::base
