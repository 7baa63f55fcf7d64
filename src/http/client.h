// The daemon's one HTTP client, on libcurl, for every request it makes to the outside: the
// captcha verification and the error reporter's sends and look-ups. Every exchange speaks
// http or https only, follows no redirect (a redirect's status is the reply), verifies peer
// certificates, is bounded by one overall time limit and a cap on the reply body, and may be
// cancelled from another thread. Callers word their own errors from a Failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace webgate::http {

struct Request {
  std::string method = "GET";  // "POST" sends `body`; any other word is sent as it is
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::chrono::milliseconds timeout{30000};
  std::size_t maxBody = 1 << 20;  // a longer reply body fails the exchange
  // A stop request ends the exchange at once, as a failure.
  std::stop_token stop;
};

// The last response of an exchange (after any 1xx interim one).
struct Reply {
  long status = 0;
  std::string statusLine;  // "HTTP/1.1 500 Internal Server Error"
  std::string body;
  std::map<std::string, std::string> headers{};  // names in lower case
};

// Why an exchange gave no reply.
struct Failure {
  enum class Kind {
    NoHandle,     // libcurl could not make a handle
    OutOfMemory,  // the request's header list could not be built
    Cancelled,    // the stop token was triggered, before or during the exchange
    BodyTooLong,  // the reply body passed Request::maxBody
    Transfer,     // libcurl's own failure: connection, TLS, time limit ...
  };
  Kind kind = Kind::Transfer;
  std::string curlText;  // libcurl's text for its error code ("Timeout was reached")
  std::string detail;    // libcurl's message about this transfer; may be empty
};

using Outcome = std::expected<Reply, Failure>;

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Any HTTP status is a reply. Safe to call from several threads at once.
  Outcome exchange(const Request& request);

 private:
  struct Handle;
  std::unique_ptr<Handle> takeHandle();
  void giveBack(std::unique_ptr<Handle> handle);

  std::mutex mutex_;  // guards idle_
  // Handles keep their connections open between exchanges; one per exchange in flight.
  std::vector<std::unique_ptr<Handle>> idle_;
};

// One exchange on a handle and connection of its own, closed when it ends.
Outcome exchangeOnce(const Request& request);

}  // namespace webgate::http
