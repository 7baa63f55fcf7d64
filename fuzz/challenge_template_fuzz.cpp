// The template engine as the captcha page files use it. The input's first line names the
// delimiters ("<left> <right>", empty for the defaults); the rest holds up to three
// templates separated by NUL bytes, parsed as "captcha_index", "head" and "body" into one
// set and run on the page's record and on a map.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "challenge/template.h"
#include "fuzz_support.h"

namespace {

using namespace webgate;
using challenge::TemplateData;

const TemplateData& pageRecord() {
  static const TemplateData record = TemplateData::record(
      "captchaPageArgs", {{"Invisible", true},
                          {"Domain", "example.org"},
                          {"SiteKey", "site-key"},
                          {"Locale", "de"},
                          {"Count", 3},
                          {"Empty", ""},
                          {"Nested", TemplateData::map({{"A", "a"}, {"B", false}})}});
  return record;
}

const TemplateData& pageMap() {
  static const TemplateData map =
      TemplateData::map({{"ClientIP", "192.0.2.1"}, {"Zero", 0}, {"Record", pageRecord()}});
  return map;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Pieces lines(data, size, '\n');
  fuzz::Pieces delims(lines.next(), ' ');
  const std::string_view left = delims.next();
  const std::string_view right = delims.rest();

  challenge::TemplateSet set(left, right);
  fuzz::Pieces texts(lines.rest(), '\0');
  for (const char* name : {"captcha_index", "head", "body"}) {
    const bool before = set.defines(name);
    if (!set.parse(name, texts.next())) {
      // A text that does not parse adds nothing.
      FUZZ_CHECK(set.defines(name) == before);
    }
  }
  for (const char* name : {"captcha_index", "head", "body"}) {
    if (!set.defines(name))
      continue;
    (void)set.execute(name, pageRecord());
    (void)set.execute(name, pageMap());
    (void)set.execute(name, TemplateData());
  }
  return 0;
}
