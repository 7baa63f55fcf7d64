#include "report/hook_fields.h"

#include <algorithm>
#include <array>

#include "base/strings.h"

namespace webgate::report {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 11> kSpecialFields = {
    "event_id", "fingerprint", "logger",     "server_name", "tags", "http_request",
    "user",     "sentry",      "breadcrumb", "stacktrace",  "error"};

constexpr std::array<std::string_view, 6> kPrivateHeaders = {
    "authorization", "proxy-authorization", "cookie", "set-cookie", "x-forwarded-for", "x-real-ip"};

// The JSON that a record-shaped field carries, or nothing when it holds no JSON text.
std::optional<json> jsonOf(const base::FieldValue& value) {
  const auto* text = std::get_if<std::string>(&value);
  if (text == nullptr)
    return std::nullopt;
  json parsed = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded())
    return std::nullopt;
  return parsed;
}

std::optional<std::map<std::string, std::string>> stringMap(const json& value) {
  if (!value.is_object())
    return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [key, member] : value.items()) {
    if (!member.is_string())
      return std::nullopt;
    out[key] = member.get<std::string>();
  }
  return out;
}

// Reads the optional text member `key` into `out`; false when it is there but no text.
bool readText(const json& obj, const char* key, std::string& out) {
  const auto it = obj.find(key);
  if (it == obj.end())
    return true;
  if (!it->is_string())
    return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

bool isSpecialField(std::string_view name) {
  return std::find(kSpecialFields.begin(), kSpecialFields.end(), name) != kSpecialFields.end();
}

bool inIgnoreList(std::string_view name, const std::vector<std::string>& ignoreFields) {
  return std::find(ignoreFields.begin(), ignoreFields.end(), name) != ignoreFields.end();
}

nlohmann::json formatData(const base::FieldValue& value) {
  struct Visitor {
    json operator()(const std::string& v) const { return v; }
    json operator()(std::int64_t v) const { return v; }
    json operator()(std::uint64_t v) const { return v; }
    json operator()(double v) const { return v; }
    json operator()(bool v) const { return v; }
    json operator()(const base::Error& e) const { return e.text(); }
  };
  return std::visit(Visitor{}, value);
}

std::map<std::string, nlohmann::json> formatExtraData(
    const base::Fields& fields, const std::vector<std::string>& ignoreFields,
    const std::map<std::string, ExtraFilter>& extraFilters) {
  std::map<std::string, json> extra;
  for (const base::Field& field : fields) {
    if (isSpecialField(field.key) || inIgnoreList(field.key, ignoreFields))
      continue;
    const auto filter = extraFilters.find(field.key);
    json value = filter != extraFilters.end() && filter->second ? filter->second(field.value)
                                                                : formatData(field.value);
    if (value.is_null()) {
      extra.erase(field.key);
    } else {
      extra[field.key] = std::move(value);
    }
  }
  return extra;
}

const base::FieldValue* findField(const base::Fields& fields, std::string_view name) {
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    if (it->key == name)
      return &it->value;
  }
  return nullptr;
}

std::optional<bool> boolField(const base::Fields& fields, std::string_view name) {
  const base::FieldValue* value = findField(fields, name);
  if (value == nullptr)
    return std::nullopt;
  if (const bool* b = std::get_if<bool>(value))
    return *b;
  return std::nullopt;
}

std::optional<std::string> stringField(const base::Fields& fields, std::string_view name) {
  const base::FieldValue* value = findField(fields, name);
  if (value == nullptr)
    return std::nullopt;
  if (const auto* s = std::get_if<std::string>(value))
    return *s;
  return std::nullopt;
}

base::Field tagsField(const std::map<std::string, std::string>& tags) {
  return base::Field("tags", dumpJson(json(tags)));
}

base::Field fingerprintField(const std::vector<std::string>& fingerprint) {
  return base::Field("fingerprint", dumpJson(json(fingerprint)));
}

base::Field userField(const User& user) {
  return base::Field("user", dumpJson(toJson(user)));
}

base::Field httpRequestField(const Request& request) {
  return base::Field("http_request", dumpJson(toJson(request)));
}

std::optional<std::map<std::string, std::string>> tagsFrom(const base::FieldValue& value) {
  const auto parsed = jsonOf(value);
  if (!parsed)
    return std::nullopt;
  return stringMap(*parsed);
}

std::optional<std::vector<std::string>> fingerprintFrom(const base::FieldValue& value) {
  const auto parsed = jsonOf(value);
  if (!parsed || !parsed->is_array())
    return std::nullopt;
  std::vector<std::string> out;
  for (const json& part : *parsed) {
    if (!part.is_string())
      return std::nullopt;
    out.push_back(part.get<std::string>());
  }
  return out;
}

std::optional<User> userFrom(const base::FieldValue& value) {
  const auto parsed = jsonOf(value);
  if (!parsed || !parsed->is_object())
    return std::nullopt;
  User user;
  if (!readText(*parsed, "id", user.id) || !readText(*parsed, "email", user.email) ||
      !readText(*parsed, "ip_address", user.ipAddress) ||
      !readText(*parsed, "username", user.username) || !readText(*parsed, "name", user.name)) {
    return std::nullopt;
  }
  return user;
}

std::optional<Request> requestFrom(const base::FieldValue& value) {
  const auto parsed = jsonOf(value);
  if (!parsed || !parsed->is_object())
    return std::nullopt;
  Request request;
  if (!readText(*parsed, "url", request.url) || !readText(*parsed, "method", request.method) ||
      !readText(*parsed, "data", request.data) ||
      !readText(*parsed, "query_string", request.queryString) ||
      !readText(*parsed, "cookies", request.cookies)) {
    return std::nullopt;
  }
  for (const auto& [key, target] :
       {std::pair{"headers", &request.headers}, std::pair{"env", &request.env}}) {
    const auto it = parsed->find(key);
    if (it == parsed->end())
      continue;
    auto map = stringMap(*it);
    if (!map)
      return std::nullopt;
    *target = std::move(*map);
  }
  return request;
}

Request requestFromHttp(const HttpRequest& http) {
  Request request;
  request.method = http.method;
  const std::string_view url = std::string_view(http.url).substr(0, http.url.find('#'));
  const std::size_t query = url.find('?');
  request.url = std::string(url.substr(0, query));
  if (query != std::string_view::npos)
    request.queryString = std::string(url.substr(query + 1));
  for (const auto& [name, value] : http.headers) {
    const std::string lower = base::toLowerAscii(name);
    if (std::find(kPrivateHeaders.begin(), kPrivateHeaders.end(), lower) != kPrivateHeaders.end()) {
      continue;
    }
    request.headers[name] = value;
  }
  return request;
}

}  // namespace webgate::report
