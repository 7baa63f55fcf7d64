#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/flags.h"

namespace webgate::base {
namespace {

// A set like webgated's, writing its messages into `out`.
struct TestFlags {
  FlagSet set{"webgated"};
  std::string out;
  std::string* file = set.addString("f", "/etc/webgated_calvexa/clvx.ini", "ini file path");
  bool* debug = set.addBool("d", false, "enable debug logging");

  TestFlags() {
    set.setOutput([this](std::string_view text) { out += text; });
  }
};

const char* const kSummary =
    "  -d\tenable debug logging\n"
    "  -f string\n"
    "    \tini file path (default \"/etc/webgated_calvexa/clvx.ini\")\n";

struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  std::string file;
  bool debug;
  std::vector<std::string> rest;
};

class FlagParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(FlagParseTest, Parses) {
  const auto& c = GetParam();
  TestFlags f;
  ASSERT_TRUE(f.set.parse(c.args)) << f.out;
  EXPECT_EQ(*f.file, c.file);
  EXPECT_EQ(*f.debug, c.debug);
  EXPECT_EQ(f.set.args(), c.rest);
  EXPECT_EQ(f.out, "");
}

const std::string kDefaultFile = "/etc/webgated_calvexa/clvx.ini";

INSTANTIATE_TEST_SUITE_P(
    Table, FlagParseTest,
    testing::Values(
        ParseCase{"nothing", {}, kDefaultFile, false, {}},
        ParseCase{"separate_value", {"-f", "/x.ini"}, "/x.ini", false, {}},
        ParseCase{"joined_value", {"-f=/y.ini"}, "/y.ini", false, {}},
        ParseCase{"empty_joined_value", {"-f="}, "", false, {}},
        ParseCase{"two_dashes", {"--f", "/z.ini", "--d"}, "/z.ini", true, {}},
        ParseCase{"bool_alone", {"-d"}, kDefaultFile, true, {}},
        ParseCase{"bool_does_not_take_next", {"-d", "false"}, kDefaultFile, true, {"false"}},
        ParseCase{"bool_joined_false", {"-d=false"}, kDefaultFile, false, {}},
        ParseCase{"bool_joined_T", {"-d=T"}, kDefaultFile, true, {}},
        ParseCase{"value_may_start_with_dash", {"-f", "-d"}, "-d", false, {}},
        ParseCase{"last_wins", {"-f", "a", "-f", "b"}, "b", false, {}},
        ParseCase{
            "stops_at_non_option", {"192.0.2.1", "-d"}, kDefaultFile, false, {"192.0.2.1", "-d"}},
        ParseCase{"single_dash_is_an_argument", {"-", "-d"}, kDefaultFile, false, {"-", "-d"}},
        ParseCase{
            "double_dash_ends_options", {"-d", "--", "-f", "x"}, kDefaultFile, true, {"-f", "x"}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

struct ErrorCase {
  const char* name;
  std::vector<std::string> args;
  std::string error;
};

class FlagErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(FlagErrorTest, PrintsErrorThenUsage) {
  const auto& c = GetParam();
  TestFlags f;
  auto status = f.set.parse(c.args);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), c.error);
  EXPECT_EQ(f.out, c.error + "\nUsage of webgated:\n" + kSummary);
  EXPECT_EQ(flagExitStatus(status.error()), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FlagErrorTest,
    testing::Values(
        ErrorCase{"unknown", {"-x"}, "flag provided but not defined: -x"},
        ErrorCase{"unknown_with_value", {"--verbose=1"}, "flag provided but not defined: -verbose"},
        ErrorCase{"missing_value", {"-d", "-f"}, "flag needs an argument: -f"},
        ErrorCase{"bad_bool", {"-d=yes"}, "invalid boolean value \"yes\" for -d: parse error"},
        ErrorCase{"three_dashes", {"---f"}, "bad flag syntax: ---f"},
        ErrorCase{"empty_name", {"-=x"}, "bad flag syntax: -=x"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST(FlagHelpTest, HelpPrintsUsageAlone) {
  for (const char* help : {"-h", "-help", "--help"}) {
    TestFlags f;
    auto status = f.set.parse(std::vector<std::string>{help});
    ASSERT_FALSE(status) << help;
    EXPECT_EQ(status.error().text(), kErrHelp);
    EXPECT_EQ(flagExitStatus(status.error()), 0) << help;
    EXPECT_EQ(f.out, std::string("Usage of webgated:\n") + kSummary) << help;
  }
}

TEST(FlagHelpTest, CustomUsageAndSummary) {
  FlagSet set("gatecheck");
  std::string out;
  set.setOutput([&out](std::string_view text) { out += text; });
  set.addString("s", "/var/run/calvexa/libaddrsets-daemon.sock", "socket file path");
  set.addString("k", "", "a `path` to the key\nsecond line");
  set.addBool("v", true, "verbose");
  set.setUsage([&set] {
    set.write("gatecheck ip\n");
    set.printDefaults();
  });
  set.usage();
  EXPECT_EQ(out,
            "gatecheck ip\n"
            "  -k path\n"
            "    \ta path to the key\n"
            "    \tsecond line\n"
            "  -s string\n"
            "    \tsocket file path (default \"/var/run/calvexa/libaddrsets-daemon.sock\")\n"
            "  -v\tverbose (default true)\n");
}

// Without an output set, every message goes to standard error and nothing to standard
// output; the program ends with the status flagExitStatus gives.
struct StderrCase {
  const char* name;
  std::vector<std::string> args;
  std::string err;
  int status;  // -1: the parse succeeds
};

class FlagStderrTest : public testing::TestWithParam<StderrCase> {};

TEST_P(FlagStderrTest, WritesToStandardError) {
  const auto& c = GetParam();
  FlagSet set("tool");
  set.addBool("d", false, "debug");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const Status status = set.parse(c.args);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(err, c.err);
  EXPECT_EQ(status ? -1 : flagExitStatus(status.error()), c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FlagStderrTest,
    testing::Values(StderrCase{"help", {"-h"}, "Usage of tool:\n  -d\tdebug\n", 0},
                    StderrCase{"unknown",
                               {"-q"},
                               "flag provided but not defined: -q\nUsage of tool:\n  -d\tdebug\n",
                               2},
                    StderrCase{"bad_bool",
                               {"-d=maybe"},
                               "invalid boolean value \"maybe\" for -d: parse error\n"
                               "Usage of tool:\n  -d\tdebug\n",
                               2},
                    StderrCase{"fine", {"-d", "x"}, "", -1}),
    [](const testing::TestParamInfo<StderrCase>& info) { return std::string(info.param.name); });

TEST(FlagSetTest, RedefinedNameFailsTheParse) {
  FlagSet set("tool");
  std::string out;
  set.setOutput([&out](std::string_view text) { out += text; });
  std::string* first = set.addString("s", "a", "first");
  std::string* second = set.addString("s", "b", "second");
  EXPECT_EQ(*first, "a");
  EXPECT_EQ(*second, "b");
  const Status status = set.parse(std::vector<std::string>{"-s", "x"});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "tool flag redefined: s");
  EXPECT_EQ(out, "tool flag redefined: s\n");
  EXPECT_EQ(flagExitStatus(status.error()), 2);
  EXPECT_EQ(*first, "a");
}

TEST(FlagSetTest, KeepsTheArgumentsAfterTheOptions) {
  TestFlags f;
  const char* argv[] = {"webgated", "-d", "rest"};
  ASSERT_TRUE(f.set.parse(3, argv));
  EXPECT_TRUE(*f.debug);
  EXPECT_EQ(f.set.nArg(), 1u);
  EXPECT_EQ(f.set.arg(0), "rest");
  EXPECT_EQ(f.set.arg(1), "");
}

struct IntCase {
  const char* text;
  std::int64_t value;  // when error is empty
  const char* error;
};

TEST(ParseIntTest, GoBaseZeroSyntax) {
  const IntCase cases[] = {
      {"0", 0, ""},
      {"42", 42, ""},
      {"+42", 42, ""},
      {"-42", -42, ""},
      {"0x2a", 42, ""},
      {"0X2A", 42, ""},
      {"052", 42, ""},
      {"0o52", 42, ""},
      {"0b101010", 42, ""},
      {"1_000", 1000, ""},
      {"0x_2a", 42, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"99999999999999999999x", 0, "value out of range"},
      {"", 0, "invalid syntax"},
      {"-", 0, "invalid syntax"},
      {"08", 0, "invalid syntax"},
      {"0x", 0, "invalid syntax"},
      {"1__0", 0, "invalid syntax"},
      {"_1", 0, "invalid syntax"},
      {"1_", 0, "invalid syntax"},
      {" 1", 0, "invalid syntax"},
      {"1.5", 0, "invalid syntax"},
      {"abc", 0, "invalid syntax"},
  };
  for (const auto& c : cases) {
    auto v = parseInt(c.text);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(v) << c.text << ": " << v.error().text();
      EXPECT_EQ(*v, c.value) << c.text;
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().text(), c.error) << c.text;
    }
  }
}

TEST(ParseIntTest, UnsignedAndBitSizes) {
  EXPECT_EQ(parseUint("18446744073709551615").value(), UINT64_MAX);
  EXPECT_EQ(parseUint("18446744073709551616").error().text(), "value out of range");
  EXPECT_EQ(parseUint("-1").error().text(), "invalid syntax");
  EXPECT_EQ(parseUint("+1").error().text(), "invalid syntax");
  EXPECT_EQ(parseInt("2147483647", 32).value(), 2147483647);
  EXPECT_EQ(parseInt("2147483648", 32).error().text(), "value out of range");
  EXPECT_EQ(parseInt("-2147483648", 32).value(), -2147483648LL);
}

}  // namespace
}  // namespace webgate::base
