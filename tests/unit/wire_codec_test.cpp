#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "../support/seed.h"
#include "message.pb.h"  // libprotobuf's codec for the same schema, the independent reference
#include "wire/message.h"

namespace webgate::wire {
namespace {

using namespace std::string_literals;

std::string varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

std::string field(std::uint64_t number, int wireType) {
  return varint((number << 3) | wireType);
}
std::string str(std::uint64_t number, std::string_view value) {
  return field(number, 2) + varint(value.size()) + std::string(value);
}

// A Request body with every required field, built field by field so that cases can leave
// one out or add one.
std::string requestBody(std::string_view skip = "", std::string_view extra = "") {
  std::string out;
  const std::pair<const char*, std::string> fields[] = {
      {"ip", str(1, "192.0.2.7")}, {"ua", str(2, "curl/8")}, {"url", str(3, "/index.html")},
      {"uid", str(4, "")},         {"captcha", str(6, "")},  {"host", str(7, "example.org")}};
  for (const auto& [name, bytes] : fields) {
    if (name != skip)
      out += bytes;
  }
  return out + std::string(extra);
}

Request sampleRequest() {
  Request r;
  r.Ip = "2001:db8::1";
  r.Ua = "Mozilla/5.0";
  r.Url = "/a?b=c";
  r.Uid = "uid-1";
  r.Header = {{"X-Forwarded-For", "198.51.100.4"}, {"Accept", "text/html"}};
  r.Captcha = "token";
  r.Host = "example.org";
  r.Locale = "de";
  return r;
}

Response sampleResponse() {
  Response r;
  r.Ip = "192.0.2.1";
  r.Status = Response_Status::OK;
  r.Action = Response_Action::SPLASH_PASS;
  r.Splashscreen = "<html></html>";
  r.Splashredirect = SplashRedirect{"https://example.org/", "gfsplashuid=abc; Path=/"};
  r.RealIp = "198.51.100.4";
  r.Header = {{"X-Real-IP", "198.51.100.4"}, {"Cache-Control", ""}};
  r.Captchapage = "";
  return r;
}

// ---- encoding ----

TEST(WireEncodeTest, EmptyResponseIsTwelveBytes) {
  EXPECT_EQ(Response{}.Marshal(), "\x0A\x00\x10\x00\x18\x00\x22\x00\x32\x00\x42\x00"s);
  EXPECT_EQ(Response{}.Size(), 12u);
}

TEST(WireEncodeTest, EveryFieldIsWrittenInFieldOrder) {
  Request request;
  request.Ip = "a";
  request.Header = {{"N", ""}};
  EXPECT_EQ(
      request.Marshal(),
      "\x0A\x01\x61\x12\x00\x1A\x00\x22\x00\x2A\x05\x0A\x01N\x12\x00\x32\x00\x3A\x00\x42\x00"s);

  Response response;
  response.Ip = "ip";
  response.Status = Response_Status::FAIL;
  response.Action = Response_Action::COUNTRY_BLACK_DENY;
  response.Splashredirect = SplashRedirect{"L", "C"};
  response.Header = {{"H", "v"}};
  EXPECT_EQ(response.Marshal(),
            "\x0A\x02ip\x10\x01\x18\x09\x22\x00\x2A\x06\x0A\x01L\x12\x01\x43\x32\x00"
            "\x3A\x06\x0A\x01H\x12\x01v\x42\x00"s);
}

TEST(WireEncodeTest, NegativeEnumIsSignExtendedToTenBytes) {
  Response response;
  response.Action = static_cast<Response_Action>(-1);
  const std::string body = response.Marshal();
  EXPECT_EQ(body.substr(4, 11), "\x18\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"s);
  EXPECT_EQ(response.Size(), body.size());
}

TEST(WireEncodeTest, SizeMatchesMarshalAcrossLengthBoundaries) {
  // 127 and 128 bytes cross the one-byte length varint; 16384 the two-byte one.
  for (std::size_t n : {0u, 1u, 127u, 128u, 16383u, 16384u, 70000u}) {
    Response response = sampleResponse();
    response.Captchapage.assign(n, 'x');
    response.Header.push_back({std::string(n, 'h'), "v"});
    EXPECT_EQ(response.Size(), response.Marshal().size()) << n;
    Request request = sampleRequest();
    request.Url.assign(n, 'u');
    EXPECT_EQ(request.Size(), request.Marshal().size()) << n;
  }
}

// ---- decoding in place ----

TEST(WireRequestViewTest, ViewsTheFrameAndStartsEmptyEachTime) {
  Request request = sampleRequest();
  request.Ua = "binary\0\xFF\x80 bytes"s;
  request.Header = {{"A", "1"}, {"B", ""}, {"A", "3"}};
  const std::string body = request.Marshal();
  RequestView view;
  ASSERT_TRUE(view.Unmarshal(body));
  EXPECT_EQ(view.toRequest(), request);
  // Every string is a view of the frame, none a copy.
  const auto inBody = [&](std::string_view v) {
    return v.empty() ||
           (v.data() >= body.data() && v.data() + v.size() <= body.data() + body.size());
  };
  for (std::string_view v :
       {view.Ip, view.Ua, view.Url, view.Uid, view.Captcha, view.Host, view.Locale})
    EXPECT_TRUE(inBody(v)) << v;
  for (const auto& h : view.Header)
    EXPECT_TRUE(inBody(h.Name) && inBody(h.Value)) << h.Name;

  // Decoded again into the same view, nothing of the first request is left.
  Request second;
  second.Ip = "192.0.2.1";
  second.Ua = "u";
  second.Url = "/";
  second.Host = "h";
  const std::string secondBody = second.Marshal();
  ASSERT_TRUE(view.Unmarshal(secondBody));
  EXPECT_EQ(view.toRequest(), second);
  EXPECT_TRUE(view.Header.empty());
  EXPECT_EQ(RequestView::of(request).toRequest(), request);
}

// ---- round trips, ours and libprotobuf's ----

TEST(WireRoundTripTest, OursDecodesOurs) {
  Request request = sampleRequest();
  request.Ua = "binary\0\xFF\x80 bytes"s;
  Request decodedRequest;
  ASSERT_TRUE(decodedRequest.Unmarshal(request.Marshal()));
  EXPECT_EQ(decodedRequest, request);

  const Response response = sampleResponse();
  Response decodedResponse;
  ASSERT_TRUE(decodedResponse.Unmarshal(response.Marshal()));
  EXPECT_EQ(decodedResponse, response);
}

TEST(WireRoundTripTest, UnmarshalStartsFromAnEmptyRecord) {
  Response response = sampleResponse();
  ASSERT_TRUE(response.Unmarshal(Response{}.Marshal()));
  EXPECT_EQ(response, Response{});
  EXPECT_EQ(response.GetSplashredirect(), nullptr);
}

void expectSame(const ::main::Request& theirs, const Request& ours) {
  EXPECT_EQ(theirs.ip(), ours.Ip);
  EXPECT_EQ(theirs.ua(), ours.Ua);
  EXPECT_EQ(theirs.url(), ours.Url);
  EXPECT_EQ(theirs.uid(), ours.Uid);
  ASSERT_EQ(static_cast<std::size_t>(theirs.header_size()), ours.Header.size());
  for (std::size_t i = 0; i < ours.Header.size(); ++i) {
    EXPECT_EQ(theirs.header(static_cast<int>(i)).name(), ours.Header[i].Name);
    EXPECT_EQ(theirs.header(static_cast<int>(i)).value(), ours.Header[i].Value);
  }
  EXPECT_EQ(theirs.captcha(), ours.Captcha);
  EXPECT_EQ(theirs.host(), ours.Host);
  EXPECT_EQ(theirs.locale(), ours.Locale);
}

void expectSame(const ::main::Response& theirs, const Response& ours) {
  EXPECT_EQ(theirs.ip(), ours.Ip);
  EXPECT_EQ(theirs.status(), static_cast<int>(ours.Status));
  EXPECT_EQ(theirs.action(), static_cast<int>(ours.Action));
  EXPECT_EQ(theirs.splashscreen(), ours.Splashscreen);
  ASSERT_EQ(theirs.has_splashredirect(), ours.Splashredirect.has_value());
  if (ours.Splashredirect) {
    EXPECT_EQ(theirs.splashredirect().location(), ours.Splashredirect->Location);
    EXPECT_EQ(theirs.splashredirect().cookie(), ours.Splashredirect->Cookie);
  }
  EXPECT_EQ(theirs.realip(), ours.RealIp);
  ASSERT_EQ(static_cast<std::size_t>(theirs.header_size()), ours.Header.size());
  for (std::size_t i = 0; i < ours.Header.size(); ++i) {
    EXPECT_EQ(theirs.header(static_cast<int>(i)).name(), ours.Header[i].Name);
    EXPECT_EQ(theirs.header(static_cast<int>(i)).value(), ours.Header[i].Value);
  }
  EXPECT_EQ(theirs.captchapage(), ours.Captchapage);
}

TEST(WireCrossCheckTest, LibprotobufReadsTheEmptyResponse) {
  ::main::Response theirs;
  ASSERT_TRUE(theirs.ParseFromString(Response{}.Marshal()));
  EXPECT_TRUE(theirs.IsInitialized());
  expectSame(theirs, Response{});
  // Every field we always write counts as present for them, so they write the same bytes.
  EXPECT_EQ(theirs.SerializeAsString(), Response{}.Marshal());
}

TEST(WireCrossCheckTest, OursDecodesLibprotobufsMinimalMessages) {
  // libprotobuf leaves unset optional fields out; ours must read them as empty.
  ::main::Response theirs;
  theirs.set_ip("203.0.113.9");
  theirs.set_status(::main::Response_Status_FAIL);
  Response ours;
  ASSERT_TRUE(ours.Unmarshal(theirs.SerializeAsString()));
  expectSame(theirs, ours);
  EXPECT_EQ(ours.Action, Response_Action::PASS);

  ::main::Request request;
  request.set_ip("");
  request.set_ua("");
  request.set_url("");
  request.set_uid("");
  request.set_captcha("");
  request.set_host("");
  Request oursRequest;
  ASSERT_TRUE(oursRequest.Unmarshal(request.SerializeAsString()));
  expectSame(request, oursRequest);
}

// Random messages of random text: ours encodes, libprotobuf decodes and re-encodes to the
// same bytes, and ours decodes libprotobuf's bytes back to the same record.
TEST(WireCrossCheckTest, RandomMessagesAgreeBothWays) {
  const testing_support::Seed seed;
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed.value()));
  auto text = [&rng] {
    static const std::vector<std::string> pieces{"a", "Z", "0",  " ", "=",
                                                 "ü", "€", "\n", "/", "x-y"};
    std::string out;
    const auto n = std::uniform_int_distribution<int>(0, 40)(rng);
    for (int i = 0; i < n; ++i)
      out += pieces[rng() % pieces.size()];
    if (rng() % 8 == 0)
      out.append(200 + rng() % 300, 'p');  // two-byte lengths
    return out;
  };
  auto headers = [&] {
    std::vector<Header> out(rng() % 4);
    for (auto& h : out)
      h = {text(), text()};
    return out;
  };
  for (int i = 0; i < 300; ++i) {
    Request request{text(), text(), text(), text(), headers(), text(), text(), text()};
    ::main::Request theirsRequest;
    ASSERT_TRUE(theirsRequest.ParseFromString(request.Marshal()));
    expectSame(theirsRequest, request);
    const std::string theirRequestBytes = theirsRequest.SerializeAsString();
    EXPECT_EQ(theirRequestBytes, request.Marshal());
    Request back;
    ASSERT_TRUE(back.Unmarshal(theirRequestBytes));
    EXPECT_EQ(back, request);

    Response response;
    response.Ip = text();
    response.Status = static_cast<Response_Status>(rng() % 2);
    response.Action = static_cast<Response_Action>(rng() % 10);
    response.Splashscreen = text();
    if (rng() % 2)
      response.Splashredirect = SplashRedirect{text(), text()};
    response.RealIp = text();
    response.Header = headers();
    response.Captchapage = text();
    ::main::Response theirsResponse;
    ASSERT_TRUE(theirsResponse.ParseFromString(response.Marshal()));
    expectSame(theirsResponse, response);
    const std::string theirResponseBytes = theirsResponse.SerializeAsString();
    EXPECT_EQ(theirResponseBytes, response.Marshal());
    Response backResponse;
    ASSERT_TRUE(backResponse.Unmarshal(theirResponseBytes));
    EXPECT_EQ(backResponse, response);
  }
}

