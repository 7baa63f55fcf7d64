#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "base/fd.h"
#include "wire/frame.h"
#include "wire/message.h"

namespace webgate::wire {
namespace {

using namespace std::string_literals;

std::string lengthPrefix(std::size_t n) {
  return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
}

struct ScanCase {
  const char* name;
  std::string buffered;
  bool atEOF;
  std::size_t advance;
  std::optional<std::string> token;
};

class ScanMsgTest : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanMsgTest, Splits) {
  const auto& c = GetParam();
  const ScanResult r = ScanMsg(c.buffered, c.atEOF);
  EXPECT_EQ(r.advance, c.advance);
  ASSERT_EQ(r.token.has_value(), c.token.has_value());
  if (c.token) {
    EXPECT_EQ(*r.token, *c.token);
    EXPECT_TRUE(r.final);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScanMsgTest,
    testing::Values(ScanCase{"nothing", "", false, 0, std::nullopt},
                    ScanCase{"nothing_at_eof", "", true, 0, std::nullopt},
                    ScanCase{"one_byte", "\x00"s, false, 0, std::nullopt},
                    ScanCase{"zero_length_alone_at_eof", "\x00\x00"s, true, 0, std::nullopt},
                    ScanCase{"zero_length_then_a_byte", "\x00\x00\x7F"s, false, 2, ""},
                    ScanCase{"complete",
                             "\x00\x03"
                             "abc"s,
                             false, 5, "abc"},
                    ScanCase{"incomplete",
                             "\x00\x03"
                             "ab"s,
                             false, 0, std::nullopt},
                    ScanCase{"incomplete_at_eof",
                             "\x00\x03"
                             "ab"s,
                             true, 0, std::nullopt},
                    ScanCase{"only_the_first_of_two",
                             "\x00\x01"
                             "a"
                             "\x00\x01"
                             "b"s,
                             false, 3, "a"},
                    ScanCase{"big_endian_length", "\x01\x00"s + std::string(256, 'x'), false, 258,
                             std::string(256, 'x')},
                    ScanCase{"declared_65535_in_full_buffer", "\xFF\xFF"s + std::string(65534, 'x'),
                             false, 0, std::nullopt}),
    [](const testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

TEST(FrameMessageTest, PutsTheBigEndianLengthFirst) {
  EXPECT_EQ(frameMessage(""), "\x00\x00"s);
  EXPECT_EQ(frameMessage(std::string(300, 'b')), "\x01\x2C"s + std::string(300, 'b'));
  EXPECT_EQ(frameMessage(std::string(65535, 'c')).substr(0, 3), "\xFF\xFF\x63"s);
}

TEST(FrameMessageTest, RefusesBodiesItsLengthCannotDescribe) {
  EXPECT_EQ(frameMessage(std::string(kMaxFrameBody + 1, 'x')), "");

  // Ten bytes of empty fields, then the page behind its key and a 3-byte length.
  Response response;
  response.Captchapage.assign(kMaxFrameBody - 14, 'p');
  auto frame = FrameResponse(response);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->substr(0, 2), "\xFF\xFF"s);
  EXPECT_EQ(frame->substr(2), response.Marshal());

  response.Captchapage.push_back('p');
  frame = FrameResponse(response);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().text(), "response too long for a frame: 65536 bytes");
}

// An answer too long for a frame turns into a bare refusal that fits, whatever made it long:
// the page, or a redirect back to a URL as long as its client made it.
TEST(FrameMessageTest, AnswerTooLongTurnsIntoABareRefusal) {
  Response page;
  page.Ip = "192.0.2.7";
  page.Action = Response_Action::CAPTCHA;
  page.Captchapage.assign(kMaxFrameBody, 'p');
  page.Header.push_back({"X-Real-IP", "192.0.2.7"});
  Response redirect;
  redirect.Ip = "192.0.2.8";
  redirect.Action = Response_Action::SPLASH_PASS;
  redirect.Splashredirect = SplashRedirect{std::string(kMaxFrameBody - 20, 'u'), "uid=1"};
  redirect.RealIp = "192.0.2.8";
  for (Response* response : {&page, &redirect}) {
    const std::string ip = response->Ip;
    const Response_Action action = response->Action;
    std::size_t tooLong = 0;
    const std::string frame = FrameResponseOrRefusal(*response, tooLong);
    EXPECT_GT(tooLong, kMaxFrameBody);
    Response want;
    want.Ip = ip;
    want.Status = Response_Status::FAIL;
    want.Action = action;
    EXPECT_EQ(*response, want);
    EXPECT_EQ(frame, frameMessage(want.Marshal()));
  }

  Response fits;
  fits.Ip = "192.0.2.9";
  fits.Captchapage = "page";
  std::size_t tooLong = 1;
  EXPECT_EQ(FrameResponseOrRefusal(fits, tooLong), frameMessage(fits.Marshal()));
  EXPECT_EQ(tooLong, 0u);
  EXPECT_EQ(fits.Captchapage, "page");
}

// Writes `bytes` into one end of a socket pair from a thread, closes that end, and reads
// one frame from the other end.
base::Result<std::optional<std::string>> readAfterSending(const std::string& bytes) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    ADD_FAILURE() << "socketpair: " << errno;
    return std::optional<std::string>();
  }
  base::Fd reader(fds[0]);
  std::thread writer([fd = base::Fd(fds[1]), &bytes]() mutable {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t n =
          ::send(fd.get(), rest.data(), std::min<std::size_t>(rest.size(), 3000), MSG_NOSIGNAL);
      if (n <= 0)
        break;  // the reader gave up; the rest is never read
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  });
  auto result = readFrame(reader.get(), "peer");
  reader.reset();
  writer.join();
  return result;
}

struct ReadCase {
  const char* name;
  std::string sent;
  std::optional<std::string> body;  // nothing: the stream ends without a frame
};

class ReadFrameTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadFrameTest, ReadsOneFrame) {
  const auto& c = GetParam();
  auto result = readAfterSending(c.sent);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, c.body);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadFrameTest,
    testing::Values(ReadCase{"closed_at_once", "", std::nullopt},
                    ReadCase{"zero_length_then_end", "\x00\x00"s, std::nullopt},
                    ReadCase{"zero_length_then_a_byte", "\x00\x00\x01"s, ""},
                    ReadCase{"cut_short",
                             "\x00\x09"
                             "abc"s,
                             std::nullopt},
                    ReadCase{"first_of_two",
                             "\x00\x02"
                             "ab"
                             "\x00\x02"
                             "cd"s,
                             "ab"},
                    ReadCase{"largest_body", lengthPrefix(65534) + std::string(65534, 'z'),
                             std::string(65534, 'z')},
                    ReadCase{"declared_65535_but_short", "\xFF\xFF"s + std::string(100, 'z'),
                             std::nullopt}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(ReadFrameErrorTest, FullBufferWithoutAFrameIsTooLong) {
  auto result = readAfterSending("\xFF\xFF"s + std::string(65535, 'z'));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "bufio.Scanner: token too long");
}

TEST(ReadFrameErrorTest, ReadFailureKeepsItsErrno) {
  auto result = readFrame(-1, "/run/x.sock");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "read unix /run/x.sock: bad file descriptor");
  EXPECT_TRUE(result.error().isErrno(EBADF));
}

}  // namespace
}  // namespace webgate::wire
