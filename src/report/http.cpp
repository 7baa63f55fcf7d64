#include "report/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/strings.h"

namespace webgate::report {

namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* user) {
  const std::string_view line(data, size * count);
  auto& headers = *static_cast<std::map<std::string, std::string>*>(user);
  if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    headers[base::toLowerAscii(base::trimSpace(line.substr(0, colon)))] =
        std::string(base::trimSpace(line.substr(colon + 1)));
  }
  return size * count;
}

// How long one wait for the exchange's sockets may last; curl shortens it to its own timers,
// and a stop request wakes it at once.
constexpr int kPollMs = 1000;

// "GET" -> "Get", as the errors of the daemon's HTTP requests name the method.
std::string methodWord(std::string_view method) {
  std::string out = base::toLowerAscii(method);
  if (!out.empty())
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace

// An easy handle run on a multi handle of its own: a blocking curl_easy_perform cannot be
// woken from another thread, curl_multi_poll can (curl_multi_wakeup). The multi handle holds
// the connection cache, so connections stay open from one exchange to the next.
struct HttpClient::Handle {
  CURL* curl = nullptr;
  CURLM* multi = nullptr;
  Handle() : curl(curl_easy_init()), multi(curl_multi_init()) {}
  ~Handle() {
    if (multi != nullptr)
      curl_multi_cleanup(multi);
    if (curl != nullptr)
      curl_easy_cleanup(curl);
  }
};

namespace {

struct Outcome {
  CURLcode code = CURLE_OK;
  bool cancelled = false;
};

// Runs the exchange already set up on `curl` to its end, or until `stop` is requested.
Outcome perform(CURL* curl, CURLM* multi, const std::stop_token& stop) {
  if (curl_multi_add_handle(multi, curl) != CURLM_OK)
    return Outcome{.code = CURLE_FAILED_INIT, .cancelled = false};
  Outcome outcome;
  {
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        outcome.code = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        const CURLMsg* msg = curl_multi_info_read(multi, &left);
        outcome.code =
            msg != nullptr && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_FAILED_INIT;
        break;
      }
      if (stop.stop_requested()) {
        outcome.cancelled = true;
        break;
      }
      if (curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr) != CURLM_OK) {
        outcome.code = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  curl_multi_remove_handle(multi, curl);
  return outcome;
}

}  // namespace

HttpClient::HttpClient() {
  initCurlOnce();
}
HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient::Handle> HttpClient::takeHandle() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto handle = std::move(idle_.back());
      idle_.pop_back();
      // Options go, open connections stay.
      curl_easy_reset(handle->curl);
      return handle;
    }
  }
  return std::make_unique<Handle>();
}

void HttpClient::giveBack(std::unique_ptr<Handle> handle) {
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(handle));
}

base::Result<HttpReply> HttpClient::exchange(const HttpExchange& request) {
  const auto fail = [&](std::string_view cause) {
    return base::fail(fmt::format("{} \"{}\": {}", methodWord(request.method), request.url, cause));
  };
  if (request.stop.stop_requested())
    return fail("cancelled");
  auto handle = takeHandle();
  CURL* curl = handle->curl;
  if (curl == nullptr || handle->multi == nullptr)
    return fail("cannot make an HTTP handle");

  SlistPtr headers;
  for (const std::string& h : request.headers) {
    curl_slist* grown = curl_slist_append(headers.get(), h.c_str());
    if (grown == nullptr)
      return fail("out of memory");
    (void)headers.release();
    headers.reset(grown);
  }
  HttpReply reply;
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const Outcome outcome = perform(curl, handle->multi, request.stop);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  // The handle's connection may be half-used after a failure; do not keep it.
  if (outcome.cancelled)
    return fail("cancelled");
  if (outcome.code != CURLE_OK) {
    return fail(errorText[0] != '\0' ? std::string_view(errorText)
                                     : curl_easy_strerror(outcome.code));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  giveBack(std::move(handle));
  return reply;
}

}  // namespace webgate::report
