/*
 * Turns kernel ipset codes and the two batch conditions into base::Error values and recognises
 * them again later. A kernel code gets its text from a table, and that text serves both the error
 * and its category's message(). The predicates compare error codes along the cause chain, not
 * texts, so wrapping an error does not hide it.
 */
#include "ipset/error.h"

#include <array>
#include <string_view>

namespace webgate::ipset {

namespace {

// Position carries the meaning: entry i is the text of code 4096 + i, so 4103 finds "exist" at
// index 7. Inserting or reordering an entry shifts the texts of the codes after it.
constexpr std::array<std::string_view, 19> kTexts = {
    "private",
    "invalid protocol",
    "invalid type",
    "max sets reached",
    "busy",
    "exist_setname2",
    "type mismatch",
    "exist",
    "invalid cidr",
    "invalid netmask",
    "invalid family",
    "timeout",
    "referenced",
    "invalid ipv4 address",
    "invalid ipv6 address",
    "invalid counter",
    "invalid comment",
    "invalid markmask",
    "skbinfo",
};

class IPSetCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "ipset"; }
  std::string message(int code) const override {
    return IPSetError(static_cast<std::uint32_t>(code)).Error();
  }
};

class BatchCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "ipset batch"; }
  std::string message(int code) const override {
    switch (static_cast<BatchErrc>(code)) {
      case BatchErrc::Timeout:
        return "timeout";
      case BatchErrc::Closed:
        return "closed";
    }
    return "unknown batch error";
  }
};

// Starts at the error itself and follows cause() until it returns null. Number and category must
// both match.
bool chainHolds(const base::Error& error, std::error_code wanted) {
  for (const base::Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->code() == wanted)
      return true;
  }
  return false;
}

}  // namespace

std::string IPSetError::Error() const {
  // The 19 texts cover 4096 to 4114; kErrTypeSpecific lies beyond them and gives "errno 4352".
  if (code_ >= kErrPrivate && code_ - kErrPrivate < kTexts.size()) {
    return std::string(kTexts[code_ - kErrPrivate]);
  }
  return "errno " + std::to_string(code_);
}

base::Error IPSetError::toError() const {
  return base::Error(Error(), std::error_code(static_cast<int>(code_), ipsetErrorCategory()))
      .withKind("main.IPSetError");
}

const std::error_category& ipsetErrorCategory() {
  // Error codes compare categories by address, so making and testing a code must both go through
  // this one instance.
  static const IPSetCategory category;
  return category;
}

const std::error_category& batchErrorCategory() {
  static const BatchCategory category;
  return category;
}

base::Error batchError(BatchErrc which) {
  const std::error_code code(static_cast<int>(which), batchErrorCategory());
  return base::Error(code.message(), code).withKind("*main.ipSetSocketBatchErr");
}

bool isTimeout(const base::Error& error) {
  // Kernel code 4107 also reads "timeout", but it belongs to the ipset category and does not match
  // here.
  return chainHolds(error,
                    std::error_code(static_cast<int>(BatchErrc::Timeout), batchErrorCategory()));
}

bool isClosed(const base::Error& error) {
  return chainHolds(error,
                    std::error_code(static_cast<int>(BatchErrc::Closed), batchErrorCategory()));
}

bool isIPSetError(const base::Error& error, std::uint32_t code) {
  return chainHolds(error, std::error_code(static_cast<int>(code), ipsetErrorCategory()));
}

base::Error ackError(std::int64_t errnum) {
  // The answer to a TEST of an address in no set, so the most frequent one by far: made
  // once and copied.
  if (errnum == kErrExist) {
    static const base::Error exist = IPSetError(kErrExist).toError();
    return exist;
  }
  if (errnum >= kErrPrivate)
    return IPSetError(static_cast<std::uint32_t>(errnum)).toError();
  return base::Error::fromErrno(static_cast<int>(errnum));
}

}  // namespace webgate::ipset
