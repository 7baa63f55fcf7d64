// The plain list files (whitelisted domains, blocked countries): one entry per line,
// comments in the first column, read through a file as the daemon reads them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "daemon/list_files.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  webgate::fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace webgate;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto path = fuzz::scratchDir() / "domains.conf";
  fuzz::writeFile(path, text);
  const auto whole = daemon::loadListFromFile(path.string(), false, false);
  const auto firstWords = daemon::loadListFromFile(path.string(), false, true);
  // A line too long fails both readings alike.
  FUZZ_CHECK(whole.has_value() == firstWords.has_value());
  if (!whole)
    return 0;
  for (const std::string& entry : *whole) {
    FUZZ_CHECK(!entry.empty() && entry.front() != '#');
    FUZZ_CHECK(entry.find('\n') == std::string::npos);
    FUZZ_CHECK(text.find(entry) != std::string_view::npos);
  }
  for (const std::string& entry : *firstWords)
    FUZZ_CHECK(entry.find(' ') == std::string::npos && entry.find('\n') == std::string::npos);
  // Every first word is the start of an entry of the whole reading.
  FUZZ_CHECK(firstWords->size() <= whole->size());
  return 0;
}
