#include "http/client.h"

#include <curl/curl.h>

#include "base/strings.h"

namespace webgate::http {

namespace {

void initCurlOnce() {
  // curl_global_init is not safe to race with other threads' first use.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

struct Transfer {
  Reply reply;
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
  // Each response (an interim 1xx one, then the final one) starts with its status line;
  // the last one counts.
  if (line.starts_with("HTTP/")) {
    transfer->reply.statusLine = std::string(base::trimSpace(line));
    transfer->reply.body.clear();
    transfer->reply.headers.clear();
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    transfer->reply.headers[base::toLowerAscii(base::trimSpace(line.substr(0, colon)))] =
        std::string(base::trimSpace(line.substr(colon + 1)));
  }
  return size * count;
}

// How long one wait for the exchange's sockets may last; curl shortens it to its own timers,
// and a stop request wakes it at once.
constexpr int kPollMs = 1000;

struct Performed {
  CURLcode code = CURLE_OK;
  bool cancelled = false;
};

// Runs the exchange already set up on `curl` to its end, or until `stop` is requested.
Performed perform(CURL* curl, CURLM* multi, const std::stop_token& stop) {
  if (curl_multi_add_handle(multi, curl) != CURLM_OK)
    return Performed{.code = CURLE_FAILED_INIT, .cancelled = false};
  Performed performed;
  {
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        performed.code = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        const CURLMsg* msg = curl_multi_info_read(multi, &left);
        performed.code =
            msg != nullptr && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_FAILED_INIT;
        break;
      }
      if (stop.stop_requested()) {
        performed.cancelled = true;
        break;
      }
      if (curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr) != CURLM_OK) {
        performed.code = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  curl_multi_remove_handle(multi, curl);
  return performed;
}

std::unexpected<Failure> failure(Failure::Kind kind) {
  return std::unexpected(Failure{.kind = kind, .curlText = {}, .detail = {}});
}

}  // namespace

// An easy handle run on a multi handle of its own: a blocking curl_easy_perform cannot be
// woken from another thread, curl_multi_poll can (curl_multi_wakeup). The multi handle holds
// the connection cache, so connections stay open from one exchange to the next.
struct Client::Handle {
  CURL* curl = nullptr;
  CURLM* multi = nullptr;
  Handle() : curl(curl_easy_init()), multi(curl_multi_init()) {}
  ~Handle() {
    if (multi != nullptr)
      curl_multi_cleanup(multi);
    if (curl != nullptr)
      curl_easy_cleanup(curl);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // One exchange on this handle. False in `reusable` when its connection may be half-used.
  Outcome exchange(const Request& request, bool& reusable);
};

Outcome Client::Handle::exchange(const Request& request, bool& reusable) {
  reusable = false;
  if (curl == nullptr || multi == nullptr)
    return failure(Failure::Kind::NoHandle);
  SlistPtr headers;
  for (const std::string& h : request.headers) {
    curl_slist* grown = curl_slist_append(headers.get(), h.c_str());
    if (grown == nullptr)
      return failure(Failure::Kind::OutOfMemory);
    (void)headers.release();
    headers.reset(grown);
  }
  Transfer transfer;
  transfer.maxBody = request.maxBody;
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed: a 307 or 308 would send the body (a captcha secret, an
  // error report) again to wherever it points. Its status is the reply.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const Performed performed = perform(curl, multi, request.stop);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (performed.cancelled)
    return failure(Failure::Kind::Cancelled);
  if (transfer.tooLong)
    return failure(Failure::Kind::BodyTooLong);
  if (performed.code != CURLE_OK) {
    return std::unexpected(Failure{.kind = Failure::Kind::Transfer,
                                   .curlText = curl_easy_strerror(performed.code),
                                   .detail = errorText});
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.reply.status);
  reusable = true;
  return std::move(transfer.reply);
}

Client::Client() {
  initCurlOnce();
}
Client::~Client() = default;

std::unique_ptr<Client::Handle> Client::takeHandle() {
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

void Client::giveBack(std::unique_ptr<Handle> handle) {
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(handle));
}

Outcome Client::exchange(const Request& request) {
  if (request.stop.stop_requested())
    return failure(Failure::Kind::Cancelled);
  auto handle = takeHandle();
  bool reusable = false;
  Outcome outcome = handle->exchange(request, reusable);
  if (reusable)
    giveBack(std::move(handle));
  return outcome;
}

Outcome exchangeOnce(const Request& request) {
  // The client's handle, and with it the connection, ends with the client.
  Client client;
  return client.exchange(request);
}

}  // namespace webgate::http
