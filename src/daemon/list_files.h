// Plain list files: one entry per line, "#" in the first column starts a comment.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>

#include "base/error.h"

namespace webgate::daemon {

using StringSet = std::unordered_set<std::string>;

// Reads the file at `path` whole. A missing file gives an empty set when `missingIsEmpty`;
// any other open or read failure, and a line longer than 65,535 bytes with its line end,
// is returned as an error. With `firstWordOnly` an entry ends at the first space (a tab does
// not end it); entries are otherwise kept exactly as written, a carriage return before the
// newline removed.
base::Result<StringSet> loadListFromFile(const std::string& path, bool missingIsEmpty,
                                         bool firstWordOnly);

}  // namespace webgate::daemon
