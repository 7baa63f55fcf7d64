#include "base/url.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace webgate::base {

namespace {

// Which part of a URL a text belongs to: each part leaves other reserved characters alone.
enum class Part { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(char c) {
  return hexDigitValue(c) >= 0;
}

// The value of a digit already checked with isHex.
unsigned char unhex(char c) {
  return static_cast<unsigned char>(hexDigitValue(c));
}

bool shouldEscape(unsigned char c, Part part) {
  if (isAlnum(c))
    return false;
  if (part == Part::Host || part == Part::Zone) {
    // Sub-delims may stand in a reg-name; ":" and "[]" belong to host:port and IPv6
    // literals; < > " are left too because parsing would refuse their escaped form.
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (part) {
        case Part::Path:
          return c == '?';
        case Part::PathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Part::UserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::QueryComponent:
          return true;
        case Part::Fragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (part == Part::Fragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

Error escapeError(std::string_view bad) {
  return Error("invalid URL escape " + quoted(bad));
}

Result<std::string> unescape(std::string_view s, Part part) {
  bool changes = false;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      changes = true;
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return fail(escapeError(s.substr(i, 3)));
      }
      // A host may %-encode only non-ASCII bytes, but "%25" introduces an IPv6 zone.
      if (part == Part::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return fail(escapeError(s.substr(i, 3)));
      }
      if (part == Part::Zone) {
        const auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && shouldEscape(v, Part::Host)) {
          return fail(escapeError(s.substr(i, 3)));
        }
      }
      i += 3;
      continue;
    }
    if (c == '+') {
      changes = changes || part == Part::QueryComponent;
    } else if ((part == Part::Host || part == Part::Zone) && c < 0x80 && shouldEscape(c, part)) {
      return fail("invalid character " + quoted(s.substr(i, 1)) + " in host name");
    }
    ++i;
  }
  if (!changes)
    return std::string(s);

  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && part == Part::QueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string escape(std::string_view s, Part part) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && part == Part::QueryComponent) {
      out.push_back('+');
    } else if (shouldEscape(c, part)) {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Whether `s` may stand as an escaped path as it is: pchar plus "%" and the brackets that
// browsers leave alone.
bool validEncoded(std::string_view s, Part part) {
  for (const char ch : s) {
    switch (ch) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        break;
      default:
        if (shouldEscape(static_cast<unsigned char>(ch), part))
          return false;
    }
  }
  return true;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty())
    return true;
  if (port.front() != ':')
    return false;
  for (const char c : port.substr(1)) {
    if (c < '0' || c > '9')
      return false;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (const char ch : s) {
    if (isAlnum(static_cast<unsigned char>(ch)))
      continue;
    switch (ch) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool hasControlByte(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F)
      return true;
  }
  return false;
}

struct SchemeSplit {
  std::string_view scheme;
  std::string_view rest;
};

// A scheme is a letter followed by letters, digits, "+", "-" or "."; anything else before
// the first ":" means there is no scheme.
Result<SchemeSplit> getScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0)
        return SchemeSplit{{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0)
        return fail("missing protocol scheme");
      return SchemeSplit{raw.substr(0, i), raw.substr(i + 1)};
    }
    return SchemeSplit{{}, raw};
  }
  return SchemeSplit{{}, raw};
}

Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos)
      return fail("missing ']' in host");
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return fail("invalid port " + quoted(colonPort) + " after host");
    }
    // RFC 6874: "%25" starts the zone, which may escape what a host may not.
    const auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto head = unescape(host.substr(0, zone), Part::Host);
      if (!head)
        return fail(head.error());
      auto zonePart = unescape(host.substr(zone, close - zone), Part::Zone);
      if (!zonePart)
        return fail(zonePart.error());
      auto tail = unescape(host.substr(close), Part::Host);
      if (!tail)
        return fail(tail.error());
      return *head + *zonePart + *tail;
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return fail("invalid port " + quoted(colonPort) + " after host");
    }
  }
  return unescape(host, Part::Host);
}

Status parseAuthority(std::string_view authority, Url& url) {
  const auto at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host)
    return fail(host.error());
  url.Host = std::move(*host);
  if (at == std::string_view::npos)
    return {};

  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo))
    return fail("net/url: invalid userinfo");
  Userinfo user;
  const auto colon = userinfo.find(':');
  auto name = unescape(userinfo.substr(0, colon), Part::UserPassword);
  if (!name)
    return fail(name.error());
  user.Username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1), Part::UserPassword);
    if (!password)
      return fail(password.error());
    user.Password = std::move(*password);
    user.PasswordSet = true;
  }
  url.User = std::move(user);
  return {};
}

Status setPath(std::string_view raw, Url& url) {
  auto path = unescape(raw, Part::Path);
  if (!path)
    return fail(path.error());
  url.Path = std::move(*path);
  url.RawPath = escape(url.Path, Part::Path) == raw ? std::string() : std::string(raw);
  return {};
}

Status setFragment(std::string_view raw, Url& url) {
  auto fragment = unescape(raw, Part::Fragment);
  if (!fragment)
    return fail(fragment.error());
  url.Fragment = std::move(*fragment);
  url.RawFragment = escape(url.Fragment, Part::Fragment) == raw ? std::string() : std::string(raw);
  return {};
}

