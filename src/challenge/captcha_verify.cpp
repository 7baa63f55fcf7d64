#include "challenge/captcha_verify.h"

#include <nlohmann/json.hpp>
#include <sstream>

#include "base/strings.h"
#include "base/url.h"

namespace webgate::challenge {

namespace {

base::Result<HttpReply> post(const std::string& url, const std::string& form,
                             std::chrono::milliseconds timeout, std::size_t maxBody) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {"Content-Type: application/x-www-form-urlencoded"};
  request.body = form;
  request.timeout = timeout;
  request.maxBody = maxBody;
  auto reply = http::exchangeOnce(request);
  if (reply)
    return std::move(*reply);
  const http::Failure& failure = reply.error();
  std::string why;
  switch (failure.kind) {
    case http::Failure::Kind::NoHandle:
    case http::Failure::Kind::OutOfMemory:
      why = "cannot make an HTTP client";
      break;
    case http::Failure::Kind::BodyTooLong:
      why = "reply body longer than " + std::to_string(maxBody) + " bytes";
      break;
    case http::Failure::Kind::Cancelled:
    case http::Failure::Kind::Transfer:
      why = failure.curlText;
      if (!failure.detail.empty())
        why += ": " + failure.detail;
      break;
  }
  return base::fail("Post " + base::quoted(url) + ": " + why);
}

bool sameKey(std::string_view a, std::string_view b) {
  return base::toLowerAscii(a) == base::toLowerAscii(b);
}

base::Error typeError(std::string_view key, std::string_view want,
                      const nlohmann::ordered_json& got) {
  return base::Error("json: cannot unmarshal " + std::string(got.type_name()) + " into field " +
                     std::string(key) + " of type " + std::string(want));
}

}  // namespace

HttpPost curlHttpPost(std::chrono::milliseconds timeout, std::size_t maxBody) {
  return [timeout, maxBody](const std::string& url, const std::string& form) {
    return post(url, form, timeout, maxBody);
  };
}

std::string verifyForm(config::CaptchaService service, std::string_view ip,
                       std::string_view response, std::string_view secret,
                       std::string_view siteKey) {
  base::QueryValues form;
  form.set("remoteip", std::string(ip));
  form.set("response", std::string(response));
  form.set("secret", std::string(secret));
  if (service == config::CaptchaService::HCaptcha)
    form.set("sitekey", std::string(siteKey));
  return form.encode();
}

base::Result<captchaStatus> parseCaptchaStatus(std::string_view body) {
  nlohmann::ordered_json value;
  try {
    // Reading from a stream stops after the first value, as a streaming decoder does.
    std::istringstream in{std::string(body)};
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return base::fail(std::string("json: ") + e.what());
  }
  captchaStatus status;
  if (value.is_null())
    return status;
  if (!value.is_object()) {
    return base::fail("json: cannot unmarshal " + std::string(value.type_name()) +
                      " into captchaStatus");
  }
  for (const auto& [key, field] : value.items()) {
    if (sameKey(key, "success")) {
      if (field.is_null())
        continue;
      if (!field.is_boolean())
        return base::fail(typeError("success", "bool", field));
      status.Success = field.get<bool>();
    } else if (sameKey(key, "hostname") || sameKey(key, "challenge_ts")) {
      if (field.is_null())
        continue;
      if (!field.is_string())
        return base::fail(typeError(key, "string", field));
      (sameKey(key, "hostname") ? status.Host : status.ChallengeTs) = field.get<std::string>();
    } else if (sameKey(key, "error-codes")) {
      if (field.is_null())
        continue;
      if (!field.is_array())
        return base::fail(typeError("error-codes", "[]string", field));
      status.Errors.clear();
      for (const auto& code : field) {
        if (!code.is_string())
          return base::fail(typeError("error-codes", "string", code));
        status.Errors.push_back(code.get<std::string>());
      }
    }
  }
  return status;
}

}  // namespace webgate::challenge
