// The URL a web server asks about: the host it routed the request on, then the request's
// path and query. It is parsed as any URL, but its authority must be that host alone, as a
// web server routes on it: a name, an IPv4 address or a bracketed IPv6 address, and a port.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/url.h"

namespace webgate::daemon {

// Parses `raw` (absolute, or relative with no authority). Refuses, beside what the URL
// parser refuses, an authority with user information ("http://x@white.example/"), one
// followed by a query or fragment instead of the path ("http://white.example?/page"), and a
// host with characters no host name has. A parser would read the first two as
// white.example, while the web server that took the Host header "x@white.example" or
// "white.example?" served whichever site it routes unknown hosts to; the judged host must
// never differ from the served one.
base::Result<base::Url> parseRequestUrl(std::string_view raw);

}  // namespace webgate::daemon