// Everything but the fragment.
Result<Url> parseReference(std::string_view raw) {
  if (hasControlByte(raw))
    return fail("net/url: invalid control character in URL");
  Url url;
  if (raw == "*") {
    url.Path = "*";
    return url;
  }
  auto split = getScheme(raw);
  if (!split)
    return fail(split.error());
  url.Scheme = toLowerAscii(split->scheme);
  std::string_view rest = split->rest;

  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    url.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (const auto q = rest.find('?'); q != std::string_view::npos) {
    url.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.Scheme.empty()) {
      // A rootless path after a scheme is opaque (mailto:someone).
      url.Opaque = std::string(rest);
      return url;
    }
    // A relative path whose first segment holds ":" would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }

  if ((!url.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto done = parseAuthority(authority, url); !done)
      return fail(done.error());
  } else if (!url.Scheme.empty() && rest.starts_with('/')) {
    url.OmitHost = true;
  }
  if (auto done = setPath(rest, url); !done)
    return fail(done.error());
  return url;
}

Error parseError(std::string_view raw, const Error& cause) {
  return Error("parse " + quoted(raw) + ": " + cause.text());
}

}  // namespace

std::string Userinfo::String() const {
  std::string out = escape(Username, Part::UserPassword);
  if (PasswordSet)
    out += ":" + escape(Password, Part::UserPassword);
  return out;
}

std::string QueryValues::get(std::string_view name) const {
  const auto* list = values(name);
  return list == nullptr || list->empty() ? std::string() : list->front();
}

bool QueryValues::has(std::string_view name) const {
  return values_.contains(name);
}

const std::vector<std::string>* QueryValues::values(std::string_view name) const {
  const auto it = values_.find(name);
  return it == values_.end() ? nullptr : &it->second;
}

void QueryValues::add(std::string name, std::string value) {
  const auto it = values_.find(name);
  if (it != values_.end()) {
    it->second.push_back(std::move(value));
  } else {
    values_.emplace(std::move(name), std::vector<std::string>{std::move(value)});
  }
}

void QueryValues::set(std::string name, std::string value) {
  values_.insert_or_assign(std::move(name), std::vector<std::string>{std::move(value)});
}

std::string QueryValues::encode() const {
  std::string out;
  for (const auto& [name, list] : values_) {
    const std::string key = queryEscape(name);
    for (const auto& value : list) {
      if (!out.empty())
        out.push_back('&');
      out += key;
      out.push_back('=');
      out += queryEscape(value);
    }
  }
  return out;
}

std::string Url::Hostname() const {
  std::string_view host = Host;
  const auto colon = host.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    host = host.substr(0, colon);
  }
  if (host.starts_with('[') && host.ends_with(']'))
    host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::string Url::Port() const {
  std::string_view host = Host;
  const auto colon = host.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    return std::string(host.substr(colon + 1));
  }
  return {};
}

QueryValues Url::Query() const {
  return parseQuery(RawQuery).values;
}

std::string Url::EscapedPath() const {
  if (!RawPath.empty() && validEncoded(RawPath, Part::Path)) {
    if (auto path = unescape(RawPath, Part::Path); path && *path == Path)
      return RawPath;
  }
  if (Path == "*")
    return "*";
  return escape(Path, Part::Path);
}

std::string Url::EscapedFragment() const {
  if (!RawFragment.empty() && validEncoded(RawFragment, Part::Fragment)) {
    if (auto fragment = unescape(RawFragment, Part::Fragment); fragment && *fragment == Fragment) {
      return RawFragment;
    }
  }
  return escape(Fragment, Part::Fragment);
}

std::string Url::String() const {
  std::string out;
  if (!Scheme.empty()) {
    out += Scheme;
    out.push_back(':');
  }
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if ((!Scheme.empty() || !Host.empty() || User) && !(OmitHost && Host.empty() && !User)) {
      if (!Host.empty() || !Path.empty() || User)
        out += "//";
      if (User) {
        out += User->String();
        out.push_back('@');
      }
      out += escape(Host, Part::Host);
    }
    const std::string path = EscapedPath();
    if (!path.empty() && path.front() != '/' && !Host.empty())
      out.push_back('/');
    // A first segment with ":" would read as a scheme: "./" keeps it a path.
    if (out.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) {
      out += "./";
    }
    out += path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    out.push_back('?');
    out += RawQuery;
  }
  if (!Fragment.empty()) {
    out.push_back('#');
    out += EscapedFragment();
  }
  return out;
}

Result<Url> parseUrl(std::string_view raw) {
  const auto hash = raw.find('#');
  const std::string_view reference = raw.substr(0, hash);
  auto url = parseReference(reference);
  if (!url)
    return fail(parseError(reference, url.error()));
  if (hash == std::string_view::npos || hash + 1 == raw.size())
    return url;
  if (auto done = setFragment(raw.substr(hash + 1), *url); !done) {
    return fail(parseError(raw, done.error()));
  }
  return url;
}

ParsedQuery parseQuery(std::string_view query) {
  ParsedQuery parsed;
  auto note = [&parsed](Error error) {
    if (!parsed.error)
      parsed.error = std::move(error);
  };
  for (const std::string_view pair : split(query, '&')) {
    if (pair.find(';') != std::string_view::npos) {
      note(Error("invalid semicolon separator in query"));
      continue;
    }
    if (pair.empty())
      continue;
    const auto eq = pair.find('=');
    auto name = queryUnescape(pair.substr(0, eq));
    if (!name) {
      note(name.error());
      continue;
    }
    auto value =
        queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) {
      note(value.error());
      continue;
    }
    parsed.values.add(std::move(*name), std::move(*value));
  }
  return parsed;
}

std::string queryEscape(std::string_view text) {
  return escape(text, Part::QueryComponent);
}

Result<std::string> queryUnescape(std::string_view text) {
  return unescape(text, Part::QueryComponent);
}

std::string pathEscape(std::string_view text) {
  return escape(text, Part::PathSegment);
}

Result<std::string> pathUnescape(std::string_view text) {
  return unescape(text, Part::PathSegment);
}

}  // namespace webgate::base
