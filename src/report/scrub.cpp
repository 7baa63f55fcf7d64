#include "report/scrub.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace webgate::report {

namespace {

using nlohmann::json;

constexpr std::size_t npos = std::string_view::npos;

// Values that are a whole request, or a part of one that no report needs.
constexpr std::array<std::string_view, 7> kPayloadKeys = {
    "data", "body", "request", "request_body", "raw_request", "payload", "post_data"};

// Credentials and one-time answers. "uid" is the value of the daemon's UID cookie,
// "captcha" the client's captcha answer token, "challenge" the splash answer from the query.
constexpr std::array<std::string_view, 18> kSecretKeys = {
    "cookie",   "cookies", "set_cookie", "authorization", "proxy_authorization",
    "password", "passwd",  "secret",     "token",         "api_key",
    "apikey",   "session", "sessionid",  "query_string",  "query",
    "uid",      "captcha", "challenge"};

constexpr std::array<std::string_view, 4> kSensitiveHeaders = {
    "cookie", "set_cookie", "authorization", "proxy_authorization"};

// The same names as they stand in a header line, "Name: value".
constexpr std::array<std::string_view, 4> kSensitiveHeaderLines = {
    "cookie:", "set-cookie:", "authorization:", "proxy-authorization:"};

constexpr std::array<std::string_view, 4> kHeaderKeys = {"headers", "header", "request_headers",
                                                         "response_headers"};

constexpr std::array<std::string_view, 8> kUrlKeys = {
    "url", "uri", "location", "referer", "referrer", "redirect", "return_url", "return_to"};

template <std::size_t N>
bool isIn(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool isUrlKey(std::string_view key) {
  return isIn(kUrlKeys, key) || key.ends_with("_url") || key.ends_with("_uri");
}

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isSchemeChar(char c) {
  return isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Where the authority of `url` starts, after "scheme://" or a leading "//"; npos when it has
// none ("/path?q", or "://" only inside the query).
std::size_t authorityBegin(std::string_view url) {
  if (url.starts_with("//"))
    return 2;
  std::size_t i = 0;
  while (i < url.size() && isSchemeChar(url[i]))
    ++i;
  if (i > 0 && isAlpha(url[0]) && url.substr(i).starts_with("://"))
    return i + 3;
  return npos;
}

// A URL in running text ends at white space, control bytes, quotes and angle brackets: the
// forms in which error texts and log values quote it. An escaped quote (\") stays inside:
// error texts quote URLs Go's way, and the query goes on after it.
bool endsUrlInText(std::string_view text, std::size_t at) {
  const char c = text[at];
  const auto u = static_cast<unsigned char>(c);
  if (c == '"')
    return at == 0 || text[at - 1] != '\\';
  return u <= 0x20 || u == 0x7F || c == '\'' || c == '<' || c == '>' || c == '`';
}

// The next "http://" or "https://" in `lower` (the text in lower case) from `from`.
std::size_t findUrl(std::string_view lower, std::size_t from) {
  const std::size_t http = lower.find("http://", from);
  const std::size_t https = lower.find("https://", from);
  return std::min(http, https);
}

std::string scrubUrlsInText(std::string_view text) {
  const std::string lower = base::toLowerAscii(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t at = findUrl(lower, pos); at != npos; at = findUrl(lower, pos)) {
    std::size_t end = at;
    while (end < text.size() && !endsUrlInText(text, end))
      ++end;
    out.append(text.substr(pos, at - pos));
    out += scrubUrl(text.substr(at, end - at));
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

bool isHeaderNameChar(char c) {
  return isAlpha(c) || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// "Cookie: a=1\r\nAccept: */*" -> "Cookie: [Filtered]\r\nAccept: */*". A name only counts
// where it starts a word, so "Set-Cookie:" is not read as "Cookie:".
std::string scrubHeaderLines(std::string text) {
  const std::string lower = base::toLowerAscii(text);
  std::vector<std::pair<std::size_t, std::size_t>> values;  // begin, end
  for (std::string_view name : kSensitiveHeaderLines) {
    for (std::size_t at = lower.find(name); at != npos; at = lower.find(name, at + 1)) {
      if (at > 0 && isHeaderNameChar(lower[at - 1]))
        continue;
      std::size_t begin = at + name.size();
      while (begin < lower.size() && (lower[begin] == ' ' || lower[begin] == '\t'))
        ++begin;
      const std::size_t end = std::min(lower.find_first_of("\r\n", begin), lower.size());
      if (end > begin)
        values.emplace_back(begin, end);
    }
  }
  if (values.empty())
    return text;
  // A value may hold another name ("Cookie: x; Authorization: y"): the outer span covers it.
  std::sort(values.begin(), values.end());
  std::vector<std::pair<std::size_t, std::size_t>> merged = {values.front()};
  for (const auto& [begin, end] : values) {
    if (begin < merged.back().second) {
      merged.back().second = std::max(merged.back().second, end);
    } else {
      merged.emplace_back(begin, end);
    }
  }
  // From the end, so that the offsets found in `lower` stay valid in `text`.
  for (auto it = merged.rbegin(); it != merged.rend(); ++it)
    text.replace(it->first, it->second - it->first, kFiltered);
  return text;
}

// A header collection in any of its shapes; see scrubValue.
void scrubHeaders(json& headers) {
  if (headers.is_string()) {
    json parsed = json::parse(headers.get_ref<const std::string&>(), nullptr,
                              /*allow_exceptions=*/false);
    if (!parsed.is_discarded() && (parsed.is_object() || parsed.is_array())) {
      scrubHeaders(parsed);
      headers = dumpJson(parsed);
    } else {
      headers = scrubText(headers.get_ref<const std::string&>());
    }
    return;
  }
  if (headers.is_object()) {
    for (auto item : headers.items())
      scrubValue(item.key(), item.value());
    return;
  }
  if (!headers.is_array())
    return;
  for (json& header : headers) {
    if (header.is_array() && header.size() == 2 && header[0].is_string()) {
      scrubValue(header[0].get_ref<const std::string&>(), header[1]);
    } else if (header.is_object() && header.contains("name") && header["name"].is_string() &&
               header.contains("value")) {
      scrubValue(header["name"].get_ref<const std::string&>(), header["value"]);
    } else {
      scrubValue("", header);
    }
  }
}

void filterIfSet(std::string& value) {
  if (!value.empty())
    value = kFiltered;
}

}  // namespace

std::string normalizedKey(std::string_view name) {
  std::string key = base::toLowerAscii(base::trimSpace(name));
  std::replace(key.begin(), key.end(), '-', '_');
  return key;
}

bool isSensitiveHeader(std::string_view name) {
  return isIn(kSensitiveHeaders, normalizedKey(name));
}

std::string scrubUrl(std::string_view url) {
  std::string out;
  std::size_t pos = 0;
  if (const std::size_t begin = authorityBegin(url); begin != npos) {
    const std::size_t end = std::min(url.find_first_of("/?#", begin), url.size());
    const std::size_t at = url.substr(0, end).rfind('@');
    out.append(url.substr(0, begin));
    if (at != npos && at >= begin) {
      out += kFiltered;
      out.append(url.substr(at, end - at));
    } else {
      out.append(url.substr(begin, end - begin));
    }
    pos = end;
  }
  const std::size_t hash = std::min(url.find('#', pos), url.size());
  const std::size_t query = std::min(url.find('?', pos), hash);
  out.append(url.substr(pos, query - pos));
  if (query < hash) {
    out += '?';
    if (hash > query + 1)
      out += kFiltered;
  }
  if (hash < url.size()) {
    out += '#';
    if (url.size() > hash + 1)
      out += kFiltered;
  }
  return out;
}

std::string scrubText(std::string_view text) {
  return scrubHeaderLines(scrubUrlsInText(text));
}

void scrubValue(std::string_view key, nlohmann::json& value) {
  if (value.is_null())
    return;
  const std::string name = normalizedKey(key);
  if (isIn(kPayloadKeys, name) || isIn(kSecretKeys, name)) {
    value = kFiltered;
    return;
  }
  if (isIn(kHeaderKeys, name)) {
    scrubHeaders(value);
    return;
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    value = isUrlKey(name) ? scrubUrl(text) : scrubText(text);
  } else if (value.is_object()) {
    for (auto item : value.items())
      scrubValue(item.key(), item.value());
  } else if (value.is_array()) {
    // Elements of a list stand under the list's own name: every entry of "data" is payload.
    for (json& element : value)
      scrubValue(key, element);
  }
}

std::string scrubValue(std::string_view key, std::string_view value) {
  json scrubbed = std::string(value);
  scrubValue(key, scrubbed);
  return scrubbed.is_string() ? scrubbed.get<std::string>() : dumpJson(scrubbed);
}

void scrubRequest(Request& request) {
  request.url = scrubUrl(request.url);
  filterIfSet(request.queryString);
  filterIfSet(request.data);
  filterIfSet(request.cookies);
  for (auto& [name, value] : request.headers)
    value = scrubValue(name, value);
  // CGI names headers "HTTP_COOKIE", "HTTP_REFERER".
  for (auto& [name, value] : request.env) {
    std::string key = normalizedKey(name);
    if (key.starts_with("http_"))
      key.erase(0, 5);
    value = scrubValue(key, value);
  }
}

void scrubEvent(Event& event) {
  event.message = scrubText(event.message);
  for (auto& [key, value] : event.tags)
    value = scrubValue(key, value);
  for (auto& [key, value] : event.extra)
    scrubValue(key, value);
  for (auto& [key, value] : event.contexts)
    scrubValue(key, value);
  for (std::string& part : event.fingerprint)
    part = scrubText(part);
  if (event.request)
    scrubRequest(*event.request);
  for (Breadcrumb& breadcrumb : event.breadcrumbs)
    breadcrumb.message = scrubText(breadcrumb.message);
  for (Exception& exception : event.exceptions)
    exception.value = scrubText(exception.value);
}

}  // namespace webgate::report
