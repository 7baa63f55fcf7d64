// A small blocking HTTP client on libcurl for the reporter: the Sentry transport and the
// public address look-up. Each exchange has one overall time limit, and may be cancelled
// from another thread through its stop token.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace webgate::report {

struct HttpExchange {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::chrono::milliseconds timeout{30000};
  // A stop request ends the exchange at once, as a failure ("cancelled").
  std::stop_token stop;
};

struct HttpReply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Any HTTP status is a reply. Errors: "<Method> \"<url>\": <cause>" for a transport
  // failure, the time limit or a stop request, so `url` must never hold a secret.
  base::Result<HttpReply> exchange(const HttpExchange& request);

 private:
  struct Handle;
  std::unique_ptr<Handle> takeHandle();
  void giveBack(std::unique_ptr<Handle> handle);

  std::mutex mutex_;  // guards idle_
  // Handles keep their connections open between exchanges; one per exchange in flight.
  std::vector<std::unique_ptr<Handle>> idle_;
};

}  // namespace webgate::report
