// Lexer and parser of the template subset. The texts and positions of the errors follow Go's
// text/template, so that a template that Go rejects is rejected here with the same words.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/strings.h"
#include "challenge/template_tree.h"

namespace webgate::challenge::templ {

namespace {

// Deeper nesting than this is refused, so that a hostile text cannot exhaust the stack.
constexpr int kMaxNesting = 100;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isIdentStart(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || u >= 0x80;
}

bool isIdentChar(char c) {
  return isIdentStart(c) || (c >= '0' && c <= '9');
}

std::string_view trimRightSpace(std::string_view text) {
  while (!text.empty() && isSpace(text.back()))
    text.remove_suffix(1);
  return text;
}

enum class TokenType {
  Text,
  LeftDelim,
  RightDelim,
  Dot,
  Field,     // .A.B
  Root,      // $ or $.A.B
  String,    // "..." or `...`
  Bool,      // true, false
  Keyword,   // if else end template define, and those this engine does not run
  Function,  // any other word: Go would look it up as a function
  Eof,
};

struct Token {
  TokenType type = TokenType::Eof;
  std::string text;  // the source text; for Text and String the value
  std::size_t offset = 0;
  std::vector<std::string> fields;
};

// The lexer's failure: the message and where it happened.
struct LexError {
  std::string message;
  std::size_t offset = 0;
};

// Go's strconv.Unquote for a double-quoted literal (the quotes included).
std::expected<std::string, std::string> unquote(std::string_view literal) {
  std::string out;
  const std::string_view body = literal.substr(1, literal.size() - 2);
  const std::unexpected<std::string> invalid("invalid syntax");
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') {
      out.push_back(body[i]);
      continue;
    }
    if (++i == body.size())
      return invalid;
    const char c = body[i];
    switch (c) {
      case 'a':
        out.push_back('\a');
        continue;
      case 'b':
        out.push_back('\b');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'v':
        out.push_back('\v');
        continue;
      case '\\':
        out.push_back('\\');
        continue;
      case '"':
        out.push_back('"');
        continue;
      default:
        break;
    }
    if (c >= '0' && c <= '7') {
      if (body.size() - i < 3)
        return invalid;
      unsigned value = 0;
      for (std::size_t k = 0; k < 3; ++k) {
        const char d = body[i + k];
        if (d < '0' || d > '7')
          return invalid;
        value = value * 8 + static_cast<unsigned>(d - '0');
      }
      if (value > 0xFF)
        return invalid;
      out.push_back(static_cast<char>(value));
      i += 2;
      continue;
    }
    const std::size_t digits = c == 'x' ? 2 : c == 'u' ? 4 : c == 'U' ? 8 : 0;
    if (digits == 0 || body.size() - i - 1 < digits)
      return invalid;
    std::uint32_t value = 0;
    for (std::size_t k = 1; k <= digits; ++k) {
      const int h = base::hexDigitValue(body[i + k]);
      if (h < 0)
        return invalid;
      value = value * 16 + static_cast<std::uint32_t>(h);
    }
    i += digits;
    if (c == 'x') {
      out.push_back(static_cast<char>(value));
    } else {
      if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return invalid;
      base::appendUtf8(out, value);
    }
  }
  return out;
}

class Lexer {
 public:
  Lexer(std::string_view input, std::string_view left, std::string_view right)
      : input_(input), left_(left), right_(right) {}

  std::expected<std::vector<Token>, LexError> run() {
    while (pos_ < input_.size()) {
      if (auto status = lexText(); !status)
        return std::unexpected(status.error());
    }
    tokens_.push_back(Token{TokenType::Eof, {}, input_.size(), {}});
    return std::move(tokens_);
  }

 private:
  using Step = std::expected<void, LexError>;

  std::unexpected<LexError> error(std::string message, std::size_t offset) const {
    return std::unexpected(LexError{std::move(message), offset});
  }

  bool at(std::size_t pos, std::string_view what) const {
    return input_.substr(std::min(pos, input_.size())).starts_with(what);
  }

  // A right delimiter at `pos`, with or without the " -" trim marker before it. Returns the
  // offset after it and whether it trims.
  std::optional<std::pair<std::size_t, bool>> rightDelimAt(std::size_t pos) const {
    if (pos + 1 < input_.size() && isSpace(input_[pos]) && input_[pos + 1] == '-' &&
        at(pos + 2, right_)) {
      return std::pair{pos + 2 + right_.size(), true};
    }
    if (at(pos, right_))
      return std::pair{pos + right_.size(), false};
    return std::nullopt;
  }

