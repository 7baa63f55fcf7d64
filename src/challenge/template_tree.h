// The parsed form of a template, shared by the parser and the executor. Internal to the
// template engine; the interface is template.h.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "challenge/template.h"

namespace webgate::challenge::templ {

// Where a node starts in the text that was parsed: the line (from 1) and the byte offset
// within that line (from 0), as Go reports them.
struct Position {
  int line = 1;
  int column = 0;
};

// A value in an action: dot, "$" (the data the template was called with), either followed
// by a chain of field names, or a constant.
struct Operand {
  enum class Kind { Dot, Root, Constant };
  Kind kind = Kind::Dot;
  std::vector<std::string> fields;
  TemplateData constant;
  std::string source;  // as written, for errors: ".A.B", "$", "\"text\""
  Position position;
};

struct Node;
using NodeList = std::vector<Node>;

struct TextNode {
  std::string text;
};

struct PrintNode {
  Operand value;
};

struct IfNode {
  Operand condition;
  NodeList then;
  NodeList otherwise;
};

struct CallNode {
  std::string name;
  std::optional<Operand> argument;
  Position position;
  std::string source;  // {{template "name" .}}
};

struct Node {
  std::variant<TextNode, PrintNode, IfNode, CallNode> value;
};

// One named template.
struct Tree {
  std::string name;
  std::string parseName;  // the template whose text held it, for error positions
  NodeList root;
  // Only white space and comments: such a text does not replace an existing definition.
  bool empty = true;
};

// Parses `text` as the template `name`: its own tree first, then one per {{define}}.
base::Result<std::vector<std::shared_ptr<const Tree>>> parse(std::string_view name,
                                                             std::string_view text,
                                                             std::string_view leftDelim,
                                                             std::string_view rightDelim);

using TreeMap = std::map<std::string, std::shared_ptr<const Tree>, std::less<>>;

base::Result<std::string> execute(const TreeMap& trees, const Tree& tree, const TemplateData& data);

}  // namespace webgate::challenge::templ
