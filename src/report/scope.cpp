#include "report/scope.h"

namespace webgate::report {

namespace {

void keepLatest(std::vector<Breadcrumb>& breadcrumbs, int limit) {
  const std::size_t keep = limit > 0 ? static_cast<std::size_t>(limit) : 0;
  if (breadcrumbs.size() > keep) {
    breadcrumbs.erase(breadcrumbs.begin(),
                      breadcrumbs.begin() + static_cast<std::ptrdiff_t>(breadcrumbs.size() - keep));
  }
}

}  // namespace

void Scope::setTag(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  tags_[key] = value;
}

void Scope::setUser(User user) {
  std::lock_guard lock(mutex_);
  user_ = std::move(user);
}

void Scope::setExtra(const std::string& key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  extra_[key] = std::move(value);
}

void Scope::addBreadcrumb(Breadcrumb breadcrumb, int limit) {
  std::lock_guard lock(mutex_);
  breadcrumbs_.push_back(std::move(breadcrumb));
  keepLatest(breadcrumbs_, limit);
}

std::unique_ptr<Scope> Scope::clone() const {
  auto copy = std::make_unique<Scope>();
  std::lock_guard lock(mutex_);
  copy->tags_ = tags_;
  copy->extra_ = extra_;
  copy->user_ = user_;
  copy->breadcrumbs_ = breadcrumbs_;
  return copy;
}

void Scope::applyToEvent(Event& event, int maxBreadcrumbs) const {
  std::lock_guard lock(mutex_);
  for (const auto& [key, value] : tags_)
    event.tags.emplace(key, value);
  for (const auto& [key, value] : extra_)
    event.extra.emplace(key, value);
  if ((!event.user || event.user->empty()) && !user_.empty())
    event.user = user_;
  event.breadcrumbs.insert(event.breadcrumbs.end(), breadcrumbs_.begin(), breadcrumbs_.end());
  keepLatest(event.breadcrumbs, maxBreadcrumbs);
}

std::map<std::string, std::string> Scope::tags() const {
  std::lock_guard lock(mutex_);
  return tags_;
}

User Scope::user() const {
  std::lock_guard lock(mutex_);
  return user_;
}

std::vector<Breadcrumb> Scope::breadcrumbs() const {
  std::lock_guard lock(mutex_);
  return breadcrumbs_;
}

}  // namespace webgate::report
