// Helpers shared by the fuzz targets: a quiet logger, a scratch directory that lives as long
// as the process, and a reader that splits an input into the pieces a target needs.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/logger.h"

// A property every input must keep; a broken one is reported like a crash.
#define FUZZ_CHECK(cond)                                       \
  do {                                                         \
    if (!(cond)) {                                             \
      ::webgate::fuzz::checkFailed(#cond, __FILE__, __LINE__); \
    }                                                          \
  } while (false)

namespace webgate::fuzz {

[[noreturn]] inline void checkFailed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
  std::abort();
}

// Entries still go through the whole logger (level Trace, so every field is formatted and
// quoted), but into /dev/null: a fuzz run that logs at every input would be slowed and
// drowned by its own output. plainLog writes to standard error, which fuzz.sh closes
// with -close_fd_mask=2.
inline void quietLogs() {
  auto& logger = base::Logger::instance();
  logger.setLevel(base::Level::Trace);
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd >= 0)
    logger.setOutputFd(fd);
}

// A private directory for targets whose decoder only reads files; removed at exit.
inline const std::filesystem::path& scratchDir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "webgate-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      std::abort();
    std::atexit([] { std::filesystem::remove_all(scratchDir()); });
    return std::filesystem::path(pattern);
  }();
  return dir;
}

// Replaces the file's content with `content`.
inline void writeFile(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out)
    std::abort();
}

// Splits an input into pieces at a separator byte; the last piece takes the rest.
class Pieces {
 public:
  Pieces(std::string_view text, char separator) : rest_(text), separator_(separator) {}
  Pieces(const std::uint8_t* data, std::size_t size, char separator)
      : Pieces(std::string_view(reinterpret_cast<const char*>(data), size), separator) {}

  std::string_view next() {
    const std::size_t end = rest_.find(separator_);
    const std::string_view piece = rest_.substr(0, end);
    rest_ = end == std::string_view::npos ? std::string_view{} : rest_.substr(end + 1);
    return piece;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
  char separator_;
};

}  // namespace webgate::fuzz
