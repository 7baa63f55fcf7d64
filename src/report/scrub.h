// What an event may carry out of the process. Log entries hold request data from web
// clients (URLs with their queries, cookies, the raw request bytes of an undecodable frame,
// challenge answers); the local log keeps them, the report service must not see them. Every
// event is scrubbed just before it is handed to a transport: such values become
// "[Filtered]", the marker Sentry itself uses, so a report still shows that something was
// there.
//
// The rules work on text, not on parsed URLs: the URL that most needs scrubbing is the one
// that failed to parse ("bad url").
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "report/event.h"

namespace webgate::report {

inline constexpr std::string_view kFiltered = "[Filtered]";

// Field and header names are compared in lower case with "-" read as "_", the way the
// daemon normalises header names ("Proxy-Authorization" is "proxy_authorization").
std::string normalizedKey(std::string_view name);

// Header whose value is a credential: Cookie, Set-Cookie, Authorization,
// Proxy-Authorization.
bool isSensitiveHeader(std::string_view name);

// `url` (with or without a scheme) with its query, its fragment and any user information
// replaced by the marker: "https://[Filtered]@h/p?[Filtered]#[Filtered]". An empty query
// ("p?") is left as it is.
std::string scrubUrl(std::string_view url);

// Free text (messages, error texts): every http(s) URL in it loses its query, fragment and
// user information as in scrubUrl, and the value after "Cookie:", "Authorization:" and the
// like is filtered up to the end of its line.
std::string scrubText(std::string_view text);

// A value stored under `key` (extra data, contexts, tags), members of objects and elements
// of arrays included:
//   - request payloads ("data", "body", "request", ...) and credentials ("cookie",
//     "authorization", "password", "token", the daemon's "uid" cookie value and its
//     "captcha" and "challenge" answers) are replaced by the marker whatever their type;
//   - header collections ("headers") keep their names but lose sensitive values, whether
//     they come as an object, a list of "Name: value" lines or pairs, or JSON text of these;
//   - URL-valued keys ("url", "uri", "location", "referer", anything ending in "_url") go
//     through scrubUrl, other texts through scrubText.
void scrubValue(std::string_view key, nlohmann::json& value);
std::string scrubValue(std::string_view key, std::string_view value);

// The request record: the URL through scrubUrl, query string, body and cookies replaced by
// the marker, sensitive headers filtered (and the same in a CGI-style environment).
void scrubRequest(Request& request);

// Applies all of the above to every text of the event: message, tags, extra data,
// contexts, fingerprint, request, breadcrumb messages and exception values.
void scrubEvent(Event& event);

}  // namespace webgate::report
