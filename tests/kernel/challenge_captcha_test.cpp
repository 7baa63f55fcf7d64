// The captcha verification over real HTTP: libcurl against a fake verification service on
// the loopback of the private network namespace that the test run makes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/log_capture.h"
#include "base/fd.h"
#include "base/ip_address.h"
#include "base/logger.h"
#include "challenge/captcha.h"
#include "challenge/i18n.h"
#include "config/config.h"

namespace webgate::challenge {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::HasSubstr;

enum class Mode {
  Accept,
  Refuse,
  ServerError,
  Malformed,
  Silent,
  HugeBody,
  RedirectToFile,
  RedirectRepost,
};

struct Received {
  std::string head;  // request line and headers
  std::string body;
};

// A verification service that answers each request as its mode says, one at a time.
class FakeVerifier {
 public:
  FakeVerifier() {
    listener_ = base::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback: " << base::errnoText(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
    wake_ = base::Fd(::eventfd(0, EFD_CLOEXEC));
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeVerifier() {
    const std::uint64_t one = 1;
    if (wake_)
      (void)!::write(wake_.get(), &one, sizeof one);
    if (thread_.joinable())
      thread_.join();
  }

  std::string url(std::string_view path = "/siteverify") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  void setMode(Mode mode) { mode_ = mode; }
  std::vector<Received> received() {
    const std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR)
        return;
      if (fds[1].revents != 0)
        return;
      if ((fds[0].revents & POLLIN) == 0)
        continue;
      base::Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client)
        continue;
      Received request = readRequest(client.get());
      {
        const std::lock_guard lock(mutex_);
        received_.push_back(request);
      }
      if (mode_ == Mode::Silent) {
        held_.push_back(std::move(client));  // never answered, closed at the end
        continue;
      }
      writeAll(client.get(), reply(request));
    }
  }

  static Received readRequest(int fd) {
    std::string data;
    char buffer[4096];
    std::size_t headEnd = std::string::npos;
    std::size_t want = 0;
    for (;;) {
      if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
        const auto at = data.find("Content-Length: ");
        want = at < headEnd ? std::stoul(data.substr(at + 16)) : 0;
      }
      if (headEnd != std::string::npos && data.size() >= headEnd + 4 + want)
        break;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0)
        break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    if (headEnd == std::string::npos)
      return {data, {}};
    return {data.substr(0, headEnd), data.substr(headEnd + 4)};
  }

  std::string reply(const Received& request) const {
    auto answer = [](std::string status, std::string body, std::string extra = {}) {
      return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n" + body;
    };
    switch (mode_.load()) {
      case Mode::Accept:
        return answer("200 OK", R"({"success": true, "hostname": "example.com"})");
      case Mode::Refuse:
        return answer("200 OK", R"({"success": false, "error-codes": ["invalid-input-response"]})");
      case Mode::ServerError:
        return answer("500 Internal Server Error", R"({"success": true})");
      case Mode::Malformed:
        return answer("200 OK", "<html>maintenance</html>");
      case Mode::HugeBody:
        return answer("200 OK",
                      R"({"success": true, "pad": ")" + std::string(2 << 20, 'x') + "\"}");
      case Mode::RedirectToFile:
        return answer("302 Found", "", "Location: file:///etc/hostname\r\n");
      case Mode::RedirectRepost:
        // A 307 asks the client to post the same form, secret included, somewhere else:
        // here to this server again, so a followed redirect shows as a second request.
        return answer("307 Temporary Redirect", "", "Location: /elsewhere\r\n");
      case Mode::Silent:
        break;
    }
    (void)request;
    return {};
  }

  static void writeAll(int fd, const std::string& data) {
    for (std::size_t done = 0; done < data.size();) {
      const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0)
        return;
      done += static_cast<std::size_t>(n);
    }
  }

  base::Fd listener_;
  base::Fd wake_;
  std::uint16_t port_ = 0;
  std::atomic<Mode> mode_{Mode::Accept};
  std::mutex mutex_;
  std::vector<Received> received_;
  std::vector<base::Fd> held_;
  std::thread thread_;
};

struct Outcome {
  const char* name;
  Mode mode;
  wire::Response_Action action;
  bool remembered;
  std::string log;  // start of the message logged for the outcome
};

class CaptchaVerifyHttpTest : public testing::TestWithParam<Outcome> {};

