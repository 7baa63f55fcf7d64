// HTML escaping of the values that the captcha page templates insert: the templates escape
// nothing themselves, so the request's host and the client address are escaped here.
#pragma once

#include <string>
#include <string_view>

namespace webgate::challenge {

// Replaces & ' < > " by &amp; &#39; &lt; &gt; &#34;.
std::string htmlEscape(std::string_view text);

}  // namespace webgate::challenge
