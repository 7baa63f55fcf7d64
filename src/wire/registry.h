// The message registry: the enumerations, messages and schema file of the protocol by their
// full names, so that an enum can be read by name wherever only its registered name is known.
// Registering a name twice is a start-up fault and is reported as an error.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace webgate::wire {

class Registry {
 public:
  // Fails with "proto: duplicate enum registered: <name>".
  base::Status RegisterEnum(const std::string& name,
                            const std::map<std::string, std::int32_t>& values);
  // Fails with "proto: duplicate proto type registered: <name>".
  base::Status RegisterType(const std::string& name);
  // Records which messages a schema file declares. Fails with
  // "proto: duplicate file registered: <name>".
  base::Status RegisterFile(const std::string& name, std::vector<std::string> messages);

  // Name-to-number map of a registered enum; empty when the name is unknown.
  std::map<std::string, std::int32_t> EnumValueMap(std::string_view name) const;
  bool HasType(std::string_view name) const;
  // The messages a registered file declares; empty when the file is unknown.
  std::vector<std::string> FileMessages(std::string_view name) const;

 private:
  mutable std::mutex mutex_;  // guards the three maps
  std::map<std::string, std::map<std::string, std::int32_t>, std::less<>> enums_;
  std::map<std::string, bool, std::less<>> types_;
  std::map<std::string, std::vector<std::string>, std::less<>> files_;
};

// Registers the two enumerations (main.Response_Status, main.Response_Action), the four
// messages (main.Header, main.Request, main.SplashRedirect, main.Response) and the schema
// file message.proto. Registering them a second time into the same registry fails.
base::Status RegisterMessages(Registry& registry);

// The process-wide registry, holding the protocol's names from its first use.
const Registry& DefaultRegistry();

}  // namespace webgate::wire
