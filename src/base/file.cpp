#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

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

}  // namespace webgate::base