  std::size_t skipSpace(std::size_t pos) const {
    while (pos < input_.size() && isSpace(input_[pos]))
      ++pos;
    return pos;
  }

  void emit(TokenType type, std::string text, std::size_t offset,
            std::vector<std::string> fields = {}) {
    tokens_.push_back(Token{type, std::move(text), offset, std::move(fields)});
  }

  Step lexText() {
    const std::size_t delim = input_.find(left_, pos_);
    if (delim == std::string_view::npos) {
      emit(TokenType::Text, std::string(input_.substr(pos_)), pos_);
      pos_ = input_.size();
      return {};
    }
    std::size_t inside = delim + left_.size();
    const bool trimLeft =
        inside + 1 < input_.size() && input_[inside] == '-' && isSpace(input_[inside + 1]);
    std::string_view text = input_.substr(pos_, delim - pos_);
    if (trimLeft) {
      text = trimRightSpace(text);
      inside += 2;
    }
    if (!text.empty())
      emit(TokenType::Text, std::string(text), pos_);
    if (at(inside, "/*"))
      return lexComment(delim, inside);
    emit(TokenType::LeftDelim, std::string(left_), delim);
    return lexAction(delim, inside);
  }

  // Comments start right after the delimiter (and its trim marker) and end right before the
  // closing one; they may span lines.
  Step lexComment(std::size_t delim, std::size_t start) {
    const std::size_t end = input_.find("*/", start + 2);
    if (end == std::string_view::npos)
      return error("unclosed comment", delim);
    const auto close = rightDelimAt(end + 2);
    if (!close)
      return error("comment ends before closing delimiter", end + 2);
    pos_ = close->second ? skipSpace(close->first) : close->first;
    return {};
  }

  Step lexAction(std::size_t delim, std::size_t pos) {
    while (true) {
      if (const auto close = rightDelimAt(pos)) {
        emit(TokenType::RightDelim, std::string(right_), pos);
        pos_ = close->second ? skipSpace(close->first) : close->first;
        return {};
      }
      if (pos >= input_.size())
        return error("unclosed action", delim);
      const char c = input_[pos];
      if (isSpace(c)) {
        ++pos;
        continue;
      }
      std::expected<std::size_t, LexError> next = pos;
      if (c == '.') {
        next = lexDotOrField(pos);
      } else if (c == '$') {
        next = lexRoot(pos);
      } else if (c == '"') {
        next = lexQuote(pos);
      } else if (c == '`') {
        next = lexRawQuote(pos);
      } else if (isIdentStart(c)) {
        next = lexWord(pos);
      } else if (std::string_view("|():=,'+-").find(c) != std::string_view::npos ||
                 (c >= '0' && c <= '9')) {
        return error(fmt::format("unsupported {} in action", base::quoted(std::string(1, c))), pos);
      } else {
        return error(fmt::format("unrecognized character in action: {}", describeChar(c)), pos);
      }
      if (!next)
        return std::unexpected(next.error());
      pos = *next;
    }
  }

