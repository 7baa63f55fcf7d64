// The wire messages of the Unix-socket protocol (schema proto/message.proto, package main)
// and their proto2 binary codec. The encoder always writes every string and enum field, in
// field-number order, so that peers see the same bytes whatever was set; the decoder's error
// texts are part of what peers and operators see in the log, and are kept exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "wire/frame.h"

namespace webgate::wire {

enum class Response_Status : std::int32_t { OK = 0, FAIL = 1 };

enum class Response_Action : std::int32_t {
  PASS = 0,
  SPLASH = 1,
  DENY = 2,
  SPLASH_PASS = 3,
  NOTFOUND = 4,
  BADREQ = 5,
  CAPTCHA_BADATYPES = 6,
  CAPTCHA = 7,
  CAPTCHA_PASS = 8,
  COUNTRY_BLACK_DENY = 9,
};

// Number-to-name and name-to-number maps of each enumeration, with exactly its rows.
const std::map<std::int32_t, std::string>& Response_Status_name();
const std::map<std::string, std::int32_t>& Response_Status_value();
const std::map<std::int32_t, std::string>& Response_Action_name();
const std::map<std::string, std::int32_t>& Response_Action_value();

// The name of a value; a number without a name prints as its decimal digits.
std::string Response_Status_Name(Response_Status value);
std::string Response_Action_Name(Response_Action value);

// Reads an enum from JSON: the name in double quotes, or the bare number. Fails with
// "unrecognized enum Response_Status value \"X\"" for an unknown name and with
// "cannot unmarshal `data` into enum Response_Status" for anything else.
base::Result<Response_Status> Response_Status_UnmarshalJSON(std::string_view data);
base::Result<Response_Action> Response_Action_UnmarshalJSON(std::string_view data);

// Each message: Marshal encodes into a new buffer (it cannot fail), Size is the exact length
// Marshal gives, Unmarshal decodes a complete buffer into the reset record (on failure the
// record may be partly filled and is not to be used), Reset empties the record.

struct Header {
  std::string Name;
  std::string Value;

  std::string Marshal() const;
  std::size_t Size() const;
  base::Status Unmarshal(std::string_view data);
  void Reset() { *this = Header{}; }

  const std::string& GetName() const { return Name; }
  const std::string& GetValue() const { return Value; }

  // Decodes into the record as it is, without resetting it first.
  base::Status MergeFrom(std::string_view data);
  bool operator==(const Header&) const = default;
};

struct Request {
  std::string Ip;
  std::string Ua;
  std::string Url;
  std::string Uid;
  std::vector<wire::Header> Header;
  std::string Captcha;
  std::string Host;
  std::string Locale;

  std::string Marshal() const;
  std::size_t Size() const;
  base::Status Unmarshal(std::string_view data);
  void Reset() { *this = Request{}; }

  const std::string& GetIp() const { return Ip; }
  const std::string& GetUa() const { return Ua; }
  const std::string& GetUrl() const { return Url; }
  const std::string& GetUid() const { return Uid; }
  const std::vector<wire::Header>& GetHeader() const { return Header; }
  const std::string& GetCaptcha() const { return Captcha; }
  const std::string& GetHost() const { return Host; }
  const std::string& GetLocale() const { return Locale; }

  base::Status MergeFrom(std::string_view data);
  bool operator==(const Request&) const = default;
};

// A header of a RequestView.
struct HeaderView {
  std::string_view Name;
  std::string_view Value;
};

// A Request decoded in place: every field is a view into the bytes it was decoded from,
// which must outlive it. The serving threads decode each frame into one of these, reused,
// so that deciding a request copies none of its strings. It accepts and refuses exactly
// what Request does, with the same errors.
struct RequestView {
  std::string_view Ip;
  std::string_view Ua;
  std::string_view Url;
  std::string_view Uid;
  std::vector<HeaderView> Header;
  std::string_view Captcha;
  std::string_view Host;
  std::string_view Locale;

  // Empties every field (Header keeps its room), then decodes `data`.
  base::Status Unmarshal(std::string_view data);
  // Views of `request`'s fields, valid while it lives unchanged.
  static RequestView of(const Request& request);
  // An owning copy, for the few steps that keep or hand on the whole request (challenge
  // pages).
  Request toRequest() const;
};

struct SplashRedirect {
  std::string Location;
  std::string Cookie;

  std::string Marshal() const;
  std::size_t Size() const;
  base::Status Unmarshal(std::string_view data);
  void Reset() { *this = SplashRedirect{}; }

  const std::string& GetLocation() const { return Location; }
  const std::string& GetCookie() const { return Cookie; }

  base::Status MergeFrom(std::string_view data);
  bool operator==(const SplashRedirect&) const = default;
};

struct Response {
  std::string Ip;
  Response_Status Status{};
  Response_Action Action{};
  std::string Splashscreen;
  std::optional<SplashRedirect> Splashredirect;
  std::string RealIp;
  std::vector<wire::Header> Header;
  std::string Captchapage;

  std::string Marshal() const;
  std::size_t Size() const;
  base::Status Unmarshal(std::string_view data);
  void Reset() { *this = Response{}; }

  const std::string& GetIp() const { return Ip; }
  Response_Status GetStatus() const { return Status; }
  Response_Action GetAction() const { return Action; }
  const std::string& GetSplashscreen() const { return Splashscreen; }
  // Null when the response carries no redirect.
  const SplashRedirect* GetSplashredirect() const {
    return Splashredirect ? &*Splashredirect : nullptr;
  }
  const std::string& GetRealIp() const { return RealIp; }
  const std::vector<wire::Header>& GetHeader() const { return Header; }
  const std::string& GetCaptchapage() const { return Captchapage; }

  base::Status MergeFrom(std::string_view data);
  bool operator==(const Response&) const = default;
};

// The complete frame of a response: its encoding behind the 2-byte length. Fails with
// "response too long for a frame: N bytes" when the encoding exceeds kMaxFrameBody, since
// no length field could describe it.
base::Result<std::string> FrameResponse(const Response& response);

// The frame of `response`; when that is too long, `response` first turns into a bare refusal:
// its address and action with status FAIL, and no page, redirect, header or real address
// (a redirect's location is the client's own URL, as long as it made it). That fits whenever
// the address came in a frame itself; an empty string only when even it does not.
// `tooLong`: the length of the encoding that did not fit when the response turned, else 0.
std::string FrameResponseOrRefusal(Response& response, std::size_t& tooLong);

}  // namespace webgate::wire