config::Config verifyConfig(const std::string& server) {
  const std::string fixtures = WEBGATE_FIXTURES_DIR "/challenge/captcha";
  config::Config config;
  config.CaptchaIndexFile = fixtures + "/index.tpl";
  config.CaptchaHeadFile = fixtures + "/head.tpl";
  config.CaptchaBodyFile = fixtures + "/body.tpl";
  config.CaptchaCheckTTL = 60;
  config.CaptchaServer = server;
  config.CaptchaSecret = "secret value&more";
  return config;
}

TEST_P(CaptchaVerifyHttpTest, Outcome) {
  const Outcome& c = GetParam();
  FakeVerifier verifier;
  verifier.setMode(c.mode);
  auto made = captchaNew(verifyConfig(verifier.url()), Bundle::english(),
                         {.verifyTimeout = milliseconds(500), .httpPost = {}});
  ASSERT_TRUE(made) << made.error().text();
  Captcha& captcha = **made;
  const testing_support::LogCapture log;

  wire::Request request;
  request.Captcha = "03AFcWeA+answer/=";
  wire::Response response;
  const auto start = std::chrono::steady_clock::now();
  captcha.checkCaptcha(*base::IpAddress::parse("2001:db8::42"), request, response);
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string logged = log.lastMessage(base::Level::Info);

  EXPECT_EQ(response.Status, wire::Response_Status::OK);
  EXPECT_EQ(response.Action, c.action);
  EXPECT_EQ(captcha.hasCaptchaPassed("2001:db8::42", std::chrono::minutes(4)), c.remembered);
  EXPECT_TRUE(logged.starts_with(c.log)) << logged;
  EXPECT_LT(took, seconds(5));

  const auto received = verifier.received();
  ASSERT_EQ(received.size(), 1U);
  EXPECT_TRUE(received[0].head.starts_with("POST /siteverify HTTP/1.1\r\n")) << received[0].head;
  EXPECT_THAT(received[0].head, HasSubstr("\r\nContent-Type: application/x-www-form-urlencoded"));
  EXPECT_EQ(
      received[0].body,
      "remoteip=2001%3Adb8%3A%3A42&response=03AFcWeA%2Banswer%2F%3D&secret=secret+value%26more");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptchaVerifyHttpTest,
    testing::Values(
        Outcome{"accepted", Mode::Accept, wire::Response_Action::CAPTCHA_PASS, true,
                "captcha has passed"},
        Outcome{"refused", Mode::Refuse, wire::Response_Action::BADREQ, false,
                "captcha check failed with code: invalid-input-response"},
        Outcome{"server_error", Mode::ServerError, wire::Response_Action::CAPTCHA_PASS, false,
                "captcha check failed with http status: HTTP/1.1 500 Internal Server Error"},
        Outcome{"malformed", Mode::Malformed, wire::Response_Action::CAPTCHA_PASS, false,
                "captcha check failed due to malformed json: "},
        Outcome{"never_answers", Mode::Silent, wire::Response_Action::CAPTCHA_PASS, false,
                "captcha check failed: Post \"http://127.0.0.1:"},
        Outcome{"huge_reply", Mode::HugeBody, wire::Response_Action::CAPTCHA_PASS, false,
                "captcha check failed: Post \"http://127.0.0.1:"},
        Outcome{"redirect_off_http", Mode::RedirectToFile, wire::Response_Action::CAPTCHA_PASS,
                false, "captcha check failed with http status: HTTP/1.1 302 Found"},
        Outcome{"redirect_not_followed", Mode::RedirectRepost, wire::Response_Action::CAPTCHA_PASS,
                false, "captcha check failed with http status: HTTP/1.1 307 Temporary Redirect"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CaptchaVerifyHttpTest, SilentServiceTimesOutWithinTheLimit) {
  FakeVerifier verifier;
  verifier.setMode(Mode::Silent);
  auto made = captchaNew(verifyConfig(verifier.url()), Bundle::english(),
                         {.verifyTimeout = milliseconds(300), .httpPost = {}});
  ASSERT_TRUE(made);
  wire::Request request;
  request.Captcha = "token";
  wire::Response response;
  const auto start = std::chrono::steady_clock::now();
  (*made)->checkCaptcha(*base::IpAddress::parse("192.0.2.1"), request, response);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(response.Action, wire::Response_Action::CAPTCHA_PASS);
  EXPECT_GE(took, milliseconds(250));
  EXPECT_LT(took, seconds(3));
}

TEST(CaptchaVerifyHttpTest, UnreachableServicePasses) {
  int port = 0;
  {
    // A port that was just free: nothing listens on it any more.
    FakeVerifier closed;
    port = std::stoi(closed.url().substr(17));
  }
  auto made = captchaNew(verifyConfig("http://127.0.0.1:" + std::to_string(port) + "/siteverify"),
                         Bundle::english(), {.verifyTimeout = milliseconds(2000), .httpPost = {}});
  ASSERT_TRUE(made);
  wire::Request request;
  request.Captcha = "token";
  wire::Response response;
  (*made)->checkCaptcha(*base::IpAddress::parse("192.0.2.1"), request, response);
  EXPECT_EQ(response.Action, wire::Response_Action::CAPTCHA_PASS);
  EXPECT_FALSE((*made)->hasCaptchaPassed("192.0.2.1", std::chrono::minutes(4)));
}

// Each outside service over real HTTP: the fake service records the form it was sent, and
// its verdicts map as reCAPTCHA's do.
struct ServiceOutcome {
  const char* name;
  config::CaptchaService service;
  Mode mode;
  wire::Response_Action action;
  bool remembered;
  std::string body;
};

class CaptchaServiceHttpTest : public testing::TestWithParam<ServiceOutcome> {};

TEST_P(CaptchaServiceHttpTest, FormAndVerdict) {
  const ServiceOutcome& c = GetParam();
  FakeVerifier verifier;
  verifier.setMode(c.mode);
  config::Config config = verifyConfig(verifier.url());
  config.CaptchaProvider = c.service;
  config.CaptchaSiteKey = "10000000-ffff-ffff-ffff-000000000001";
  auto made =
      captchaNew(config, Bundle::english(), {.verifyTimeout = milliseconds(2000), .httpPost = {}});
  ASSERT_TRUE(made) << made.error().text();
  wire::Request request;
  request.Captcha = "P1_eyJ0e+/=";
  wire::Response response;
  (*made)->checkCaptcha(*base::IpAddress::parse("192.0.2.5"), request, response);
  EXPECT_EQ(response.Action, c.action);
  EXPECT_EQ((*made)->hasCaptchaPassed("192.0.2.5", std::chrono::minutes(4)), c.remembered);
  const auto received = verifier.received();
  ASSERT_EQ(received.size(), 1U);
  EXPECT_TRUE(received[0].head.starts_with("POST /siteverify HTTP/1.1\r\n")) << received[0].head;
  EXPECT_EQ(received[0].body, c.body);
}

const std::string kPlainForm =
    "remoteip=192.0.2.5&response=P1_eyJ0e%2B%2F%3D&secret=secret+value%26more";
const std::string kSiteKeyForm = kPlainForm + "&sitekey=10000000-ffff-ffff-ffff-000000000001";

INSTANTIATE_TEST_SUITE_P(
    Services, CaptchaServiceHttpTest,
    testing::Values(
        ServiceOutcome{"recaptcha_accepted", config::CaptchaService::ReCaptcha, Mode::Accept,
                       wire::Response_Action::CAPTCHA_PASS, true, kPlainForm},
        ServiceOutcome{"hcaptcha_accepted", config::CaptchaService::HCaptcha, Mode::Accept,
                       wire::Response_Action::CAPTCHA_PASS, true, kSiteKeyForm},
        ServiceOutcome{"hcaptcha_refused", config::CaptchaService::HCaptcha, Mode::Refuse,
                       wire::Response_Action::BADREQ, false, kSiteKeyForm},
        ServiceOutcome{"hcaptcha_error", config::CaptchaService::HCaptcha, Mode::ServerError,
                       wire::Response_Action::CAPTCHA_PASS, false, kSiteKeyForm},
        ServiceOutcome{"hcaptcha_redirect_not_followed", config::CaptchaService::HCaptcha,
                       Mode::RedirectRepost, wire::Response_Action::CAPTCHA_PASS, false,
                       kSiteKeyForm},
        ServiceOutcome{"turnstile_accepted", config::CaptchaService::Turnstile, Mode::Accept,
                       wire::Response_Action::CAPTCHA_PASS, true, kPlainForm},
        ServiceOutcome{"turnstile_refused", config::CaptchaService::Turnstile, Mode::Refuse,
                       wire::Response_Action::BADREQ, false, kPlainForm},
        ServiceOutcome{"turnstile_error", config::CaptchaService::Turnstile, Mode::Malformed,
                       wire::Response_Action::CAPTCHA_PASS, false, kPlainForm},
        ServiceOutcome{"turnstile_redirect_not_followed", config::CaptchaService::Turnstile,
                       Mode::RedirectRepost, wire::Response_Action::CAPTCHA_PASS, false,
                       kPlainForm}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace webgate::challenge
