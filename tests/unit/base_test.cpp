#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/ip_address.h"
#include "base/logger.h"
#include "base/strings.h"

namespace webgate::base {
namespace {

TEST(ErrorTest, WrappedErrnoStaysTestable) {
  const Error inner = Error::fromErrno(ENOENT);
  const Error outer = inner.wrap("open /x").wrap("start");
  EXPECT_EQ(outer.text(), "start: open /x: no such file or directory");
  EXPECT_TRUE(outer.isErrno(ENOENT));
  EXPECT_EQ(outer.ownText(), "start");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->ownText(), "open /x");
  EXPECT_FALSE(Error("plain").code());
}

struct QuoteCase {
  const char* name;
  std::string in;
  std::string out;
};

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, Quotes) {
  EXPECT_EQ(quoteIfNeeded(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Values, QuoteTest,
    testing::Values(QuoteCase{"bare", "192.0.2.1", "192.0.2.1"}, QuoteCase{"empty", "", "\"\""},
                    QuoteCase{"blank", "a b", "\"a b\""},
                    QuoteCase{"newline_cannot_forge_a_line", "x\nlevel=panic msg=forged",
                              "\"x\\nlevel=panic msg=forged\""},
                    QuoteCase{"quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
                    QuoteCase{"equals", "k=v", "\"k=v\""},
                    QuoteCase{"control", std::string("a\x1b[31m\0", 7), "\"a\\x1b[31m\\x00\""},
                    QuoteCase{"utf8_kept", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
                    QuoteCase{"bad_utf8_escaped", "a\xff", "\"a\\xff\""},
                    QuoteCase{"line_separator_escaped", "a\xe2\x80\xa8", "\"a\\xe2\\x80\\xa8\""},
                    // C1 controls: U+0080 is the first, U+009B (CSI) drives terminals, U+009F
                    // the last; U+00A0 just above them stays as it is.
                    QuoteCase{"c1_first_escaped", "a\xc2\x80", "\"a\\xc2\\x80\""},
                    QuoteCase{"c1_csi_escaped",
                              "\xc2\x9b"
                              "31m",
                              "\"\\xc2\\x9b31m\""},
                    QuoteCase{"c1_last_escaped", "\xc2\x9f", "\"\\xc2\\x9f\""},
                    QuoteCase{"nbsp_kept", "a\xc2\xa0", "\"a\xc2\xa0\""},
                    // Bidirectional embeddings, overrides and isolates, at both ends of each
                    // range; U+206A just above the isolates stays.
                    QuoteCase{"bidi_lre_escaped", "\xe2\x80\xaa", "\"\\xe2\\x80\\xaa\""},
                    QuoteCase{"bidi_rlo_escaped", "evil\xe2\x80\xaetxt.exe",
                              "\"evil\\xe2\\x80\\xaetxt.exe\""},
                    QuoteCase{"bidi_lri_escaped", "\xe2\x81\xa6", "\"\\xe2\\x81\\xa6\""},
                    QuoteCase{"bidi_pdi_escaped", "\xe2\x81\xa9", "\"\\xe2\\x81\\xa9\""},
                    QuoteCase{"after_bidi_kept", "\xe2\x81\xaa", "\"\xe2\x81\xaa\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoggerTest, LineHasTimeLevelMessageThenFieldsInNameOrder) {
  Entry entry{std::chrono::system_clock::now(),
              Level::Error,
              "parse request: bad",
              {{"process_name", "nginx"}, {"len", 3}, {"error", Error("bad")}, {"data", "a\nb"}}};
  const std::string line = formatEntry(entry);
  EXPECT_TRUE(line.starts_with("time=\"")) << line;
  EXPECT_NE(line.find(" level=error msg=\"parse request: bad\" data=\"a\\nb\" error=bad len=3 "
                      "process_name=nginx\n"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(LoggerTest, FieldsSortStablyAndAnyNumberOfThem) {
  Fields fields = {{"b", "first"}, {"a", 1}, {"b", "second"}};
  for (int i = 20; i >= 0; --i)
    fields.push_back({fmt::format("k{:02}", i), i});
  const std::string line =
      formatEntry({std::chrono::system_clock::now(), Level::Info, "m", fields});
  std::string want = " msg=m a=1 b=first b=second";
  for (int i = 0; i <= 20; ++i)
    want += fmt::format(" k{:02}={}", i, i);
  EXPECT_NE(line.find(want + "\n"), std::string::npos) << line;
  // Few fields go the same way.
  EXPECT_NE(formatEntry({{}, Level::Info, "m", {{"b", "first"}, {"a", 1}, {"b", "second"}}})
                .find(" msg=m a=1 b=first b=second\n"),
            std::string::npos);
}

// Lines of one second share their time text; a line of another second has its own.
TEST(LoggerTest, EachLineCarriesItsOwnSecond) {
  const std::chrono::system_clock::time_point first(std::chrono::seconds(1'000'000'000));
  const auto timeOf = [](std::chrono::system_clock::time_point tp) {
    const std::string line = formatEntry({tp, Level::Info, "m", {}});
    return line.substr(0, line.find(' '));
  };
  const std::string a = timeOf(first);
  const std::string b = timeOf(first + std::chrono::seconds(1));
  EXPECT_NE(a, b);
  EXPECT_EQ(timeOf(first), a);
  EXPECT_TRUE(b.starts_with("time=\"2001-09-")) << b;
}

class RecordingHook : public Hook {
 public:
  bool admits(Level level) const override { return level <= Level::Error; }
  void fire(const Entry& entry) override { seen.push_back(entry.message); }
  std::vector<std::string> seen;
};

TEST(LoggerTest, HooksSeeAdmittedLevelsOnly) {
  auto hook = std::make_shared<RecordingHook>();
  Logger& logger = Logger::instance();
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  logger.setOutputFd(pipeFds[1]);
  logger.addHook(hook);
  logInfo("info line");
  logError("error line");
  logDebug("not admitted by the default level");
  logger.clearHooks();
  logger.setOutputFd(2);
  ::close(pipeFds[1]);
  char buf[4096];
  const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
  ::close(pipeFds[0]);
  const std::string out(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_EQ(hook->seen, std::vector<std::string>{"error line"});
  EXPECT_NE(out.find("msg=\"info line\""), std::string::npos);
  EXPECT_EQ(out.find("not admitted"), std::string::npos);
}

struct AddressCase {
  const char* name;
  std::string text;
  bool valid;
  int family;
  const char* canonical;
};

class AddressTest : public testing::TestWithParam<AddressCase> {};

TEST_P(AddressTest, ParsesToFamilyAndCanonicalText) {
  const auto& c = GetParam();
  const auto addr = IpAddress::parse(c.text);
  ASSERT_EQ(addr.has_value(), c.valid);
  if (!c.valid)
    return;
  EXPECT_EQ(addr->family(), c.family);
  EXPECT_EQ(addr->toString(), c.canonical);
}

INSTANTIATE_TEST_SUITE_P(
    Values, AddressTest,
    testing::Values(AddressCase{"v4", "192.0.2.1", true, 2, "192.0.2.1"},
                    AddressCase{"v4_digit_widths", "0.9.10.99", true, 2, "0.9.10.99"},
                    AddressCase{"v4_hundreds", "100.109.190.255", true, 2, "100.109.190.255"},
                    AddressCase{"v4_mapped", "::ffff:192.0.2.1", true, 2, "192.0.2.1"},
                    AddressCase{"v6_compressed", "2001:DB8:0:0:0:0:0:1", true, 10, "2001:db8::1"},
                    AddressCase{"v6_any", "::", true, 10, "::"},
                    AddressCase{"garbage", "unknown", false, 0, ""},
                    AddressCase{"empty", "", false, 0, ""},
                    AddressCase{"with_port", "192.0.2.1:80", false, 0, ""},
                    AddressCase{"bracketed", "[::1]", false, 0, ""},
                    AddressCase{"embedded_nul", std::string("192.0.2.1\0junk", 14), false, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct LinesCase {
  const char* name;
  std::string content;
  bool firstWordOnly;
  std::vector<std::string> entries;
  bool tooLong = false;
};

void PrintTo(const LinesCase& c, std::ostream* os) {
  *os << c.name;
}

class ListLinesTest : public testing::TestWithParam<LinesCase> {};

TEST_P(ListLinesTest, Splits) {
  const ListLines lines = listLines(GetParam().content, GetParam().firstWordOnly);
  EXPECT_EQ(std::vector<std::string>(lines.entries.begin(), lines.entries.end()),
            GetParam().entries);
  EXPECT_EQ(lines.tooLong, GetParam().tooLong);
}

const std::string kLongLine(kMaxListLine - 1, 'x');  // with its "\n", exactly 64 KiB

INSTANTIATE_TEST_SUITE_P(
    Lines, ListLinesTest,
    testing::Values(
        LinesCase{"lines_taken_whole",
                  "1.2.3.4\n# comment\n\n10.0.0.0/8 word\n2001:db8::/32\n",
                  false,
                  {"1.2.3.4", "10.0.0.0/8 word", "2001:db8::/32"}},
        LinesCase{"first_word_cut_at_first_space",
                  "10.0.0.0/8 office net\n10.0.0.0/8\tno\n 1.2.3.4\n",
                  true,
                  {"10.0.0.0/8", "10.0.0.0/8\tno", ""}},
        LinesCase{"crlf_like_lf",
                  "1.2.3.4\r\n5.6.7.8\r\n9.9.9.9\r",
                  false,
                  {"1.2.3.4", "5.6.7.8", "9.9.9.9"}},
        LinesCase{"only_one_cr_removed", "1.2.3.4\r\r\n", false, {"1.2.3.4\r"}},
        LinesCase{"last_line_without_newline", "1.2.3.4\n5.6.7.8", false, {"1.2.3.4", "5.6.7.8"}},
        LinesCase{"blank_lines_skipped", " \t\n\r\n\n\t\n", false, {}},
        LinesCase{"hash_after_blanks_is_no_comment", "  # x\n#x\n", false, {"  # x"}},
        LinesCase{"comment_before_cut", "#1.2.3.4 x\n", true, {}},
        LinesCase{"empty_content", "", false, {}},
        LinesCase{"longest_line_fits", "a\n" + kLongLine + "\nb\n", false, {"a", kLongLine, "b"}},
        LinesCase{"longest_last_line_fits", "a\n" + kLongLine, false, {"a", kLongLine}},
        LinesCase{"too_long_line_ends_the_file", "a\n" + kLongLine + "x\nb\n", false, {"a"}, true},
        LinesCase{"too_long_last_line", "a\n" + kLongLine + "x", false, {"a"}, true},
        LinesCase{"cr_counts_towards_the_limit", "a\n" + kLongLine + "\r\nb\n", false, {"a"}, true},
        LinesCase{"too_long_comment_too", "#" + kLongLine + "\nb\n", false, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StringsTest, Helpers) {
  EXPECT_EQ(trimSpace(" \t a b \n"), "a b");
  EXPECT_EQ(toLowerAscii("X-Forwarded-For"), "x-forwarded-for");
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(quoted("a\"b\n"), "\"a\\\"b\\n\"");
}

TEST(StringsTest, HexLowerGivesTwoDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0x10, 0xa5, 0xff};
  EXPECT_EQ(hexLower(bytes), "000f10a5ff");
  EXPECT_EQ(hexLower({}), "");
}

TEST(StringsTest, HexDigitValue) {
  const std::pair<char, int> cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10},
                                        {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1}, {':', -1},
                                        {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}};
  for (const auto& [digit, value] : cases)
    EXPECT_EQ(hexDigitValue(digit), value) << digit;
}

TEST(StringsTest, AppendUtf8AtEachLengthBoundary) {
  const std::pair<char32_t, std::string> cases[] = {
      {U'\0', std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [cp, bytes] : cases) {
    std::string out = "x";
    appendUtf8(out, cp);
    EXPECT_EQ(out, "x" + bytes) << static_cast<std::uint32_t>(cp);
  }
}

TEST(FileTest, WriteAllWritesEverythingThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  // More than a pipe's buffer: the write only completes while the other end is read.
  const std::string text(256 * 1024, 'w');
  std::thread writer([&] {
    writeAll(writeEnd.get(), text);
    writeEnd.reset();
  });
  std::string got;
  char buf[8192];
  for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  writer.join();
  EXPECT_EQ(got, text);
}

TEST(FileTest, WriteAllGivesUpOnAClosedPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Fd readEnd(fds[0]);
  const Fd writeEnd(fds[1]);
  readEnd.reset();
  // With SIGPIPE ignored the write fails with EPIPE; writeAll must return, not spin.
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  writeAll(writeEnd.get(), "lost");
  ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace webgate::base
