// Reading small files whole: configuration, key, list, template and index files.
#pragma once

#include <string>

#include "base/error.h"

namespace webgate::base {

// The whole content of the file at `path`. Errors read "open <path>: <errno text>" or
// "read <path>: <errno text>", with the errno kept.
Result<std::string> readWholeFile(const std::string& path);

}  // namespace webgate::base
