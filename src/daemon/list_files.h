// Plain list files: one entry per line, "#" in the first column starts a comment.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>

#include "base/error.h"

namespace webgate::daemon {

using StringSet = std::unordered_set<std::string>;

// Reads the file at `path` whole and takes its entries as base::listLines does. A missing
// file gives an empty set when `missingIsEmpty`; any other open or read failure, and a line
// too long for base::kMaxListLine, is returned as an error ("bufio.Scanner: token too long").
base::Result<StringSet> loadListFromFile(const std::string& path, bool missingIsEmpty,
                                         bool firstWordOnly);

}  // namespace webgate::daemon
