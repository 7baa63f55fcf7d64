// Running a parsed template on its data, and the data values themselves. Values print and
// test true or false the way Go's text/template prints and tests them.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "challenge/template_tree.h"

namespace webgate::challenge {

TemplateData TemplateData::map(std::vector<Field> entries) {
  std::map<std::string, TemplateData> sorted;
  for (auto& [key, value] : entries)
    sorted.insert_or_assign(std::move(key), std::move(value));
  Fields fields;
  for (auto& entry : sorted)
    fields.entries.emplace_back(entry.first, std::move(entry.second));
  TemplateData data;
  data.value_ = std::make_shared<const Fields>(std::move(fields));
  return data;
}

TemplateData TemplateData::record(std::string typeName, std::vector<Field> fields) {
  TemplateData data;
  data.value_ =
      std::make_shared<const Fields>(Fields{true, std::move(typeName), std::move(fields)});
  return data;
}

bool TemplateData::truth() const {
  return std::visit(
      [](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return false;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return !v.empty();
        } else if constexpr (std::is_same_v<T, bool>) {
          return v;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return v != 0;
        } else {
          return v->record || !v->entries.empty();
        }
      },
      value_);
}

std::string TemplateData::print() const {
  if (isNil())
    return "<no value>";
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(v);
        } else {
          // Inside a map or record a nil is Go's "<nil>", as fmt prints it.
          auto inner = [](const TemplateData& d) { return d.isNil() ? "<nil>" : d.print(); };
          std::string out = v->record ? "{" : "map[";
          for (std::size_t i = 0; i < v->entries.size(); ++i) {
            if (i > 0)
              out += ' ';
            if (!v->record)
              out += v->entries[i].first + ":";
            out += inner(v->entries[i].second);
          }
          return out + (v->record ? "}" : "]");
        }
      },
      value_);
}

base::Result<TemplateData> TemplateData::field(std::string_view name) const {
  const auto cannot = [name](std::string_view type) {
    return base::fail(fmt::format("can't evaluate field {} in type {}", name, type));
  };
  // Built in place: moving a fresh nil value in trips a false maybe-uninitialized in GCC 12.
  if (isNil())
    return base::Result<TemplateData>(std::in_place);
  if (std::holds_alternative<std::string>(value_))
    return cannot("string");
  if (std::holds_alternative<bool>(value_))
    return cannot("bool");
  if (std::holds_alternative<std::int64_t>(value_))
    return cannot("int");
  const auto& fields = *std::get<std::shared_ptr<const Fields>>(value_);
  const auto found = std::ranges::find(fields.entries, name, &Field::first);
  if (found != fields.entries.end())
    return found->second;
  if (fields.record)
    return cannot(fields.typeName);
  return base::Result<TemplateData>(std::in_place);
}

namespace templ {

namespace {

// A chain of template calls and conditionals deeper than this is refused; it can only come
// from a template that includes itself without end, and would otherwise exhaust the stack.
constexpr int kMaxDepth = 100;

class Executor {
 public:
  explicit Executor(const TreeMap& trees) : trees_(trees) {}

  base::Status run(const Tree& tree, const TemplateData& dot, int depth) {
    return walk(tree, tree.root, dot, dot, depth);
  }

  std::string takeOutput() { return std::move(out_); }

 private:
  static std::unexpected<base::Error> fail(const Tree& tree, Position position,
                                           std::string_view context, std::string_view message) {
    return base::fail(fmt::format("template: {}:{}:{}: executing {} at <{}>: {}", tree.parseName,
                                  position.line, position.column, base::quoted(tree.name), context,
                                  message));
  }

  base::Result<TemplateData> evaluate(const Tree& tree, const Operand& operand,
                                      const TemplateData& dot, const TemplateData& root) const {
    if (operand.kind == Operand::Kind::Constant)
      return operand.constant;
    TemplateData value = operand.kind == Operand::Kind::Root ? root : dot;
    for (const auto& name : operand.fields) {
      auto next = value.field(name);
      if (!next)
        return fail(tree, operand.position, operand.source, next.error().text());
      value = std::move(*next);
    }
    return value;
  }

  base::Status walk(const Tree& tree, const NodeList& list, const TemplateData& dot,
                    const TemplateData& root, int depth) {
    for (const auto& node : list) {
      if (auto status = step(tree, node, dot, root, depth); !status)
        return status;
    }
    return {};
  }

  base::Status step(const Tree& tree, const Node& node, const TemplateData& dot,
                    const TemplateData& root, int depth) {
    if (const auto* text = std::get_if<TextNode>(&node.value)) {
      out_ += text->text;
      return {};
    }
    if (const auto* print = std::get_if<PrintNode>(&node.value)) {
      auto value = evaluate(tree, print->value, dot, root);
      if (!value)
        return std::unexpected(value.error());
      out_ += value->print();
      return {};
    }
    if (const auto* branch = std::get_if<IfNode>(&node.value)) {
      if (depth >= kMaxDepth) {
        return fail(tree, branch->condition.position, branch->condition.source,
                    fmt::format("exceeded maximum template depth ({})", kMaxDepth));
      }
      auto value = evaluate(tree, branch->condition, dot, root);
      if (!value)
        return std::unexpected(value.error());
      return walk(tree, value->truth() ? branch->then : branch->otherwise, dot, root, depth + 1);
    }
    const auto& call = std::get<CallNode>(node.value);
    const auto found = trees_.find(call.name);
    if (found == trees_.end()) {
      return fail(tree, call.position, call.source,
                  fmt::format("template {} not defined", base::quoted(call.name)));
    }
    if (depth >= kMaxDepth) {
      return fail(tree, call.position, call.source,
                  fmt::format("exceeded maximum template depth ({})", kMaxDepth));
    }
    TemplateData argument;
    if (call.argument) {
      auto value = evaluate(tree, *call.argument, dot, root);
      if (!value)
        return std::unexpected(value.error());
      argument = std::move(*value);
    }
    return run(*found->second, argument, depth + 1);
  }

  const TreeMap& trees_;
  std::string out_;
};

}  // namespace

base::Result<std::string> execute(const TreeMap& trees, const Tree& tree,
                                  const TemplateData& data) {
  Executor executor(trees);
  if (auto status = executor.run(tree, data, 0); !status)
    return std::unexpected(status.error());
  return executor.takeOutput();
}

}  // namespace templ

}  // namespace webgate::challenge
