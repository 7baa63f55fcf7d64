#include "base/error.h"

#include <cctype>
#include <cstring>

namespace webgate::base {

Error::Error(std::string text, std::error_code code)
    : text_(std::move(text)), code_(code), kind_(code ? "syscall.Errno" : "errors.errorString") {}

Error Error::fromErrno(int err) {
  return Error(errnoText(err), std::error_code(err, std::generic_category()));
}

Error Error::fromCode(std::error_code code) {
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    return fromErrno(code.value());
  }
  return Error(code.message(), code);
}

Error Error::wrap(std::string_view context) const {
  Error outer(std::string(context) + ": " + text_);
  outer.cause_ = std::make_shared<const Error>(*this);
  outer.kind_ = "fmt.wrapError";
  return outer;
}

std::string_view Error::ownText() const {
  if (!cause_)
    return text_;
  return std::string_view(text_).substr(0, text_.size() - cause_->text_.size() - 2);
}

std::error_code Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_)
      return e->code_;
  }
  return {};
}

Error Error::withKind(std::string kind) const& {
  Error copy = *this;
  copy.kind_ = std::move(kind);
  return copy;
}

Error Error::withKind(std::string kind) && {
  kind_ = std::move(kind);
  return std::move(*this);
}

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty())
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace webgate::base
