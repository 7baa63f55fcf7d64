// gatecheck end to end: the built tool against a fake daemon on a Unix socket in a scratch
// directory. No network and no root needed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/temp_dir.h"
#include "base/fd.h"
#include "wire/frame.h"
#include "wire/message.h"

extern char** environ;

namespace webgate::wire {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const char* const kTool = WEBGATE_BINARY_DIR "/src/gatecheck/gatecheck";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// Runs the tool with `args`, collecting its output and exit status.
Outcome runTool(const std::vector<std::string>& args) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  std::vector<char*> argv{const_cast<char*>(kTool)};
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, kTool, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  base::Fd outRead(outPipe[0]), errRead(errPipe[0]);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot run " << kTool << ": " << std::strerror(spawned)
                  << " (build the gatecheck target)";
    return {};
  }
  Outcome outcome;
  // The tool writes little; stdout is drained first, then stderr, both end when it exits.
  outcome.out = drain(outRead.get());
  outcome.err = drain(errRead.get());
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return outcome;
}

// A daemon stand-in: accepts connections on a socket in a scratch directory and hands each
// to `serve` on its own thread. Records the requests it read.
class FakeDaemon {
 public:
  using Serve = std::function<void(int fd)>;

  explicit FakeDaemon(Serve serve) : serve_(std::move(serve)) {
    path_ = (dir_.path() / "d.sock").string();
    listener_ = base::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 8) != 0) {
      ADD_FAILURE() << "listen on " << path_ << ": " << std::strerror(errno);
    }
    thread_ = std::thread([this] { loop(); });
  }

  ~FakeDaemon() {
    stop_ = true;
    thread_.join();
  }

  const std::string& path() const { return path_; }
  int accepted() const { return accepted_; }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0)
        continue;
      base::Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn)
        continue;
      ++accepted_;
      serve_(conn.get());
    }
  }

  Serve serve_;
  testing_support::TempDir dir_{"gatecheck"};
  std::string path_;
  base::Fd listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0)
      return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads the request, then answers with `reply` (nothing: close without an answer).
FakeDaemon::Serve answer(std::optional<std::string> reply,
                         std::vector<std::string>* seen = nullptr) {
  return [reply = std::move(reply), seen](int fd) {
    auto body = readFrame(fd);
    if (seen && body && *body)
      seen->push_back(**body);
    if (reply)
      sendAll(fd, *reply);
  };
}

std::string responseFrame(std::int32_t action, Response_Status status = Response_Status::OK) {
  Response response;
  response.Ip = "192.0.2.1";
  response.Status = status;
  response.Action = static_cast<Response_Action>(action);
  return frameMessage(response.Marshal());
}

struct AnswerCase {
  const char* name;
  std::optional<std::string> reply;
  int status;
  std::string out;
  std::string errContains;  // empty: nothing on standard error
};

class GatecheckAnswerTest : public testing::TestWithParam<AnswerCase> {};

TEST_P(GatecheckAnswerTest, PrintsActionAndExitsWithIt) {
  const auto& c = GetParam();
  std::vector<std::string> seen;
  Outcome outcome;
  {
    FakeDaemon daemon(answer(c.reply, &seen));
    outcome = runTool({"-s", daemon.path(), "192.0.2.1"});
  }  // the fake daemon's thread has ended: `seen` is complete
  EXPECT_EQ(outcome.status, c.status);
  EXPECT_EQ(outcome.out, c.out);
  if (c.errContains.empty()) {
    EXPECT_EQ(outcome.err, "");
  } else {
    EXPECT_NE(outcome.err.find(c.errContains), std::string::npos) << outcome.err;
    EXPECT_TRUE(outcome.err.ends_with("\nERROR\n")) << outcome.err;
  }
  // The question is the address alone, every other field empty, in one frame.
  ASSERT_EQ(seen.size(), 1u);
  Request request;
  request.Ip = "192.0.2.1";
  EXPECT_EQ(seen[0], request.Marshal());
}

INSTANTIATE_TEST_SUITE_P(
    Table, GatecheckAnswerTest,
    testing::Values(
        AnswerCase{"pass", responseFrame(0), 0, "PASS\n", ""},
        AnswerCase{"deny", responseFrame(2), 2, "DENY\n", ""},
        AnswerCase{"notfound", responseFrame(4), 4, "NOTFOUND\n", ""},
        AnswerCase{"captcha", responseFrame(7), 7, "CAPTCHA\n", ""},
        AnswerCase{"country_black_deny", responseFrame(9), 9, "COUNTRY_BLACK_DENY\n", ""},
        AnswerCase{"status_not_consulted", responseFrame(0, Response_Status::FAIL), 0, "PASS\n",
                   ""},
        AnswerCase{"action_without_name", responseFrame(42), 42, "42\n", ""},
        AnswerCase{"closed_without_answer", std::nullopt, 4, "", ""},
        AnswerCase{"answer_cut_short", "\x00\x10\x0A"s, 4, "", ""},
        AnswerCase{"undecodable_answer", frameMessage("\x0A\x00"s), 125, "",
                   "Can't unmarshal answer: proto: required field \\\"status\\\" not set"},
        AnswerCase{"answer_too_long", "\xFF\xFF"s + std::string(65535, 'x'), 125, "",
                   "Can't read answer: bufio.Scanner: token too long"}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST(GatecheckTest, ExtraArgumentsAreIgnored) {
  std::vector<std::string> seen;
  Outcome outcome;
  {
    FakeDaemon daemon(answer(responseFrame(1), &seen));
    outcome = runTool({"-s=" + daemon.path(), "2001:db8::7", "extra", "-x"});
  }
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "SPLASH\n");
  ASSERT_EQ(seen.size(), 1u);
  Request request;
  ASSERT_TRUE(request.Unmarshal(seen[0]));
  EXPECT_EQ(request.Ip, "2001:db8::7");
}

const std::string kUsage =
    "gatecheck ip\n"
    "  -s string\n"
    "    \tsocket file path (default \"/var/run/calvexa/libaddrsets-daemon.sock\")\n";

TEST(GatecheckTest, WithoutAnAddressPrintsUsageAndConnectsNowhere) {
  FakeDaemon daemon(answer(responseFrame(0)));
  const Outcome outcome = runTool({"-s", daemon.path()});
  EXPECT_EQ(outcome.status, 125);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, kUsage);
  EXPECT_EQ(daemon.accepted(), 0);
}

TEST(GatecheckTest, MissingSocketIsAFailure) {
  const testing_support::TempDir dir("gatecheck");
  const std::string path = (dir.path() / "no-such.sock").string();
  const Outcome outcome = runTool({"-s", path, "192.0.2.1"});
  EXPECT_EQ(outcome.status, 125);
  EXPECT_EQ(outcome.out, "");
  EXPECT_NE(outcome.err.find("level=error"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("Can't dial '" + path + "': dial unix " + path +
                             ": connect: no such file or directory"),
            std::string::npos)
      << outcome.err;
  EXPECT_TRUE(outcome.err.ends_with("\"\nERROR\n")) << outcome.err;
}

TEST(GatecheckTest, CommandLineErrorsAndHelp) {
  Outcome outcome = runTool({"-x", "192.0.2.1"});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.err, "flag provided but not defined: -x\n" + kUsage);

  outcome = runTool({"-s"});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.err, "flag needs an argument: -s\n" + kUsage);

  outcome = runTool({"-h"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, kUsage);
}

}  // namespace
}  // namespace webgate::wire
