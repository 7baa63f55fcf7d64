// `webgated -t`: reads the configuration and every file a start would read (key file,
// translations, captcha templates, list files, proxy index and lists) without touching the
// kernel or the firewall, and says what is wrong, so that a reload is sent only to a
// configuration that will start.
#pragma once

#include <string>
#include <vector>

namespace webgate::daemon {

struct ConfigCheck {
  std::vector<std::string> faults;    // a start would fail, or run without what was meant
  std::vector<std::string> warnings;  // a start would go on, as the operator may intend
};

ConfigCheck checkConfiguration(const std::string& path);

}  // namespace webgate::daemon
