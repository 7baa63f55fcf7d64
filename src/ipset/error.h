// Errors of the ipset client. A kernel ipset error code (4096 and up) becomes an IPSetError
// with the kernel's short text; the batch has two errors of its own, "timeout" (the
// deadline passed before a send or a receive) and "closed" (the pool was closed). Each
// carries a std::error_code of its own category, so callers can tell them apart from each
// other and from system errors after any wrapping.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "base/error.h"

namespace webgate::ipset {

// IPSET_ERR_* codes the daemon looks at.
inline constexpr std::uint32_t kErrPrivate = 4096;
inline constexpr std::uint32_t kErrExist = 4103;  // TEST: not a member
inline constexpr std::uint32_t kErrTypeSpecific = 4352;

class IPSetError {
 public:
  explicit IPSetError(std::uint32_t code) : code_(code) {}
  std::uint32_t code() const { return code_; }
  // "exist" for 4103, ...; "errno <code>" for a code without a text of its own.
  std::string Error() const;
  // As a base::Error whose code() is {code, ipsetErrorCategory()}.
  base::Error toError() const;

 private:
  std::uint32_t code_;
};

const std::error_category& ipsetErrorCategory();

enum class BatchErrc { Timeout = 1, Closed = 2 };
const std::error_category& batchErrorCategory();

base::Error batchError(BatchErrc which);
// True when the chain holds the batch's "timeout" (deadline passed; not a socket time-out,
// which is the system error EAGAIN).
bool isTimeout(const base::Error& error);
// True when the chain holds the pool's "closed".
bool isClosed(const base::Error& error);
// True when the chain holds the kernel ipset error `code`.
bool isIPSetError(const base::Error& error, std::uint32_t code);

// The error of an acknowledgement code `errnum` (the negated NLMSG_ERROR code): an IPSetError
// from 4096 up, the system error of that number below.
base::Error ackError(std::int64_t errnum);

}  // namespace webgate::ipset
