// The log-entry fields that the error-report hook reads, and the extra data it copies from
// the others. A log field holds a text, a number, a boolean or an error; the record-shaped
// special fields ("tags", "fingerprint", "user", "http_request") therefore travel as JSON
// text, made by the functions below. A special field holding anything else is ignored.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "report/event.h"

namespace webgate::report {

// Per-field conversion of extra data; a null result drops the field.
using ExtraFilter = std::function<nlohmann::json(const base::FieldValue&)>;

// Field names that the hook reads itself and never copies into extra data.
bool isSpecialField(std::string_view name);
// Exact, case-sensitive membership.
bool inIgnoreList(std::string_view name, const std::vector<std::string>& ignoreFields);

// A field's value as extra data: texts, numbers and booleans unchanged, an error as its text.
nlohmann::json formatData(const base::FieldValue& value);

// Extra data from every field that is neither special nor ignored: the field's filter when
// it has one, else formatData. Null results are dropped; a later field of the same name wins.
std::map<std::string, nlohmann::json> formatExtraData(
    const base::Fields& fields, const std::vector<std::string>& ignoreFields,
    const std::map<std::string, ExtraFilter>& extraFilters);

// The last field named `name`, or nothing.
const base::FieldValue* findField(const base::Fields& fields, std::string_view name);
std::optional<bool> boolField(const base::Fields& fields, std::string_view name);
std::optional<std::string> stringField(const base::Fields& fields, std::string_view name);

// Makers of the record-shaped special fields.
base::Field tagsField(const std::map<std::string, std::string>& tags);
base::Field fingerprintField(const std::vector<std::string>& fingerprint);
base::Field userField(const User& user);
base::Field httpRequestField(const Request& request);

// Readers of the same; nothing when the field is absent or not of its shape.
std::optional<std::map<std::string, std::string>> tagsFrom(const base::FieldValue& value);
std::optional<std::vector<std::string>> fingerprintFrom(const base::FieldValue& value);
std::optional<User> userFrom(const base::FieldValue& value);
std::optional<Request> requestFrom(const base::FieldValue& value);

// An HTTP request as the daemon sees one, before it becomes a report's request record.
struct HttpRequest {
  std::string method;
  std::string url;  // absolute: scheme, host, path and query
  std::vector<std::pair<std::string, std::string>> headers;
};

// The report's request record of `request`: URL without its query, the query string apart,
// the headers but those that carry credentials or client addresses (Authorization,
// Proxy-Authorization, Cookie, Set-Cookie, X-Forwarded-For, X-Real-Ip), which reports never
// hold. The client scrubs the record again before it leaves (scrub.h): the query string
// only shows that there was one.
Request requestFromHttp(const HttpRequest& request);

}  // namespace webgate::report
