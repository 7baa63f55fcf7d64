// The HTTP client against a fake server on the loopback of the private network namespace
// that the test run makes: which response counts, the safety limits every caller relies on
// (no redirect followed, http and https only, the reply body cap, the time limit) and
// cancellation from another thread.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "http/client.h"

namespace webgate::http {
namespace {

using namespace std::chrono_literals;

// Answers every connection with `answer` once a whole request head (and its body, by
// Content-Length) has arrived; an empty answer keeps the connection open unanswered.
class FakeServer {
 public:
  explicit FakeServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = base::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    EXPECT_TRUE(listener_);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), length), 0);
    EXPECT_EQ(::listen(listener_.get(), 16), 0);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }

  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve(const std::stop_token& stop) {
    std::vector<base::Fd> open;  // unanswered connections stay open until the end
    while (!stop.stop_requested()) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0)
        continue;
      base::Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn)
        continue;
      std::string request = readRequest(conn.get(), stop);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      if (answer_.empty()) {
        open.push_back(std::move(conn));
        continue;
      }
      for (std::string_view rest = answer_; !rest.empty();) {
        const ssize_t n = ::send(conn.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0)
          break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
  }

  static std::string readRequest(int fd, const std::stop_token& stop) {
    std::string data;
    char buf[4096];
    while (!stop.stop_requested()) {
      const std::size_t end = data.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        if (const std::size_t at = data.find("Content-Length: "); at != std::string::npos)
          length = std::stoul(data.substr(at + 16));
        if (data.size() >= end + 4 + length)
          return data;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0)
        continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0)
        return data;
      data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
  }

  std::string answer_;
  base::Fd listener_;
  int port_ = 0;
  std::mutex mutex_;  // guards requests_
  std::vector<std::string> requests_;
  std::jthread thread_;
};

std::string response(std::string_view statusLine, std::string_view headers, std::string_view body) {
  return std::string(statusLine) + "\r\n" + std::string(headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

Request post(const std::string& url, std::string body) {
  Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {"Content-Type: text/plain", "X-Test: yes"};
  request.body = std::move(body);
  request.timeout = 2s;
  return request;
}

TEST(HttpClientTest, PostsAndTakesTheFinalResponse) {
  // An interim 100 Continue comes first; its status and headers are not the reply's.
  FakeServer server("HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n" +
                    response("HTTP/1.1 201 Created", "X-Answer:  Forty-Two \r\n", "made"));
  const Outcome reply = exchangeOnce(post(server.url("/v"), "a=1&b=2"));
  ASSERT_TRUE(reply) << reply.error().curlText << ": " << reply.error().detail;
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->statusLine, "HTTP/1.1 201 Created");
  EXPECT_EQ(reply->body, "made");
  EXPECT_EQ(reply->headers.count("x-interim"), 0u);
  ASSERT_EQ(reply->headers.count("x-answer"), 1u);
  EXPECT_EQ(reply->headers.at("x-answer"), "Forty-Two");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("POST /v HTTP/1.1\r\n")) << requests[0];
  EXPECT_NE(requests[0].find("\r\nX-Test: yes\r\n"), std::string::npos) << requests[0];
  EXPECT_TRUE(requests[0].ends_with("\r\n\r\na=1&b=2")) << requests[0];
}

TEST(HttpClientTest, RedirectIsTheReplyAndIsNotFollowed) {
  for (const char* status : {"HTTP/1.1 302 Found", "HTTP/1.1 307 Temporary Redirect",
                             "HTTP/1.1 308 Permanent Redirect"}) {
    FakeServer server(response(status, "Location: /elsewhere\r\n", ""));
    const Outcome reply = exchangeOnce(post(server.url(), "secret=s"));
    ASSERT_TRUE(reply) << status;
    EXPECT_EQ(reply->statusLine, status);
    EXPECT_EQ(server.requests().size(), 1u) << status << ": the body was sent again";
  }
}

TEST(HttpClientTest, ReplyBodyAboveTheCapFails) {
  FakeServer server(response("HTTP/1.1 200 OK", "", std::string(1000, 'b')));
  Request request = post(server.url(), "");
  request.maxBody = 999;
  Outcome reply = exchangeOnce(request);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, Failure::Kind::BodyTooLong);

  request.maxBody = 1000;
  reply = exchangeOnce(request);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body.size(), 1000u);
}

TEST(HttpClientTest, OnlyHttpAndHttpsAreSpoken) {
  Request request;
  request.url = "file:///etc/hostname";
  request.timeout = 2s;
  const Outcome reply = exchangeOnce(request);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, Failure::Kind::Transfer);
  EXPECT_EQ(reply.error().curlText, "Unsupported protocol");
}

TEST(HttpClientTest, ServerThatNeverAnswersTimesOut) {
  FakeServer server("");
  Request request = post(server.url(), "x");
  request.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  const Outcome reply = exchangeOnce(request);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, Failure::Kind::Transfer);
  EXPECT_EQ(reply.error().curlText, "Timeout was reached");
  EXPECT_FALSE(reply.error().detail.empty());
  // curl's own clock may fire its time-out a little before ours sees 300 ms go by; the
  // bound only tells a time-out from a refusal at once.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
}

TEST(HttpClientTest, StopRequestEndsAHangingExchangeAtOnce) {
  FakeServer server("");
  Client client;
  std::stop_source stop;
  Request request = post(server.url(), "x");
  request.timeout = 30s;
  request.stop = stop.get_token();
  Outcome reply;
  std::jthread sender([&] { reply = client.exchange(request); });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (server.requests().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server.requests().size(), 1u);
  const auto start = std::chrono::steady_clock::now();
  stop.request_stop();
  sender.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, Failure::Kind::Cancelled);

  // A request whose stop came before it never reaches the server.
  EXPECT_EQ(client.exchange(request).error().kind, Failure::Kind::Cancelled);
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace webgate::http
