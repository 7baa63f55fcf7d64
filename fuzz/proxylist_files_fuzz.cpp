// The proxy list's three files: the JSON index, a list file it names and the custom file.
// The input holds the three texts separated by NUL bytes; they are decoded from memory and
// then loaded by the real list through a private directory, and every network of the
// custom file must be found again under its label.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/file.h"
#include "fuzz_support.h"
#include "proxylist/network.h"
#include "proxylist/proxy_list.h"
#include "proxylist/source.h"

namespace {

using namespace webgate;
namespace px = proxylist;

void checkEntries(std::string_view content, bool custom) {
  for (const std::string_view entry : base::listLines(content, custom).entries) {
    // A custom line that starts with a space gives an empty entry, which is no network.
    FUZZ_CHECK(custom || (!entry.empty() && entry.front() != '#'));
    FUZZ_CHECK(entry.find('\n') == std::string_view::npos);
    if (custom)
      FUZZ_CHECK(entry.find(' ') == std::string_view::npos);
    (void)px::parseNetwork(entry);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Pieces pieces(data, size, '\0');
  const std::string_view indexText = pieces.next();
  const std::string_view listText = pieces.next();
  const std::string_view customText = pieces.rest();

  const auto dir = fuzz::scratchDir();
  const std::string indexPath = (dir / "description.json").string();
  if (const auto index = px::decodeIndex(indexText)) {
    for (const px::SourceItem& item : index->Items) {
      if (const auto path = px::listFilePath(indexPath, item.Name)) {
        // A name from the index never leads out of the index's directory.
        FUZZ_CHECK(path->starts_with(dir.string() + "/"));
        FUZZ_CHECK(path->find("/../") == std::string::npos);
        (void)px::labelFromPath(*path);
      }
    }
  }
  checkEntries(listText, false);
  checkEntries(customText, true);

  fuzz::writeFile(indexPath, indexText);
  fuzz::writeFile(dir / "list.txt", listText);
  fuzz::writeFile(dir / "custom.conf", customText);
  px::ProxyList list;
  (void)list.Init(indexPath);
  (void)list.AddCustom((dir / "custom.conf").string());
  for (const std::string_view entry : base::listLines(customText, true).entries) {
    if (!px::parseNetwork(entry))
      continue;
    const auto labels = list.FindLabels(entry);
    FUZZ_CHECK(labels.has_value());
    FUZZ_CHECK(std::find(labels->begin(), labels->end(), "custom") != labels->end());
  }
  return 0;
}
