#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "ipset/error.h"

namespace webgate::ipset {
namespace {

TEST(IPSetErrorTest, Texts) {
  const std::pair<std::uint32_t, const char*> table[] = {{4096, "private"},
                                                         {4097, "invalid protocol"},
                                                         {4098, "invalid type"},
                                                         {4099, "max sets reached"},
                                                         {4100, "busy"},
                                                         {4101, "exist_setname2"},
                                                         {4102, "type mismatch"},
                                                         {4103, "exist"},
                                                         {4104, "invalid cidr"},
                                                         {4105, "invalid netmask"},
                                                         {4106, "invalid family"},
                                                         {4107, "timeout"},
                                                         {4108, "referenced"},
                                                         {4109, "invalid ipv4 address"},
                                                         {4110, "invalid ipv6 address"},
                                                         {4111, "invalid counter"},
                                                         {4112, "invalid comment"},
                                                         {4113, "invalid markmask"},
                                                         {4114, "skbinfo"},
                                                         {4115, "errno 4115"},
                                                         {4352, "errno 4352"},
                                                         {4095, "errno 4095"},
                                                         {0, "errno 0"}};
  for (const auto& [code, text] : table)
    EXPECT_EQ(IPSetError(code).Error(), text) << code;
}

TEST(AckErrorTest, KernelCodesBecomeIPSetErrorsAndTheRestSystemErrors) {
  const base::Error exist = ackError(4103);
  EXPECT_EQ(exist.text(), "exist");
  EXPECT_TRUE(isIPSetError(exist, kErrExist));
  EXPECT_FALSE(exist.isErrno(4103 - 4096));
  EXPECT_EQ(exist.kind(), "main.IPSetError");

  const base::Error missing = ackError(ENOENT);
  EXPECT_EQ(missing.text(), "no such file or directory");
  EXPECT_TRUE(missing.isErrno(ENOENT));
  EXPECT_FALSE(isIPSetError(missing, ENOENT));
}

// The batch's own "timeout" is not the kernel's IPSET_ERR_TIMEOUT, nor a socket time-out.
TEST(BatchErrorTest, KindsStayApartAfterWrapping) {
  const base::Error timeout = batchError(BatchErrc::Timeout).wrap("white list");
  EXPECT_EQ(timeout.text(), "white list: timeout");
  EXPECT_TRUE(isTimeout(timeout));
  EXPECT_FALSE(isClosed(timeout));

  const base::Error kernelTimeout = ackError(4107);
  EXPECT_EQ(kernelTimeout.text(), "timeout");
  EXPECT_FALSE(isTimeout(kernelTimeout));

  EXPECT_FALSE(isTimeout(base::Error::fromErrno(EAGAIN)));

  const base::Error closed = batchError(BatchErrc::Closed);
  EXPECT_EQ(closed.text(), "closed");
  EXPECT_TRUE(isClosed(closed));
  EXPECT_FALSE(isTimeout(closed));
}

}  // namespace
}  // namespace webgate::ipset