// ---- decoding ----

TEST(WireDecodeTest, PresentButEmptyRequiredFieldCounts) {
  Request request;
  ASSERT_TRUE(request.Unmarshal(requestBody("host", str(7, ""))));
  EXPECT_EQ(request.Host, "");
  EXPECT_EQ(request.Ip, "192.0.2.7");
}

TEST(WireDecodeTest, LaterOccurrenceReplacesEarlier) {
  Request request;
  ASSERT_TRUE(request.Unmarshal(requestBody(
      "", str(1, "198.51.100.1") + str(5, str(1, "A")) + str(5, str(1, "B") + str(2, "b")))));
  EXPECT_EQ(request.Ip, "198.51.100.1");
  ASSERT_EQ(request.Header.size(), 2u);
  EXPECT_EQ(request.Header[0], (Header{"A", ""}));
  EXPECT_EQ(request.Header[1], (Header{"B", "b"}));
}

TEST(WireDecodeTest, EnumsAreStoredWithoutRangeCheck) {
  struct Case {
    const char* name;
    std::string action;  // the varint after key 0x18
    std::int32_t want;
  };
  const Case cases[] = {
      {"known", varint(9), 9},
      {"unknown", varint(42), 42},
      {"negative", varint(static_cast<std::uint64_t>(-5)), -5},
      {"low_32_bits_kept", varint((std::uint64_t{7} << 32) | 3), 3},
  };
  for (const auto& c : cases) {
    Response response;
    ASSERT_TRUE(response.Unmarshal(str(1, "") + "\x10\x00"s + "\x18"s + c.action)) << c.name;
    EXPECT_EQ(static_cast<std::int32_t>(response.Action), c.want) << c.name;
  }
}

