#include "wire/registry.h"

#include "base/logger.h"
#include "wire/message.h"

namespace webgate::wire {

base::Status Registry::RegisterEnum(const std::string& name,
                                    const std::map<std::string, std::int32_t>& values) {
  std::lock_guard lock(mutex_);
  if (!enums_.emplace(name, values).second) {
    return base::fail("proto: duplicate enum registered: " + name);
  }
  return {};
}

base::Status Registry::RegisterType(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (!types_.emplace(name, true).second) {
    return base::fail("proto: duplicate proto type registered: " + name);
  }
  return {};
}

base::Status Registry::RegisterFile(const std::string& name, std::vector<std::string> messages) {
  std::lock_guard lock(mutex_);
  if (!files_.emplace(name, std::move(messages)).second) {
    return base::fail("proto: duplicate file registered: " + name);
  }
  return {};
}

std::map<std::string, std::int32_t> Registry::EnumValueMap(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = enums_.find(name);
  return it == enums_.end() ? std::map<std::string, std::int32_t>{} : it->second;
}

bool Registry::HasType(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return types_.find(name) != types_.end();
}

std::vector<std::string> Registry::FileMessages(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(name);
  return it == files_.end() ? std::vector<std::string>{} : it->second;
}

base::Status RegisterMessages(Registry& registry) {
  const std::vector<std::string> messages{"main.Header", "main.Request", "main.SplashRedirect",
                                          "main.Response"};
  if (auto s = registry.RegisterEnum("main.Response_Status", Response_Status_value()); !s)
    return s;
  if (auto s = registry.RegisterEnum("main.Response_Action", Response_Action_value()); !s)
    return s;
  for (const auto& message : messages) {
    if (auto s = registry.RegisterType(message); !s)
      return s;
  }
  return registry.RegisterFile("message.proto", messages);
}

const Registry& DefaultRegistry() {
  static Registry registry;
  static const bool registered = [] {
    // A fresh registry cannot hold these names yet; a failure here is a broken build.
    if (auto s = RegisterMessages(registry); !s)
      base::logFatal(s.error().text());
    return true;
  }();
  (void)registered;
  return registry;
}

}  // namespace webgate::wire
