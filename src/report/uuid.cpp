#include "report/uuid.h"

#include "base/strings.h"

namespace webgate::report {

namespace {

constexpr std::array<std::size_t, 16> kPairsWithDashes = {0,  2,  4,  6,  9,  11, 14, 16,
                                                          19, 21, 24, 26, 28, 30, 32, 34};
constexpr std::string_view kUrnPrefix = "urn:uuid:";

std::optional<std::uint8_t> hexPair(std::string_view text, std::size_t at) {
  const int hi = base::hexDigitValue(text[at]);
  const int lo = base::hexDigitValue(text[at + 1]);
  if (hi < 0 || lo < 0)
    return std::nullopt;
  return static_cast<std::uint8_t>(hi << 4 | lo);
}

std::optional<uuid> parseDashed(std::string_view text) {
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
    return std::nullopt;
  uuid id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto byte = hexPair(text, kPairsWithDashes[i]);
    if (!byte)
      return std::nullopt;
    id[i] = *byte;
  }
  return id;
}

}  // namespace

std::optional<uuid> parseUUID(std::string_view text) {
  switch (text.size()) {
    case 32: {
      uuid id{};
      for (std::size_t i = 0; i < id.size(); ++i) {
        const auto byte = hexPair(text, 2 * i);
        if (!byte)
          return std::nullopt;
        id[i] = *byte;
      }
      return id;
    }
    case 36:
      return parseDashed(text);
    case 45:
      if (base::toLowerAscii(text.substr(0, kUrnPrefix.size())) != kUrnPrefix)
        return std::nullopt;
      return parseDashed(text.substr(kUrnPrefix.size()));
    default:
      return std::nullopt;
  }
}

std::string noDashString(const uuid& id) {
  return base::hexLower(id);
}

}  // namespace webgate::report
