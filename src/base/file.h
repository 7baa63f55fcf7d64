// Reading small files whole (configuration, key, list, template and index files) and
// writing whole texts to a descriptor.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace webgate::base {

// The whole content of the file at `path`. Errors read "open <path>: <errno text>" or
// "read <path>: <errno text>", with the errno kept.
Result<std::string> readWholeFile(const std::string& path);

// Writes all of `data` to `fd`, retrying on EINTR and after short writes. Any other failure
// ends the write silently: its callers (log lines, command-line output) have nowhere left to
// report it.
void writeAll(int fd, std::string_view data);

// The entries of a list file's text, in order, as the list files of domains and networks are
// written. Lines end at "\n", one "\r" before it (or at the end of the text) removed; blank
// lines and lines whose first byte is "#" are skipped; with `firstWordOnly` an entry ends
// before the first space (a tab does not end it). A line that with its "\n" does not fit
// kMaxListLine bytes, an unterminated last line held to the same bound, ends the list there:
// `tooLong` is then set and the entries before it are kept.
struct ListLines {
  std::vector<std::string_view> entries;  // views into the text
  bool tooLong = false;
};
ListLines listLines(std::string_view content, bool firstWordOnly);
inline constexpr std::size_t kMaxListLine = 64 * 1024;

}  // namespace webgate::base
