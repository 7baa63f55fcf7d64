// Headers in and out of the challenge pages. In: the request headers as the decision
// pipeline hands them over, the name in lower case with "-" turned into "_"
// ("accept_language"), mapped to the value of the last header of that name. Out: the header
// that marks a challenge answer.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace webgate::challenge {

using Headers = std::unordered_map<std::string, std::string>;

// Every splash and captcha answer carries it ("splash" or "captcha"), so that a script whose
// request got a challenge instead of its data can tell what happened.
inline constexpr std::string_view kChallengeHeader = "X-Webgate-Challenge";

}  // namespace webgate::challenge
