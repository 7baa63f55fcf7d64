// The Sentry event record and its parts (breadcrumbs, user, request, exceptions, threads,
// stack traces), and their JSON form as the Sentry event protocol lays it out. Pure data:
// nothing here sends or logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace webgate::report {

using Clock = std::chrono::system_clock;

struct Frame {
  std::string function;
  std::string package;  // the executable or shared object holding the code
  std::string filename;
  std::string absPath;
  int lineno = 0;
  std::uintptr_t instructionAddr = 0;
  bool inApp = false;
};

// Frames run from the oldest call to the newest, the order Sentry expects.
struct Stacktrace {
  std::vector<Frame> frames;
};

struct Exception {
  std::string type;
  std::string value;
  std::optional<Stacktrace> stacktrace;
};

struct Thread {
  std::int64_t id = 0;
  bool current = false;
  bool crashed = false;
  std::optional<Stacktrace> stacktrace;
};

struct Breadcrumb {
  std::string type;
  std::string category;
  std::string message;
  std::string level;
  Clock::time_point timestamp;
};

struct User {
  std::string id;
  std::string email;
  std::string ipAddress;
  std::string username;
  std::string name;

  bool empty() const {
    return id.empty() && email.empty() && ipAddress.empty() && username.empty() && name.empty();
  }
  bool operator==(const User&) const = default;
};

// The request an event happened in, in Sentry's request layout.
struct Request {
  std::string url;
  std::string method;
  std::string data;
  std::string queryString;
  std::string cookies;
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> env;

  bool operator==(const Request&) const = default;
};

struct Event {
  std::string eventId;  // 32 lower-case hexadecimal digits
  Clock::time_point timestamp;
  std::string level;
  std::string logger;
  std::string platform;
  std::string message;
  std::string serverName;
  std::string release;
  std::string environment;
  std::string sdkName;
  std::string sdkVersion;
  std::map<std::string, std::string> tags;
  std::map<std::string, nlohmann::json> extra;
  std::map<std::string, nlohmann::json> contexts;
  std::map<std::string, std::string> modules;
  std::vector<std::string> fingerprint;
  std::optional<User> user;
  std::optional<Request> request;
  std::vector<Breadcrumb> breadcrumbs;
  // Innermost cause first, the error that was logged last.
  std::vector<Exception> exceptions;
  std::vector<Thread> threads;
};

// UTC with microseconds, "2006-01-02T15:04:05.000000Z".
std::string formatTimestamp(Clock::time_point tp);

nlohmann::json toJson(const Stacktrace& stacktrace);
nlohmann::json toJson(const User& user);
nlohmann::json toJson(const Request& request);
nlohmann::json toJson(const Breadcrumb& breadcrumb);
// Empty members are left out, as the protocol allows.
nlohmann::json toJson(const Event& event);

// Serialises without ever throwing: bytes that are not UTF-8 (outside text such as user
// agents reaches log messages) are replaced by U+FFFD.
std::string dumpJson(const nlohmann::json& value);

}  // namespace webgate::report
