// The request headers as the decision pipeline hands them to the challenge pages: the name
// in lower case with "-" turned into "_" ("accept_language"), mapped to the value of the
// last header of that name.
#pragma once

#include <string>
#include <unordered_map>

namespace webgate::challenge {

using Headers = std::unordered_map<std::string, std::string>;

}  // namespace webgate::challenge
