// A translation file as the captcha page's localisation loads it: the input is the TOML
// text of "active.de.toml" in an otherwise empty translations directory; every page text is
// then asked for in German.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "challenge/i18n.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  webgate::fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace webgate;
  namespace ch = challenge;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto dir = fuzz::scratchDir() / "translations";
  std::filesystem::create_directories(dir);
  fuzz::writeFile(dir / "active.de.toml", text);

  const auto bundle = ch::Bundle::load(dir.string());
  if (!bundle)
    return 0;
  const std::vector<std::string> languages = (*bundle)->languages();
  FUZZ_CHECK(!languages.empty() && languages.front() == "en");

  const ch::Localizer localizer(*bundle, {"de"});
  const ch::TemplateData args = ch::TemplateData::map({{"ClientIP", "192.0.2.1"}});
  for (const ch::DefaultMessage* message : {&ch::kNoticeMessage, &ch::kConfirmMessage,
                                            &ch::kUnblockedMessage, &ch::kProtectedByMessage}) {
    if (const auto localized = localizer.localize(*message, args))
      FUZZ_CHECK(localized->tag == localizer.matchedTag());
  }
  return 0;
}
