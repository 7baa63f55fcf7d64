#include "proxylist/source.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace webgate::proxylist {

namespace {

using nlohmann::json;

std::string typeError(std::string_view where, const json& value, std::string_view wanted) {
  return "decode index: " + std::string(where) + " is " +
         (value.is_array() || value.is_object() ? "an " : "a ") + value.type_name() + ", not " +
         std::string(wanted);
}

// Reads the optional string under `key` of `object` into `out`; null leaves it empty.
base::Status readString(const json& object, const char* key, std::string_view where,
                        std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null())
    return {};
  if (!it->is_string())
    return base::fail(typeError(where, *it, "a string"));
  out = it->get<std::string>();
  return {};
}

base::Status readGroups(const json& object, std::string_view where, std::vector<std::string>& out) {
  const auto it = object.find("groups");
  if (it == object.end() || it->is_null())
    return {};
  if (!it->is_array())
    return base::fail(typeError(where, *it, "an array"));
  for (std::size_t i = 0; i < it->size(); ++i) {
    const json& group = (*it)[i];
    if (group.is_null()) {
      out.emplace_back();
    } else if (group.is_string()) {
      out.push_back(group.get<std::string>());
    } else {
      return base::fail(
          typeError(std::string(where) + "[" + std::to_string(i) + "]", group, "a string"));
    }
  }
  return {};
}

base::Result<SourceItem> readItem(const json& value, std::size_t index) {
  const std::string where = "items[" + std::to_string(index) + "]";
  SourceItem item;
  if (value.is_null())
    return item;
  if (!value.is_object())
    return base::fail(typeError(where, value, "an object"));
  base::Status status = readString(value, "name", where + ".name", item.Name);
  if (status)
    status = readString(value, "url", where + ".url", item.Url);
  if (status)
    status = readString(value, "modified", where + ".modified", item.Modified);
  if (status)
    status = readString(value, "md5sum", where + ".md5sum", item.Md5sum);
  if (status)
    status = readGroups(value, where + ".groups", item.Groups);
  if (!status)
    return std::unexpected(status.error());
  return item;
}

base::Result<json> parseJson(std::string_view content) {
  try {
    return json::parse(content);
  } catch (const json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view text = e.what();
    if (text.starts_with('[')) {
      const std::size_t close = text.find("] ");
      if (close != std::string_view::npos)
        text.remove_prefix(close + 2);
    }
    return base::fail("decode index: " + std::string(text));
  }
}

// Go's filepath.Clean: doubled separators, "." elements and ".." elements after a name are
// resolved; ".." at the root is dropped; the empty path is ".".
std::string cleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  for (const std::string_view part : base::split(path, '/')) {
    if (part.empty() || part == ".")
      continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0)
      out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace

base::Result<SourceStructure> decodeIndex(std::string_view content) {
  const auto parsed = parseJson(content);
  if (!parsed)
    return std::unexpected(parsed.error());
  const json& root = *parsed;
  SourceStructure index;
  if (root.is_null())
    return index;
  if (!root.is_object())
    return base::fail(typeError("the index", root, "an object"));
  base::Status status = readString(root, "version", "version", index.Version);
  if (status)
    status = readString(root, "type", "type", index.Type);
  if (!status)
    return std::unexpected(status.error());
  const auto items = root.find("items");
  if (items == root.end() || items->is_null())
    return index;
  if (!items->is_array())
    return base::fail(typeError("items", *items, "an array"));
  for (std::size_t i = 0; i < items->size(); ++i) {
    auto item = readItem((*items)[i], i);
    if (!item)
      return std::unexpected(item.error());
    index.Items.push_back(std::move(*item));
  }
  return index;
}

bool isProxy(std::span<const std::string> groups) {
  return std::ranges::find(groups, std::string_view("proxy")) != groups.end();
}

std::optional<std::string> listFilePath(std::string_view indexPath, std::string_view name) {
  // open() would stop at a NUL ("\u0000" in the JSON) and read another file than named.
  if (name.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::vector<std::string_view> parts;
  for (const std::string_view part : base::split(name, '/')) {
    if (part.empty() || part == ".")
      continue;
    if (part == "..") {
      if (parts.empty())
        return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty())
    return std::nullopt;
  const std::size_t slash = indexPath.rfind('/');
  std::string path;
  if (slash != std::string_view::npos) {
    path = cleanPath(slash == 0 ? "/" : indexPath.substr(0, slash));
    if (path == ".") {
      path.clear();
    } else if (path != "/") {
      path += '/';
    }
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0)
      path += '/';
    path += parts[i];
  }
  return path;
}

std::string labelFromPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.ends_with(".txt"))
    name.remove_suffix(4);
  return std::string(name);
}

}  // namespace webgate::proxylist