TEST(WireDecodeTest, UnknownFieldsOfEveryWireTypeAreSkipped) {
  struct Case {
    const char* name;
    std::string unknown;
  };
  const Case cases[] = {
      {"varint", field(9, 0) + varint(300)},
      {"fixed64", field(9, 1) + "12345678"},
      {"delimited", str(9, "ignored")},
      {"group", field(9, 3) + field(1, 0) + "\x01" + field(2, 3) + field(2, 4) + field(9, 4)},
      {"fixed32", field(9, 5) + "1234"},
      {"large_field_number", field(536870911, 0) + "\x01"},
  };
  Request want;
  ASSERT_TRUE(want.Unmarshal(requestBody()));
  for (const auto& c : cases) {
    Request request;
    ASSERT_TRUE(request.Unmarshal(requestBody("", c.unknown))) << c.name;
    EXPECT_EQ(request, want) << c.name;
    RequestView view;
    const std::string body = requestBody("", c.unknown);
    ASSERT_TRUE(view.Unmarshal(body)) << c.name;
    EXPECT_EQ(view.toRequest(), want) << c.name;
    // An unknown field is dropped: nothing of it comes back on re-encoding.
    EXPECT_EQ(request.Marshal(), want.Marshal()) << c.name;
  }
}

struct DecodeErrorCase {
  const char* name;
  const char* message;  // which message decodes the bytes
  std::string bytes;
  std::string error;
};

