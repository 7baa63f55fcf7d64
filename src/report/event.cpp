#include "report/event.h"

#include <ctime>

#include <fmt/format.h>

namespace webgate::report {

namespace {

using nlohmann::json;

void putIfSet(json& obj, const char* key, const std::string& value) {
  if (!value.empty())
    obj[key] = value;
}

json toJson(const Exception& exception) {
  json out = json::object();
  out["type"] = exception.type;
  out["value"] = exception.value;
  if (exception.stacktrace)
    out["stacktrace"] = toJson(*exception.stacktrace);
  return out;
}

json toJson(const Thread& thread) {
  json out = json::object();
  if (thread.id != 0)
    out["id"] = thread.id;
  out["current"] = thread.current;
  out["crashed"] = thread.crashed;
  if (thread.stacktrace)
    out["stacktrace"] = toJson(*thread.stacktrace);
  return out;
}

}  // namespace

std::string formatTimestamp(Clock::time_point tp) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(tp.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  long frac = static_cast<long>(micros % 1000000);
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:06}Z", buf, frac);
}

nlohmann::json toJson(const Stacktrace& stacktrace) {
  json frames = json::array();
  for (const Frame& f : stacktrace.frames) {
    json frame = json::object();
    putIfSet(frame, "function", f.function);
    putIfSet(frame, "package", f.package);
    putIfSet(frame, "filename", f.filename);
    putIfSet(frame, "abs_path", f.absPath);
    if (f.lineno > 0)
      frame["lineno"] = f.lineno;
    if (f.instructionAddr != 0)
      frame["instruction_addr"] = fmt::format("{:#x}", f.instructionAddr);
    frame["in_app"] = f.inApp;
    frames.push_back(std::move(frame));
  }
  return json{{"frames", std::move(frames)}};
}

nlohmann::json toJson(const User& user) {
  json out = json::object();
  putIfSet(out, "id", user.id);
  putIfSet(out, "email", user.email);
  putIfSet(out, "ip_address", user.ipAddress);
  putIfSet(out, "username", user.username);
  putIfSet(out, "name", user.name);
  return out;
}

nlohmann::json toJson(const Request& request) {
  json out = json::object();
  putIfSet(out, "url", request.url);
  putIfSet(out, "method", request.method);
  putIfSet(out, "data", request.data);
  putIfSet(out, "query_string", request.queryString);
  putIfSet(out, "cookies", request.cookies);
  if (!request.headers.empty())
    out["headers"] = request.headers;
  if (!request.env.empty())
    out["env"] = request.env;
  return out;
}

nlohmann::json toJson(const Breadcrumb& breadcrumb) {
  json out = json::object();
  putIfSet(out, "type", breadcrumb.type);
  putIfSet(out, "category", breadcrumb.category);
  putIfSet(out, "message", breadcrumb.message);
  putIfSet(out, "level", breadcrumb.level);
  out["timestamp"] = formatTimestamp(breadcrumb.timestamp);
  return out;
}

nlohmann::json toJson(const Event& event) {
  json out = json::object();
  out["event_id"] = event.eventId;
  out["timestamp"] = formatTimestamp(event.timestamp);
  putIfSet(out, "level", event.level);
  putIfSet(out, "logger", event.logger);
  putIfSet(out, "platform", event.platform);
  putIfSet(out, "message", event.message);
  putIfSet(out, "server_name", event.serverName);
  putIfSet(out, "release", event.release);
  putIfSet(out, "environment", event.environment);
  if (!event.sdkName.empty())
    out["sdk"] = {{"name", event.sdkName}, {"version", event.sdkVersion}};
  if (!event.tags.empty())
    out["tags"] = event.tags;
  if (!event.extra.empty())
    out["extra"] = event.extra;
  if (!event.contexts.empty())
    out["contexts"] = event.contexts;
  if (!event.modules.empty())
    out["modules"] = event.modules;
  if (!event.fingerprint.empty())
    out["fingerprint"] = event.fingerprint;
  if (event.user && !event.user->empty())
    out["user"] = toJson(*event.user);
  if (event.request)
    out["request"] = toJson(*event.request);
  if (!event.breadcrumbs.empty()) {
    json values = json::array();
    for (const Breadcrumb& b : event.breadcrumbs)
      values.push_back(toJson(b));
    out["breadcrumbs"] = json{{"values", std::move(values)}};
  }
  if (!event.exceptions.empty()) {
    json values = json::array();
    for (const Exception& e : event.exceptions)
      values.push_back(toJson(e));
    out["exception"] = json{{"values", std::move(values)}};
  }
  if (!event.threads.empty()) {
    json values = json::array();
    for (const Thread& t : event.threads)
      values.push_back(toJson(t));
    out["threads"] = json{{"values", std::move(values)}};
  }
  return out;
}

std::string dumpJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace webgate::report
