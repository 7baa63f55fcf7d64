#include "challenge/captcha_verify.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/strings.h"
#include "base/url.h"

namespace webgate::challenge {

namespace {

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void initCurlOnce() {
  // curl_global_init is not safe to race with other threads' first use.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  HttpReply reply;
  std::size_t maxBody = 0;
  bool tooLong = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (transfer->reply.body.size() + n > transfer->maxBody) {
    transfer->tooLong = true;
    return 0;  // makes libcurl end the transfer with CURLE_WRITE_ERROR
  }
  transfer->reply.body.append(data, n);
  return n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // Each response (one per redirect) starts with its status line; the last one counts.
  if (line.starts_with("HTTP/")) {
    transfer->reply.statusLine = std::string(base::trimSpace(line));
    transfer->reply.body.clear();
  }
  return size * count;
}

base::Result<HttpReply> post(const std::string& url, const std::string& form,
                             std::chrono::milliseconds timeout, std::size_t maxBody) {
  initCurlOnce();
  const std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  auto failed = [&url](std::string_view why) {
    return base::fail("Post " + base::quoted(url) + ": " + std::string(why));
  };
  if (!curl)
    return failed("cannot make an HTTP client");

  Transfer transfer;
  transfer.maxBody = maxBody;
  char errorText[CURL_ERROR_SIZE] = {};
  const std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed: a 307 or 308 would post the secret again to wherever it
  // points. The service answers site-verify itself; a redirect counts as a failed status.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);

  const CURLcode code = curl_easy_perform(c);
  if (transfer.tooLong) {
    return failed("reply body longer than " + std::to_string(maxBody) + " bytes");
  }
  if (code != CURLE_OK) {
    std::string why = curl_easy_strerror(code);
    if (errorText[0] != '\0')
      why += std::string(": ") + errorText;
    return failed(why);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.reply.status);
  return std::move(transfer.reply);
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
