// A small engine for the subset of Go's text/template syntax that the captcha page files and
// the translation texts are written in: {{.Field}}, {{.}}, {{if}}/{{else}}/{{else if}}/{{end}},
// {{template "name" .}} with {{define "name"}}, {{/* comments */}}, {{- and -}} trimming and
// custom delimiters. Nothing is escaped on output; the callers escape what needs escaping.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace webgate::challenge {

// The data a template runs on: nothing (nil), a string, a boolean, an integer, a map from
// names to values, or a record. A map answers a missing key with nothing, which prints as
// "<no value>" and tests false; a record has a fixed set of fields, and naming a field it
// lacks is an execution error, as with a Go struct. Copies are cheap: maps and records are
// shared and never change after they are made.
class TemplateData {
 public:
  using Field = std::pair<std::string, TemplateData>;

  TemplateData() = default;
  TemplateData(std::string text) : value_(std::move(text)) {}
  TemplateData(std::string_view text) : value_(std::string(text)) {}
  TemplateData(const char* text) : value_(std::string(text)) {}
  TemplateData(bool flag) : value_(flag) {}
  template <typename Int>
  requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool> && !std::is_same_v<Int, char>)
      TemplateData(Int number)
      : value_(static_cast<std::int64_t>(number)) {}

  // A map; a later entry replaces an earlier one with the same key.
  static TemplateData map(std::vector<Field> entries);
  // A record named `typeName` (the name appears in errors) with its fields in order.
  static TemplateData record(std::string typeName, std::vector<Field> fields);

  bool isNil() const { return std::holds_alternative<std::monostate>(value_); }
  // Go's truth: nil, false, 0, "" and an empty map are false; a record is always true.
  bool truth() const;
  // The value as Go's fmt prints it with %v; nil prints as "<no value>".
  std::string print() const;

  // The value of `.name` on this value: a map's entry (nil when missing), a record's field,
  // nil on nil. A record without that field, or a string, boolean or integer, is an error
  // such as "can't evaluate field X in type string".
  base::Result<TemplateData> field(std::string_view name) const;

 private:
  struct Fields {
    bool record = false;
    std::string typeName;
    std::vector<Field> entries;  // a map's in key order, a record's as given
  };

  std::variant<std::monostate, std::string, bool, std::int64_t, std::shared_ptr<const Fields>>
      value_;
};

namespace templ {
struct Tree;
}

// A set of named templates that can include one another by name, like a Go template with its
// associated templates. Parsing adds to the set; executing only reads it, so one set may be
// executed from any number of threads at once once parsing has ended.
class TemplateSet {
 public:
  // Empty delimiters stand for the defaults "{{" and "}}".
  explicit TemplateSet(std::string_view leftDelim = {}, std::string_view rightDelim = {});

  // Parses `text` as the template `name`; the {{define}}s in it join the set too. A name
  // that is already in the set is replaced, unless the new text is empty (only white space
  // and comments). On a parse error nothing is added and the error reads like Go's:
  // "template: name:3: unexpected {{end}}".
  base::Status parse(std::string_view name, std::string_view text);

  // Runs the template `name` on `data` and returns its output. Errors name the template,
  // line and column and the action: "template: name:1:2: executing "name" at <.X>: ...".
  base::Result<std::string> execute(std::string_view name, const TemplateData& data) const;

  bool defines(std::string_view name) const;

 private:
  std::string leftDelim_;
  std::string rightDelim_;
  std::map<std::string, std::shared_ptr<const templ::Tree>, std::less<>> trees_;
};

}  // namespace webgate::challenge
