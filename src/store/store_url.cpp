#include "store/store_url.h"

#include <sys/un.h>

#include <charconv>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/url.h"

namespace webgate::store {

namespace {

constexpr std::string_view kHiddenPassword = "xxxxx";

// A whole decimal number from `low` to `high`.
std::optional<int> number(std::string_view text, int low, int high) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low ||
      value > high) {
    return std::nullopt;
  }
  return value;
}

base::Result<int> database(std::string_view text) {
  if (text.empty())
    return 0;
  const auto db = number(text, 0, 1 << 20);
  if (!db)
    return base::fail(fmt::format("database {} is not a number from 0", base::quoted(text)));
  return *db;
}

base::Status readUserinfo(const base::Url& url, StoreUrl& out) {
  if (!url.User)
    return {};
  out.user = url.User->Username;
  out.password = url.User->Password;
  out.hasPassword = url.User->PasswordSet;
  if (out.hasPassword && out.password.empty())
    return base::fail("the password is empty");
  if (!out.hasPassword && !out.user.empty()) {
    // "redis://secret@host" is how some clients write a bare password; taking it for a user
    // name would send it in the clear to the log.
    return base::fail("a user without a password: write the password as \":password@\"");
  }
  return {};
}

base::Result<StoreUrl> tcpStore(const base::Url& url) {
  StoreUrl out;
  out.kind = StoreUrl::Kind::Tcp;
  out.host = url.Hostname();
  if (out.host.empty())
    return base::fail("no host");
  if (const std::string port = url.Port(); !port.empty()) {
    const auto value = number(port, 1, 65535);
    if (!value)
      return base::fail(fmt::format("port {} is not 1 to 65535", base::quoted(port)));
    out.port = *value;
  } else if (url.Host.ends_with(':')) {
    return base::fail("port \"\" is not 1 to 65535");
  }
  std::string_view path = url.Path;
  if (path.starts_with('/'))
    path.remove_prefix(1);
  auto db = database(path);
  if (!db)
    return base::fail(db.error());
  out.db = *db;
  if (!url.RawQuery.empty())
    return base::fail("a redis:// URL takes no query");
  if (auto user = readUserinfo(url, out); !user)
    return base::fail(user.error());
  return out;
}

base::Result<StoreUrl> unixStore(const base::Url& url) {
  StoreUrl out;
  out.kind = StoreUrl::Kind::Unix;
  if (!url.Host.empty())
    return base::fail("a unix:// URL names no host: write unix:///path/to/redis.sock");
  out.path = url.Path;
  if (out.path.empty())
    return base::fail("no socket path");
  if (!out.path.starts_with('/'))
    return base::fail("the socket path must be absolute");
  if (out.path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return base::fail(
        fmt::format("the socket path is longer than {} bytes", sizeof(sockaddr_un{}.sun_path) - 1));
  }
  const base::ParsedQuery query = base::parseQuery(url.RawQuery);
  if (query.error)
    return base::fail("the query does not parse");
  for (const auto& [name, values] : query.values.all()) {
    if (name != "db")
      return base::fail(fmt::format("unknown query argument {}", base::quoted(name)));
  }
  auto db = database(query.values.get("db"));
  if (!db)
    return base::fail(db.error());
  out.db = *db;
  if (auto user = readUserinfo(url, out); !user)
    return base::fail(user.error());
  return out;
}

std::string redactedUserinfo(const StoreUrl& url) {
  if (!url.hasPassword && url.user.empty())
    return {};
  std::string text = base::queryEscape(url.user);
  if (url.hasPassword)
    text += ":" + std::string(kHiddenPassword);
  return text + "@";
}

}  // namespace

std::string StoreUrl::redacted() const {
  switch (kind) {
    case Kind::Memory:
      return "memory";
    case Kind::Tcp: {
      const std::string h = host.find(':') == std::string::npos ? host : "[" + host + "]";
      return fmt::format("redis://{}{}:{}/{}", redactedUserinfo(*this), h, port, db);
    }
    case Kind::Unix:
      return fmt::format("unix://{}{}{}", redactedUserinfo(*this), path,
                         db == 0 ? std::string() : "?db=" + std::to_string(db));
  }
  return {};
}

base::Result<StoreUrl> parseStoreUrl(std::string_view text) {
  if (text == "memory")
    return StoreUrl{};
  // The parser's own error quotes the whole text, password and all: it is not passed on.
  const auto url = base::parseUrl(text);
  if (!url || url->Scheme.empty() || !url->Opaque.empty() || url->OmitHost)
    return base::fail("not a URL, nor \"memory\"");
  if (!url->Fragment.empty())
    return base::fail("a fragment (\"#\") has no meaning here");
  if (url->Scheme == "redis")
    return tcpStore(*url);
  if (url->Scheme == "unix")
    return unixStore(*url);
  if (url->Scheme == "rediss")
    return base::fail("rediss:// (TLS) is not supported: use a Unix socket or a private network");
  return base::fail(
      fmt::format("unknown scheme {}: use redis:// or unix://", base::quoted(url->Scheme)));
}

}  // namespace webgate::store