class WireDecodeErrorTest : public testing::TestWithParam<DecodeErrorCase> {};

TEST_P(WireDecodeErrorTest, FailsWithItsText) {
  const auto& c = GetParam();
  base::Status status;
  const std::string_view message = c.message;
  if (message == "Request") {
    Request r;
    status = r.Unmarshal(c.bytes);
    // The in-place decoder refuses the same bytes with the same words.
    RequestView view;
    const auto viewStatus = view.Unmarshal(c.bytes);
    ASSERT_FALSE(viewStatus) << c.name;
    EXPECT_EQ(viewStatus.error().text(), c.error);
  } else if (message == "Response") {
    Response r;
    status = r.Unmarshal(c.bytes);
  } else if (message == "Header") {
    Header r;
    status = r.Unmarshal(c.bytes);
  } else {
    SplashRedirect r;
    status = r.Unmarshal(c.bytes);
  }
  ASSERT_FALSE(status) << c.name;
  EXPECT_EQ(status.error().text(), c.error);
}

const std::string kResponseHead = str(1, "ip") + "\x10\x00"s;
const std::string kNegativeLength = varint(std::uint64_t{1} << 63);

INSTANTIATE_TEST_SUITE_P(
    Table, WireDecodeErrorTest,
    testing::Values(
        DecodeErrorCase{"missing_host", "Request", requestBody("host"),
                        "proto: required field \"host\" not set"},
        DecodeErrorCase{"missing_ua", "Request", requestBody("ua"),
                        "proto: required field \"ua\" not set"},
        DecodeErrorCase{"first_missing_is_reported", "Request", str(7, "h") + str(2, "u"),
                        "proto: required field \"ip\" not set"},
        DecodeErrorCase{"captcha_before_host", "Request",
                        str(1, "") + str(2, "") + str(3, "") + str(4, ""),
                        "proto: required field \"captcha\" not set"},
        DecodeErrorCase{"empty_request", "Request", "", "proto: required field \"ip\" not set"},
        DecodeErrorCase{"header_without_name", "Request", requestBody("", str(5, str(2, "v"))),
                        "proto: required field \"name\" not set"},
        DecodeErrorCase{"empty_response", "Response", "", "proto: required field \"ip\" not set"},
        DecodeErrorCase{"response_without_status", "Response", str(1, "ip"),
                        "proto: required field \"status\" not set"},
        DecodeErrorCase{"redirect_without_cookie", "SplashRedirect", str(1, "/"),
                        "proto: required field \"cookie\" not set"},
        DecodeErrorCase{"redirect_inside_response", "Response", kResponseHead + str(5, str(2, "c")),
                        "proto: required field \"location\" not set"},
        // Each occurrence is checked on its own, even though the first one set location.
        DecodeErrorCase{"second_redirect_checked_alone", "Response",
                        kResponseHead + str(5, str(1, "/") + str(2, "c")) + str(5, str(2, "d")),
                        "proto: required field \"location\" not set"},
        DecodeErrorCase{"end_group_request", "Request", field(1, 4),
                        "proto: Request: wiretype end group for non-group"},
        DecodeErrorCase{"end_group_response", "Response", field(9, 4),
                        "proto: Response: wiretype end group for non-group"},
        DecodeErrorCase{"end_group_header", "Header", field(2, 4),
                        "proto: Header: wiretype end group for non-group"},
        DecodeErrorCase{"end_group_redirect", "SplashRedirect", field(1, 4),
                        "proto: SplashRedirect: wiretype end group for non-group"},
        DecodeErrorCase{"tag_zero", "Request", field(0, 2),
                        "proto: Request: illegal tag 0 (wire type 2)"},
        DecodeErrorCase{"tag_negative_as_int32", "Header", field(std::uint64_t{1} << 31, 2),
                        "proto: Header: illegal tag -2147483648 (wire type 17179869186)"},
        DecodeErrorCase{"wrong_type_host", "Request", field(7, 0) + "\x01",
                        "proto: wrong wireType = 0 for field Host"},
        DecodeErrorCase{"wrong_type_header", "Request", field(5, 5) + "1234",
                        "proto: wrong wireType = 5 for field Header"},
        DecodeErrorCase{"wrong_type_locale", "Request", field(8, 3),
                        "proto: wrong wireType = 3 for field Locale"},
        DecodeErrorCase{"wrong_type_status", "Response", str(2, "x"),
                        "proto: wrong wireType = 2 for field Status"},
        DecodeErrorCase{"wrong_type_action", "Response", field(3, 1) + "12345678",
                        "proto: wrong wireType = 1 for field Action"},
        DecodeErrorCase{"wrong_type_redirect", "Response", field(5, 0) + "\x00"s,
                        "proto: wrong wireType = 0 for field Splashredirect"},
        DecodeErrorCase{"wrong_type_real_ip", "Response", field(6, 7),
                        "proto: wrong wireType = 7 for field RealIp"},
        DecodeErrorCase{"wrong_type_captchapage", "Response", field(8, 0) + "\x00"s,
                        "proto: wrong wireType = 0 for field Captchapage"},
        DecodeErrorCase{"wrong_type_value", "Header", field(2, 0) + "\x00"s,
                        "proto: wrong wireType = 0 for field Value"},
        DecodeErrorCase{"wrong_type_cookie", "SplashRedirect", field(2, 5) + "1234",
                        "proto: wrong wireType = 5 for field Cookie"},
        DecodeErrorCase{"key_overflow", "Request", std::string(10, '\x80') + "\x01",
                        "proto: integer overflow"},
        DecodeErrorCase{"length_overflow", "Request",
                        field(1, 2) + std::string(10, '\xFF') + "\x01", "proto: integer overflow"},
        DecodeErrorCase{"enum_overflow", "Response", str(1, "") + "\x10" + std::string(10, '\x80'),
                        "proto: integer overflow"},
        DecodeErrorCase{"key_cut_short", "Request", "\x80", "unexpected EOF"},
        DecodeErrorCase{"enum_cut_short", "Response", str(1, "") + "\x10\x81", "unexpected EOF"},
        DecodeErrorCase{"string_past_end", "Request", field(1, 2) + "\x05" + "ab",
                        "unexpected EOF"},
        DecodeErrorCase{"header_past_end", "Request", field(5, 2) + "\x09" + str(1, "n"),
                        "unexpected EOF"},
        DecodeErrorCase{"negative_string_length", "Request", field(3, 2) + kNegativeLength,
                        "proto: negative length found during unmarshaling"},
        DecodeErrorCase{"negative_header_length", "Response",
                        field(7, 2) + varint(~std::uint64_t{0}),
                        "proto: negative length found during unmarshaling"},
        DecodeErrorCase{"end_overflows", "Request", field(1, 2) + varint(0x7FFFFFFFFFFFFFFF),
                        "proto: negative length found during unmarshaling"},
        DecodeErrorCase{"unknown_wire_type_6", "Request", field(9, 6), "proto: illegal wireType 6"},
        DecodeErrorCase{"unknown_wire_type_7", "Response", field(12, 7),
                        "proto: illegal wireType 7"},
        DecodeErrorCase{"unknown_negative_length", "Request", field(9, 2) + kNegativeLength,
                        "proto: negative length found during unmarshaling"},
        DecodeErrorCase{"unknown_skip_past_end", "Request",
                        requestBody("", str(9, "abc").substr(0, 4)), "unexpected EOF"},
        DecodeErrorCase{"unknown_fixed64_past_end", "Request", field(9, 1) + "1234",
                        "unexpected EOF"},
        DecodeErrorCase{"unknown_fixed32_past_end", "Header", field(9, 5) + "12", "unexpected EOF"},
        DecodeErrorCase{"unknown_varint_cut_short", "Request", field(9, 0) + "\xFF",
                        "unexpected EOF"},
        DecodeErrorCase{"unclosed_group", "Request",
                        requestBody("", field(9, 3) + field(1, 0) + "\x01"), "unexpected EOF"},
        DecodeErrorCase{"group_with_bad_inner_type", "Request", field(9, 3) + field(1, 6),
                        "proto: illegal wireType 6"}),
    [](const testing::TestParamInfo<DecodeErrorCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace webgate::wire
