// Loading the translation files of the translations directory into a bundle.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/strings.h"
#include "challenge/i18n_bundle.h"

namespace webgate::challenge {

namespace {

constexpr std::string_view kPrefix = "active.";
constexpr std::string_view kSuffix = ".toml";

// "op path: cause", the way the daemon names a failed file operation.
base::Error pathError(std::string_view op, std::string_view path, int err) {
  return base::Error::fromErrno(err).wrap(fmt::format("{} {}", op, path));
}

bool isTranslationFile(std::string_view name) {
  return name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
         name.ends_with(kSuffix);
}

// The names of the translation files in `dir`, in byte order.
base::Result<std::vector<std::string>> listTranslationFiles(const std::string& dir) {
  const std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), ::closedir);
  if (!stream)
    return std::unexpected(pathError("open", dir, errno));
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0)
        return std::unexpected(pathError("readdirent", dir, errno));
      break;
    }
    if (isTranslationFile(entry->d_name))
      names.emplace_back(entry->d_name);
  }
  std::ranges::sort(names);
  return names;
}

base::Result<std::string> readWholeFile(const std::string& path) {
  // O_NONBLOCK: a FIFO under a translation file's name must not stall the daemon's start.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd)
    return std::unexpected(pathError("open", path, errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    return std::unexpected(pathError("stat", path, errno));
  if (S_ISDIR(info.st_mode))
    return std::unexpected(pathError("read", path, EISDIR));
  if (!S_ISREG(info.st_mode)) {
    return base::fail(fmt::format("read {}: not a regular file", path));
  }
  std::string content;
  char buffer[16384];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return std::unexpected(pathError("read", path, errno));
    if (got == 0)
      break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

// The language of "active.<tag>.toml": the text between the name's last two full stops.
std::optional<icu::Locale> fileLanguage(std::string_view name) {
  name.remove_suffix(kSuffix.size());
  const std::string_view tag = name.substr(name.rfind('.') + 1);
  auto locale = parseLanguageTag(tag);
  if (!locale || canonicalTag(*locale) == "und")
    return std::nullopt;
  return locale;
}

bool isPluralForm(std::string_view key) {
  return key == "zero" || key == "one" || key == "two" || key == "few" || key == "many" ||
         key == "other";
}

bool isReservedKey(std::string_view key) {
  return isPluralForm(key) || key == "id" || key == "description" || key == "hash" ||
         key == "leftdelim" || key == "rightdelim";
}

// One message from its TOML value; nothing when it holds no text at all, which leaves the
// message out as if it were not there.
base::Result<std::optional<TranslatedMessage>> readMessage(const std::string& id,
                                                           const toml::node& node) {
  std::map<std::string, std::string> fields;
  if (const auto* text = node.as_string()) {
    fields["other"] = text->get();
  } else if (const auto* table = node.as_table()) {
    for (const auto& [key, value] : *table) {
      std::string name = base::toLowerAscii(key.str());
      if (!isReservedKey(name))
        continue;
      const auto* field = value.as_string();
      if (field == nullptr) {
        return base::fail(fmt::format("message {}: value of {} is not a string", base::quoted(id),
                                      base::quoted(key.str())));
      }
      fields[std::move(name)] = field->get();
    }
  }
  if (fields.empty()) {
    return base::fail(
        fmt::format("message {}: expected a string or a table with \"other\"", base::quoted(id)));
  }
  const bool anyText = std::ranges::any_of(
      fields, [](const auto& field) { return isPluralForm(field.first) && !field.second.empty(); });
  if (!anyText)
    return std::nullopt;
  TranslatedMessage message;
  const std::string& other = fields["other"];
  if (other.empty()) {
    message.lacksOther = true;
    return message;
  }
  TemplateSet set(fields["leftdelim"], fields["rightdelim"]);
  if (auto parsed = set.parse(id, other); !parsed) {
    message.parseError = parsed.error();
  } else {
    message.other = std::move(set);
  }
  return message;
}

base::Status loadFile(Bundle::Impl& impl, const std::string& path, std::string_view name) {
  const auto locale = fileLanguage(name);
  if (!locale)
    return base::fail(fmt::format("no language found in {}", base::quoted(path)));
  auto content = readWholeFile(path);
  if (!content)
    return std::unexpected(content.error());
  toml::table document;
  try {
    document = toml::parse(*content, path);
  } catch (const toml::parse_error& e) {
    return base::fail(fmt::format("line {}, column {}: {}", e.source().begin.line,
                                  e.source().begin.column, e.description()));
  }
  const std::string tag = canonicalTag(*locale);
  auto language = std::ranges::find(impl.languages, tag, &BundleLanguage::tag);
  if (language == impl.languages.end()) {
    impl.languages.push_back(BundleLanguage{tag, *locale, {}});
    language = impl.languages.end() - 1;
  }
  for (const auto& [key, value] : document) {
    std::string id(key.str());
    auto message = readMessage(id, value);
    if (!message)
      return std::unexpected(message.error());
    if (*message) {
      language->messages.insert_or_assign(std::move(id), std::move(**message));
    } else {
      language->messages.erase(id);
    }
  }
  return {};
}

}  // namespace

base::Result<std::shared_ptr<const Bundle>> Bundle::load(std::string_view translationsDir) {
  const std::string dir(translationsDir);
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) {
    return std::unexpected(
        pathError("stat", dir, errno).wrap("i18n: failed to open translations dir"));
  }
  if (!S_ISDIR(info.st_mode)) {
    std::string_view last = dir;
    while (last.size() > 1 && last.ends_with('/'))
      last.remove_suffix(1);
    last = last.substr(last.rfind('/') == std::string_view::npos ? 0 : last.rfind('/') + 1);
    return base::fail(fmt::format("i18n: {} is not a dir", last));
  }
  auto names = listTranslationFiles(dir);
  if (!names)
    return std::unexpected(names.error().wrap("i18n: failed to load translations"));

  auto impl = std::make_unique<Impl>();
  impl->languages.push_back(BundleLanguage{std::string(kDefaultLanguage), icu::Locale("en"), {}});
  for (const auto& name : *names) {
    const std::string path = (std::filesystem::path(dir) / name).lexically_normal().string();
    if (auto loaded = loadFile(*impl, path, name); !loaded) {
      return std::unexpected(
          loaded.error().wrap(fmt::format("i18n: failed to load translation {}", path)));
    }
  }
  if (auto built = buildMatcher(*impl); !built) {
    return std::unexpected(built.error().wrap("i18n: failed to load translations"));
  }
  return std::make_shared<const Bundle>(std::move(impl));
}

}  // namespace webgate::challenge
