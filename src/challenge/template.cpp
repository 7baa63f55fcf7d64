#include "challenge/template.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "challenge/template_tree.h"

namespace webgate::challenge {

TemplateSet::TemplateSet(std::string_view leftDelim, std::string_view rightDelim)
    : leftDelim_(leftDelim), rightDelim_(rightDelim) {}

base::Status TemplateSet::parse(std::string_view name, std::string_view text) {
  auto trees = templ::parse(name, text, leftDelim_, rightDelim_);
  if (!trees)
    return std::unexpected(trees.error());
  // Like Go's associated templates: a later text replaces a definition of the same name,
  // but an empty one (say, a file of comments) leaves the earlier one in place.
  for (auto& tree : *trees) {
    const auto found = trees_.find(tree->name);
    if (found == trees_.end()) {
      trees_.emplace(tree->name, std::move(tree));
    } else if (!tree->empty || found->second->empty) {
      found->second = std::move(tree);
    }
  }
  return {};
}

base::Result<std::string> TemplateSet::execute(std::string_view name,
                                               const TemplateData& data) const {
  const auto found = trees_.find(name);
  if (found == trees_.end()) {
    return base::fail(fmt::format("template: no template {} defined", base::quoted(name)));
  }
  return templ::execute(trees_, *found->second, data);
}

bool TemplateSet::defines(std::string_view name) const {
  return trees_.contains(name);
}

}  // namespace webgate::challenge
