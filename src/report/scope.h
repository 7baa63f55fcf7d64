// A reporting scope: context shared by many events (tags, user, extra data, breadcrumbs).
// The process keeps one; every event is sent with a clone of it, so what one event adds to
// its clone never shows in another.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "report/event.h"

namespace webgate::report {

class Scope {
 public:
  Scope() = default;
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  void setTag(const std::string& key, const std::string& value);
  void setUser(User user);
  void setExtra(const std::string& key, nlohmann::json value);
  // Appends and then drops the oldest beyond `limit` (nothing is kept for a limit <= 0).
  void addBreadcrumb(Breadcrumb breadcrumb, int limit);

  std::unique_ptr<Scope> clone() const;

  // Adds the scope's context to the event. What the event names itself wins: a tag or
  // extra key it already has, its own user. The scope's breadcrumbs come
  // after the event's own, the whole list cut to the latest `maxBreadcrumbs`.
  void applyToEvent(Event& event, int maxBreadcrumbs) const;

  std::map<std::string, std::string> tags() const;
  User user() const;
  std::vector<Breadcrumb> breadcrumbs() const;

 private:
  mutable std::mutex mutex_;  // guards everything below
  std::map<std::string, std::string> tags_;
  std::map<std::string, nlohmann::json> extra_;
  User user_;
  std::vector<Breadcrumb> breadcrumbs_;
};

}  // namespace webgate::report