  // Go's %#U: "U+0040 '@'", without the quoted character when it is not printable.
  static std::string describeChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F)
      return fmt::format("U+{:04X} '{}'", u, c);
    return fmt::format("U+{:04X}", u);
  }

  // Reads ".Name.Name..." from `pos`; returns the names and the offset after them.
  std::pair<std::vector<std::string>, std::size_t> fieldChain(std::size_t pos) const {
    std::vector<std::string> fields;
    while (pos + 1 < input_.size() && input_[pos] == '.' && isIdentStart(input_[pos + 1])) {
      std::size_t end = pos + 1;
      while (end < input_.size() && isIdentChar(input_[end]))
        ++end;
      fields.emplace_back(input_.substr(pos + 1, end - pos - 1));
      pos = end;
    }
    return {std::move(fields), pos};
  }

  std::expected<std::size_t, LexError> lexDotOrField(std::size_t pos) {
    if (pos + 1 < input_.size() && input_[pos + 1] >= '0' && input_[pos + 1] <= '9') {
      return error("unsupported number in action", pos);
    }
    auto [fields, end] = fieldChain(pos);
    if (fields.empty()) {
      emit(TokenType::Dot, ".", pos);
      return pos + 1;
    }
    emit(TokenType::Field, std::string(input_.substr(pos, end - pos)), pos, std::move(fields));
    return end;
  }

  std::expected<std::size_t, LexError> lexRoot(std::size_t pos) {
    std::size_t end = pos + 1;
    while (end < input_.size() && isIdentChar(input_[end]))
      ++end;
    if (end > pos + 1) {
      return error(
          fmt::format("undefined variable {}", base::quoted(input_.substr(pos, end - pos))), pos);
    }
    auto [fields, chainEnd] = fieldChain(end);
    emit(TokenType::Root, std::string(input_.substr(pos, chainEnd - pos)), pos, std::move(fields));
    return chainEnd;
  }

  std::expected<std::size_t, LexError> lexQuote(std::size_t pos) {
    std::size_t end = pos + 1;
    while (true) {
      if (end >= input_.size() || input_[end] == '\n') {
        return error("unterminated quoted string", pos);
      }
      if (input_[end] == '\\' && end + 1 < input_.size() && input_[end + 1] != '\n') {
        end += 2;
        continue;
      }
      if (input_[end] == '"')
        break;
      ++end;
    }
    auto value = unquote(input_.substr(pos, end + 1 - pos));
    if (!value)
      return error(value.error(), pos);
    emit(TokenType::String, std::move(*value), pos);
    return end + 1;
  }

  std::expected<std::size_t, LexError> lexRawQuote(std::size_t pos) {
    const std::size_t end = input_.find('`', pos + 1);
    if (end == std::string_view::npos)
      return error("unterminated raw quoted string", pos);
    emit(TokenType::String, std::string(input_.substr(pos + 1, end - pos - 1)), pos);
    return end + 1;
  }

  std::expected<std::size_t, LexError> lexWord(std::size_t pos) {
    std::size_t end = pos;
    while (end < input_.size() && isIdentChar(input_[end]))
      ++end;
    std::string word(input_.substr(pos, end - pos));
    static constexpr std::string_view kKeywords[] = {"if",     "else",     "end",  "template",
                                                     "define", "range",    "with", "block",
                                                     "break",  "continue", "nil"};
    TokenType type = TokenType::Function;
    if (word == "true" || word == "false") {
      type = TokenType::Bool;
    } else if (std::ranges::find(kKeywords, word) != std::end(kKeywords)) {
      type = TokenType::Keyword;
    }
    emit(type, std::move(word), pos);
    return end;
  }

  std::string_view input_;
  std::string_view left_;
  std::string_view right_;
  std::size_t pos_ = 0;
  std::vector<Token> tokens_;
};

// Go's description of a token in "unexpected X in Y".
std::string describe(const Token& token) {
  switch (token.type) {
    case TokenType::Eof:
      return "EOF";
    case TokenType::Keyword:
      return "<" + token.text + ">";
    case TokenType::String:
      return base::quoted(token.text);
    default:
      break;
  }
  if (token.text.size() > 10)
    return base::quoted(token.text.substr(0, 10)) + "...";
  return base::quoted(token.text);
}

// The node that ended a list: {{end}}, {{else}} or {{else if ...}}.
enum class ListEnd { End, Else, ElseIf };

class Parser {
 public:
  Parser(std::string_view name, std::string_view text, std::vector<Token> tokens)
      : name_(name), text_(text), tokens_(std::move(tokens)) {
    for (std::size_t i = 0; i < text_.size(); ++i) {
      if (text_[i] == '\n')
        lineStarts_.push_back(i + 1);
    }
  }

  base::Result<std::vector<std::shared_ptr<const Tree>>> run() {
    auto top = std::make_shared<Tree>();
    top->name = name_;
    top->parseName = name_;
    std::vector<std::shared_ptr<const Tree>> defined;
    while (peek().type != TokenType::Eof) {
      if (peek().type == TokenType::LeftDelim && peek(1).type == TokenType::Keyword &&
          peek(1).text == "define") {
        pos_ += 2;
        auto tree = parseDefinition();
        if (!tree)
          return std::unexpected(tree.error());
        if (const auto same = std::ranges::find_if(
                defined, [&](const auto& t) { return t->name == (*tree)->name; });
            same != defined.end()) {
          if (!(*same)->empty && !(*tree)->empty) {
            return fail(fmt::format("template: multiple definition of template {}",
                                    base::quoted((*tree)->name)),
                        peek().offset);
          }
          if (!(*tree)->empty)
            *same = std::move(*tree);
        } else {
          defined.push_back(std::move(*tree));
        }
        continue;
      }
      const std::size_t at = peek().offset;
      auto node = parseNode();
      if (!node)
        return std::unexpected(node.error());
      if (const auto* end = std::get_if<ListEnd>(&*node)) {
        return fail(*end == ListEnd::End ? "unexpected {{end}}" : "unexpected {{else}}", at);
      }
      addNode(*top, std::get<Node>(std::move(*node)));
    }
    std::vector<std::shared_ptr<const Tree>> trees{std::move(top)};
    for (auto& tree : defined) {
      if (tree->name != name_) {
        trees.push_back(std::move(tree));
        continue;
      }
      // The text both defines and is the template of that name: only one may say anything.
      if (!tree->empty && !trees.front()->empty) {
        return fail(
            fmt::format("template: multiple definition of template {}", base::quoted(name_)),
            text_.size());
      }
      if (!tree->empty)
        trees.front() = std::move(tree);
    }
    return trees;
  }

