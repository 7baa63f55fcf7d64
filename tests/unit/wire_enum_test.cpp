#include <gtest/gtest.h>

#include <string>

#include "wire/message.h"
#include "wire/registry.h"

namespace webgate::wire {
namespace {

TEST(WireEnumTest, NamesByNumber) {
  const std::pair<Response_Action, const char*> actions[] = {
      {Response_Action::PASS, "PASS"},
      {Response_Action::SPLASH, "SPLASH"},
      {Response_Action::DENY, "DENY"},
      {Response_Action::SPLASH_PASS, "SPLASH_PASS"},
      {Response_Action::NOTFOUND, "NOTFOUND"},
      {Response_Action::BADREQ, "BADREQ"},
      {Response_Action::CAPTCHA_BADATYPES, "CAPTCHA_BADATYPES"},
      {Response_Action::CAPTCHA, "CAPTCHA"},
      {Response_Action::CAPTCHA_PASS, "CAPTCHA_PASS"},
      {Response_Action::COUNTRY_BLACK_DENY, "COUNTRY_BLACK_DENY"},
      {static_cast<Response_Action>(10), "10"},
      {static_cast<Response_Action>(-3), "-3"},
  };
  for (const auto& [value, name] : actions)
    EXPECT_EQ(Response_Action_Name(value), name);
  EXPECT_EQ(Response_Action_name().size(), 10u);
  EXPECT_EQ(Response_Action_value().size(), 10u);
  for (const auto& [number, name] : Response_Action_name())
    EXPECT_EQ(Response_Action_value().at(name), number);

  EXPECT_EQ(Response_Status_Name(Response_Status::OK), "OK");
  EXPECT_EQ(Response_Status_Name(Response_Status::FAIL), "FAIL");
  EXPECT_EQ(Response_Status_Name(static_cast<Response_Status>(2)), "2");
}

struct JsonCase {
  const char* name;
  std::string data;
  std::int32_t want;  // when error is empty
  std::string error;
};

class WireEnumJsonTest : public testing::TestWithParam<JsonCase> {};

TEST_P(WireEnumJsonTest, ReadsNameOrNumber) {
  const auto& c = GetParam();
  auto action = Response_Action_UnmarshalJSON(c.data);
  if (c.error.empty()) {
    ASSERT_TRUE(action) << action.error().text();
    EXPECT_EQ(static_cast<std::int32_t>(*action), c.want);
  } else {
    ASSERT_FALSE(action);
    EXPECT_EQ(action.error().text(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WireEnumJsonTest,
    testing::Values(
        JsonCase{"name", "\"DENY\"", 2, ""},
        JsonCase{"escaped_name", "\"CAPTCHA\\u005fPASS\"", 8, ""}, JsonCase{"number", "9", 9, ""},
        JsonCase{"number_without_name", "42", 42, ""}, JsonCase{"negative", "-1", -1, ""},
        JsonCase{"unknown_name", "\"deny\"", 0, "unrecognized enum Response_Action value \"deny\""},
        JsonCase{"fraction", "1.5", 0, "cannot unmarshal `1.5` into enum Response_Action"},
        JsonCase{"too_large", "2147483648", 0,
                 "cannot unmarshal `2147483648` into enum Response_Action"},
        JsonCase{"leading_zero", "07", 0, "cannot unmarshal `07` into enum Response_Action"},
        JsonCase{"empty", "", 0, "cannot unmarshal `` into enum Response_Action"},
        JsonCase{"bad_escape", "\"A\\x\"", 0,
                 "invalid JSON string `\"A\\x\"` for enum Response_Action"}),
    [](const testing::TestParamInfo<JsonCase>& info) { return std::string(info.param.name); });

TEST(WireEnumJsonTest, StatusUsesItsOwnMap) {
  auto status = Response_Status_UnmarshalJSON("\"FAIL\"");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, Response_Status::FAIL);
  auto wrong = Response_Status_UnmarshalJSON("\"DENY\"");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "unrecognized enum Response_Status value \"DENY\"");
}

TEST(WireRegistryTest, HoldsTheProtocolNames) {
  const Registry& registry = DefaultRegistry();
  EXPECT_EQ(registry.EnumValueMap("main.Response_Action"), Response_Action_value());
  EXPECT_EQ(registry.EnumValueMap("main.Response_Status"), Response_Status_value());
  for (const char* name : {"main.Header", "main.Request", "main.SplashRedirect", "main.Response"}) {
    EXPECT_TRUE(registry.HasType(name)) << name;
  }
  EXPECT_FALSE(registry.HasType("main.Nothing"));
  EXPECT_EQ(registry.FileMessages("message.proto").size(), 4u);
}

TEST(WireRegistryTest, SecondRegistrationFails) {
  Registry registry;
  ASSERT_TRUE(RegisterMessages(registry));
  auto again = RegisterMessages(registry);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "proto: duplicate enum registered: main.Response_Status");

  auto type = registry.RegisterType("main.Request");
  ASSERT_FALSE(type);
  EXPECT_EQ(type.error().text(), "proto: duplicate proto type registered: main.Request");
}

}  // namespace
}  // namespace webgate::wire
