// The files a proxy list is loaded from: the JSON index that names the list files, the
// list files themselves (one network per line, labelled by the file's name) and the custom
// file (label "custom", text after the first space is a comment).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"

namespace webgate::proxylist {

struct SourceItem {
  std::string Name;  // file name of the list, relative to the index's directory
  std::string Url;
  std::string Modified;
  std::string Md5sum;
  std::vector<std::string> Groups;
};

// The decoded index. Only Items[].Name and Items[].Groups are used; the other fields are
// read so that a wrong type under them fails the index as it does under any known key.
struct SourceStructure {
  std::vector<SourceItem> Items;
  std::string Version;
  std::string Type;
};

// Decodes the index. All keys are optional and unknown keys are ignored; null counts as
// absent. Fails on text that is not JSON, on a top level other than an object, and on a
// value of another JSON type under a known key ("name": 5, "groups": "proxy").
base::Result<SourceStructure> decodeIndex(std::string_view content);

// True when one of the groups is exactly "proxy".
bool isProxy(std::span<const std::string> groups);

// The path of list file `name` under the directory of the index at `indexPath`, joined and
// cleaned lexically. Empty when `name` does not name a file inside that directory (it is
// empty, holds a NUL, or its ".." elements climb out of it): the index comes from outside
// and must not make the daemon read arbitrary files.
std::optional<std::string> listFilePath(std::string_view indexPath, std::string_view name);

// The label of a listed file: its file name without a trailing ".txt".
std::string labelFromPath(std::string_view path);

using base::readWholeFile;

}  // namespace webgate::proxylist