 private:
  using NodeOrEnd = std::variant<Node, ListEnd>;

  const Token& peek(std::size_t ahead = 0) const {
    return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)];
  }
  const Token& next() { return tokens_[std::min(pos_++, tokens_.size() - 1)]; }

  Position positionOf(std::size_t offset) const {
    const auto after = std::ranges::upper_bound(lineStarts_, offset);
    const std::size_t line = static_cast<std::size_t>(after - lineStarts_.begin());
    return Position{static_cast<int>(line), static_cast<int>(offset - *(after - 1))};
  }

  std::unexpected<base::Error> fail(std::string message, std::size_t offset) const {
    return std::unexpected(
        base::Error(fmt::format("template: {}:{}: {}", name_, positionOf(offset).line, message)));
  }

  static void addNode(Tree& tree, Node node) {
    if (const auto* text = std::get_if<TextNode>(&node.value)) {
      if (std::ranges::any_of(text->text, [](char c) { return !isSpace(c); })) {
        tree.empty = false;
      }
    } else {
      tree.empty = false;
    }
    tree.root.push_back(std::move(node));
  }

  // {{define "name"}} has been read up to the name.
  base::Result<std::shared_ptr<Tree>> parseDefinition() {
    const Token& nameToken = next();
    if (nameToken.type != TokenType::String) {
      return fail(fmt::format("unexpected {} in define clause", describe(nameToken)),
                  nameToken.offset);
    }
    if (peek().type != TokenType::RightDelim) {
      return fail(fmt::format("unexpected {} in define clause", describe(peek())), peek().offset);
    }
    ++pos_;
    auto tree = std::make_shared<Tree>();
    tree->name = nameToken.text;
    tree->parseName = name_;
    NodeList list;
    auto end = parseList(list, 1);
    if (!end)
      return std::unexpected(end.error());
    if (end->first != ListEnd::End) {
      return fail("unexpected {{else}} in define clause", end->second);
    }
    for (auto& node : list)
      addNode(*tree, std::move(node));
    return tree;
  }

  // Nodes up to the {{end}} or {{else}} that closes them. Returns that closer and its offset.
  base::Result<std::pair<ListEnd, std::size_t>> parseList(NodeList& list, int depth) {
    if (depth > kMaxNesting) {
      return fail(fmt::format("actions nested more than {} deep", kMaxNesting), peek().offset);
    }
    while (peek().type != TokenType::Eof) {
      const std::size_t at = peek().offset;
      auto node = parseNode(depth);
      if (!node)
        return std::unexpected(node.error());
      if (const auto* end = std::get_if<ListEnd>(&*node))
        return std::pair{*end, at};
      list.push_back(std::get<Node>(std::move(*node)));
    }
    return fail("unexpected EOF", text_.size());
  }

  base::Result<NodeOrEnd> parseNode(int depth = 0) {
    const Token& token = next();
    if (token.type == TokenType::Text)
      return Node{TextNode{token.text}};
    // The lexer emits nothing else outside actions.
    return parseAction(depth);
  }

  // After the left delimiter.
  base::Result<NodeOrEnd> parseAction(int depth) {
    const Token& token = peek();
    if (token.type == TokenType::Keyword) {
      if (token.text == "end") {
        ++pos_;
        if (auto closed = expectClose("end"); !closed)
          return std::unexpected(closed.error());
        return ListEnd::End;
      }
      if (token.text == "else") {
        ++pos_;
        if (peek().type == TokenType::Keyword && peek().text == "if")
          return ListEnd::ElseIf;
        if (auto closed = expectClose("else"); !closed)
          return std::unexpected(closed.error());
        return ListEnd::Else;
      }
      if (token.text == "if") {
        ++pos_;
        return parseIf(depth);
      }
      if (token.text == "template") {
        ++pos_;
        return parseCall();
      }
      if (token.text == "nil")
        return fail("nil is not a command", token.offset);
      if (token.text != "define") {
        return fail(fmt::format("{{{{{}}}}} is not supported", token.text), token.offset);
      }
    }
    auto operand = parseOperand("command");
    if (!operand)
      return std::unexpected(operand.error());
    return Node{PrintNode{std::move(*operand)}};
  }

  base::Status expectClose(std::string_view context) {
    const Token& token = next();
    if (token.type != TokenType::RightDelim) {
      return fail(fmt::format("unexpected {} in {}", describe(token), context), token.offset);
    }
    return {};
  }

  // One value, then the right delimiter. `context` names the action in errors.
  base::Result<Operand> parseOperand(std::string_view context) {
    const Token& token = next();
    Operand operand;
    operand.source = token.type == TokenType::String ? base::quoted(token.text) : token.text;
    operand.position = positionOf(token.offset);
    switch (token.type) {
      case TokenType::Dot:
        operand.kind = Operand::Kind::Dot;
        break;
      case TokenType::Field:
        operand.kind = Operand::Kind::Dot;
        operand.fields = token.fields;
        break;
      case TokenType::Root:
        operand.kind = Operand::Kind::Root;
        operand.fields = token.fields;
        break;
      case TokenType::String:
        operand.kind = Operand::Kind::Constant;
        operand.constant = TemplateData(token.text);
        break;
      case TokenType::Bool:
        operand.kind = Operand::Kind::Constant;
        operand.constant = TemplateData(token.text == "true");
        break;
      case TokenType::RightDelim:
        return fail(fmt::format("missing value for {}", context), token.offset);
      case TokenType::Function:
        return fail(fmt::format("function {} not defined", base::quoted(token.text)), token.offset);
      default:
        return fail(fmt::format("unexpected {} in {}", describe(token), context), token.offset);
    }
    if (peek().type == TokenType::Function) {
      return fail(fmt::format("function {} not defined", base::quoted(peek().text)), peek().offset);
    }
    if (peek().type != TokenType::RightDelim) {
      if (peek().type == TokenType::Dot || peek().type == TokenType::Field ||
          peek().type == TokenType::Root || peek().type == TokenType::String ||
          peek().type == TokenType::Bool) {
        return fail(fmt::format("can't give argument to non-function {}", operand.source),
                    peek().offset);
      }
      return fail(fmt::format("unexpected {} in {}", describe(peek()), context), peek().offset);
    }
    ++pos_;
    return operand;
  }

  // {{if has been read; also serves {{else if.
  base::Result<NodeOrEnd> parseIf(int depth) {
    auto condition = parseOperand("if");
    if (!condition)
      return std::unexpected(condition.error());
    IfNode node{std::move(*condition), {}, {}};
    auto end = parseList(node.then, depth + 1);
    if (!end)
      return std::unexpected(end.error());
    if (end->first == ListEnd::ElseIf) {
      ++pos_;  // the "if" of "else if"; the nested if takes the one {{end}}
      auto nested = parseIf(depth + 1);
      if (!nested)
        return std::unexpected(nested.error());
      node.otherwise.push_back(std::get<Node>(std::move(*nested)));
    } else if (end->first == ListEnd::Else) {
      auto last = parseList(node.otherwise, depth + 1);
      if (!last)
        return std::unexpected(last.error());
      if (last->first != ListEnd::End) {
        return fail("expected end; found {{else}}", last->second);
      }
    }
    return Node{std::move(node)};
  }

  // {{template has been read.
  base::Result<NodeOrEnd> parseCall() {
    const Token& nameToken = next();
    if (nameToken.type != TokenType::String) {
      return fail(fmt::format("unexpected {} in template clause", describe(nameToken)),
                  nameToken.offset);
    }
    CallNode call;
    call.name = nameToken.text;
    call.position = positionOf(nameToken.offset);
    if (peek().type == TokenType::RightDelim) {
      ++pos_;
    } else {
      auto argument = parseOperand("template clause");
      if (!argument)
        return std::unexpected(argument.error());
      call.argument = std::move(*argument);
    }
    call.source = fmt::format("{{{{template {}{}}}}}", base::quoted(call.name),
                              call.argument ? " " + call.argument->source : "");
    return Node{std::move(call)};
  }

  std::string name_;
  std::string_view text_;
  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  std::vector<std::size_t> lineStarts_{0};
};

}  // namespace

base::Result<std::vector<std::shared_ptr<const Tree>>> parse(std::string_view name,
                                                             std::string_view text,
                                                             std::string_view leftDelim,
                                                             std::string_view rightDelim) {
  auto tokens =
      Lexer(text, leftDelim.empty() ? "{{" : leftDelim, rightDelim.empty() ? "}}" : rightDelim)
          .run();
  if (!tokens) {
    const std::string_view before = text.substr(0, tokens.error().offset);
    const auto line = 1 + std::ranges::count(before, '\n');
    return base::fail(fmt::format("template: {}:{}: {}", name, line, tokens.error().message));
  }
  return Parser(name, text, std::move(*tokens)).run();
}

}  // namespace webgate::challenge::templ
