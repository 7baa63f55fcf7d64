// The configuration file: the INI reader on the text, the list syntax on every value, and
// the whole configuration load through a file. Inputs naming shared_key_file are left to
// the reader alone: the load would open whatever file they name (a FIFO would block it).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/ini.h"
#include "fuzz_support.h"

namespace {

using namespace webgate;

void checkList(const std::string& value) {
  for (const std::string& item : config::splitList(value)) {
    // Items are trimmed; only a trailing empty item is dropped, so an inner one may be empty.
    FUZZ_CHECK(item.empty() || (item.front() != ' ' && item.back() != ' '));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto file = config::IniFile::parse(text);
  if (!file)
    return 0;
  for (const std::string_view name : {"", "DEFAULT", "headers"}) {
    if (const config::IniSection* section = file->section(name)) {
      for (const auto& [key, value] : section->keys()) {
        FUZZ_CHECK(!key.empty());
        FUZZ_CHECK(section->value(key) != nullptr && *section->value(key) == value);
        checkList(value);
      }
    }
  }
  if (text.find("shared_key_file") != std::string_view::npos)
    return 0;
  const auto path = fuzz::scratchDir() / "webgated.ini";
  fuzz::writeFile(path, text);
  const auto loaded = config::ConfigLoad(path.string());
  // The file parsed above, so its load can fail only in reading it.
  FUZZ_CHECK(loaded.has_value());
  FUZZ_CHECK(loaded->HeaderList.size() >= loaded->HeaderHash.size());
  return 0;
}
