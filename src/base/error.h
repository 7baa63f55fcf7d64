// Errors as values. An Error carries its text, an optional cause that it wraps
// ("context: cause"), and for system errors the std::error_code, so that a kernel errno
// stays testable after any number of wrappings and the error reporter can walk the chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace webgate::base {

class Error {
 public:
  explicit Error(std::string text, std::error_code code = {});

  // The system error of errno value `err`, with the C library's text in lower case
  // ("no such file or directory").
  static Error fromErrno(int err);
  static Error fromCode(std::error_code code);

  // A new error "context: <this text>" whose cause is this error.
  Error wrap(std::string_view context) const;

  // The whole text, the causes included.
  const std::string& text() const { return text_; }
  // This link's own text without the causes' ("context" for a wrapped error).
  std::string_view ownText() const;
  // The first error code in the chain, from this link down.
  std::error_code code() const;
  // True when the chain holds the system error `err`.
  bool isErrno(int err) const { return code() == std::error_code(err, std::generic_category()); }
  const Error* cause() const { return cause_.get(); }

  // The kind of error, for reports: "syscall.Errno" for system errors, "errors.errorString"
  // for plain texts, or a name given with withKind.
  const std::string& kind() const { return kind_; }
  Error withKind(std::string kind) const&;
  // The same without copying the text: a batch makes one for every set an address is not in.
  Error withKind(std::string kind) &&;

 private:
  std::string text_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
  std::string kind_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected(std::move(error));
}
inline std::unexpected<Error> failErrno(int err) {
  return std::unexpected(Error::fromErrno(err));
}

// errno's text as the daemon prints it: the C library's text with a lower-case first letter.
std::string errnoText(int err);

}  // namespace webgate::base
