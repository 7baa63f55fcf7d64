// The built-in splash page: a short notice in the client's language and a script that adds the
// two halves of the challenge and at once requests the validation path with the sum. Values
// are inserted verbatim, without escaping: the tokens must land in the script as code, and
// the other values are the daemon's own texts and settings.
#pragma once

#include <string>

namespace webgate::challenge {

struct splashPageArgs {
  std::string Title;
  std::string Message;
  std::string ValidatePath;
  std::string ValidateArg;
  std::string WestToken;
  std::string EastToken;
};

std::string renderSplashPage(const splashPageArgs& args);

}  // namespace webgate::challenge
