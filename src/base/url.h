// URLs as the web server hands them over, parsed the way Go's net/url parses them: the
// request URL's host, path and query drive the decision, the re-serialised URL is where a
// solved challenge sends the client back to, and the same escaping rules build form bodies.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace webgate::base {

// The user part of an authority ("user:password@").
struct Userinfo {
  std::string Username;
  std::string Password;
  bool PasswordSet = false;

  // The escaped text, as it stands before the "@".
  std::string String() const;
  bool operator==(const Userinfo&) const = default;
};

// Query arguments: name to values, each name's values in the order they stand in the query.
class QueryValues {
 public:
  // The first value of `name`, empty when there is none.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  const std::vector<std::string>* values(std::string_view name) const;
  void add(std::string name, std::string value);
  void set(std::string name, std::string value);
  // The form-urlencoded text ("a=1&b=2"), names in ascending order, each name's values in
  // their order; empty for no values.
  std::string encode() const;
  const std::map<std::string, std::vector<std::string>, std::less<>>& all() const {
    return values_;
  }
  bool empty() const { return values_.empty(); }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// A parsed URL: [scheme:][//[userinfo@]host][/]path[?query][#fragment], or scheme:opaque.
struct Url {
  std::string Scheme;  // lower case
  std::string Opaque;  // the rest of a URL with a scheme whose rest does not start with "/"
  std::optional<Userinfo> User;
  std::string Host;         // host or host:port, unescaped
  std::string Path;         // unescaped
  std::string RawPath;      // the escaped path as written, kept only when it differs from the
                            // default escaping of Path
  bool OmitHost = false;    // "scheme:/path": an authority that was absent, not empty
  bool ForceQuery = false;  // a "?" with nothing after it
  std::string RawQuery;     // escaped, without the "?"
  std::string Fragment;     // unescaped, without the "#"
  std::string RawFragment;

  // The host without a port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port digits, empty when there are none.
  std::string Port() const;
  // The query arguments; malformed pairs are skipped.
  QueryValues Query() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  bool IsAbs() const { return !Scheme.empty(); }
  // The URL re-assembled as text.
  std::string String() const;
};

// Parses an absolute or relative URL. Errors read like
// `parse "http://a b": invalid character " " in host name`.
Result<Url> parseUrl(std::string_view raw);

// The form-urlencoded query: "&"-separated name=value pairs. Pairs that hold a ";" or a bad
// escape are skipped and the first such fault is returned as the error, next to the pairs
// that did parse.
struct ParsedQuery {
  QueryValues values;
  std::optional<Error> error;
};
ParsedQuery parseQuery(std::string_view query);

// Escaping for a query component: every byte but letters, digits and -_.~ becomes %XX,
// a blank becomes "+".
std::string queryEscape(std::string_view text);
// The reverse of queryEscape; "+" is a blank. A "%" not followed by two hex digits fails
// with `invalid URL escape "%zz"`.
Result<std::string> queryUnescape(std::string_view text);
// Escaping for one path segment ("/" escaped too), and its reverse ("+" stays "+").
std::string pathEscape(std::string_view text);
Result<std::string> pathUnescape(std::string_view text);

}  // namespace webgate::base
