// Test support: runs the built webgated as a child process on a configuration in a temporary
// directory, asks it over its Unix socket, and reads what a black-box test needs from /proc
// (descriptors, resident memory). Kernel tests only: the caller runs as root in a private
// network namespace.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "wire/frame.h"
#include "wire/message.h"

namespace webgate::testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const std::string kSourceDir = WEBGATE_SOURCE_DIR;
inline const std::string kDaemonPath = std::string(WEBGATE_BINARY_DIR) + "/src/webgated/webgated";

inline void sh(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// For helper threads, where a fatal assertion cannot end the test.
inline bool shOk(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// WEBGATE_FAULT_SCALE (0 < x <= 1) shrinks the counts of load tests, for slow sanitizer
// builds; the default is 1.
inline double faultScale() {
  const char* text = std::getenv("WEBGATE_FAULT_SCALE");
  if (text == nullptr)
    return 1.0;
  const double value = std::atof(text);
  return value > 0 && value <= 1 ? value : 1.0;
}

inline int scaled(int count) {
  return std::max(1, static_cast<int>(count * faultScale()));
}

// Asks `done` every `step` until it holds: true then, false when `limit` (stretched for slow
// sanitizer builds, as the fault scale says) passed without it. For waiting on a state the
// daemon reaches by itself, instead of sleeping for the longest it may take.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit, std::chrono::milliseconds step = 20ms) {
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::milliseconds>(limit / faultScale());
  for (;;) {
    if (done())
      return true;
    if (std::chrono::steady_clock::now() >= end)
      return false;
    std::this_thread::sleep_for(step);
  }
}

inline int connectTo(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

class DaemonProcess {
 public:
  explicit DaemonProcess(fs::path dir) : dir_(std::move(dir)) {}
  ~DaemonProcess() { stop(); }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  fs::path socket() const { return dir_ / "run" / "webgated.sock"; }
  fs::path log() const { return dir_ / "webgated.log"; }
  fs::path config() const { return dir_ / "webgated.ini"; }
  pid_t pid() const { return pid_; }

  // A configuration whose every path lies in the test's directory; `extra` is appended, so
  // it may override keys (the reader keeps the last value) and open the [headers] section.
  void writeConfig(const std::string& extra) {
    std::ofstream out(config());
    out << "log = " << log().string() << "\n"
        << "socket = " << socket().string() << "\n"
        << "shared_key_file = " << (dir_ / "key").string() << "\n"
        << "user_name = root\nsentry = off\nrequest_timeout_ms = 1000\n"
        << "response_timeout_ms = 500\nipset_workers_num = 2\n"
        << "whitelist_domains_path = " << (dir_ / "domains.conf").string() << "\n"
        << "custom_proxies_path = " << (dir_ / "custom.conf").string() << "\n"
        << "whitelist_description_path = " << (dir_ / "proxies" / "description.json").string()
        << "\n"
        << "translations_dir = " << kSourceDir << "/packaging/translations\n"
        << "captcha_index_file = " << kSourceDir << "/packaging/captcha/index.html\n"
        << "captcha_head_file = " << kSourceDir << "/packaging/captcha/head.tpl\n"
        << "captcha_body_file = " << kSourceDir << "/packaging/captcha/body.tpl\n"
        << extra;
  }

  // The next start() runs the daemon with this many descriptors at most (soft and hard).
  void limitDescriptors(rlim_t limit) { descriptorLimit_ = limit; }

  void start(bool debug = true) {
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      if (descriptorLimit_) {
        const rlimit limit{*descriptorLimit_, *descriptorLimit_};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
          ::_exit(126);
      }
      const std::string cfg = config().string();
      if (debug) {
        ::execl(kDaemonPath.c_str(), kDaemonPath.c_str(), "-d", "-f", cfg.c_str(), nullptr);
      } else {
        ::execl(kDaemonPath.c_str(), kDaemonPath.c_str(), "-f", cfg.c_str(), nullptr);
      }
      ::_exit(127);
    }
    waitForSocket();
  }

  void waitForSocket(std::chrono::milliseconds limit = 5s) {
    // Sanitizer runs (a fault scale below 1) start the daemon several times slower.
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::milliseconds>(limit / faultScale());
    while (std::chrono::steady_clock::now() < end) {
      if (canConnect())
        return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "daemon did not open " << socket() << "; log:\n" << readFile(log());
  }

  bool canConnect() const {
    const int fd = connectTo(socket());
    if (fd < 0)
      return false;
    ::close(fd);
    return true;
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // True while the process has not ended (a zombie counts as ended).
  bool running() {
    if (pid_ <= 0)
      return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      return false;
    }
    return true;
  }

  // Waits for the process to end; its exit status (128 + signal when killed), or nothing
  // after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (!running())
        return exitStatus_;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  void stop() {
    if (pid_ <= 0)
      return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Open descriptors of the daemon, or -1 when it is gone.
  int fdCount() const {
    std::error_code ec;
    fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec);
    if (ec)
      return -1;
    return static_cast<int>(std::distance(it, fs::directory_iterator{}));
  }

  // What each open descriptor of the daemon refers to ("socket:[123]", "/dev/null"), one line
  // each, so that a test that finds one too many can say which.
  std::string fdListing() const {
    std::error_code ec;
    std::string listing;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
      listing += entry.path().filename().string() + " -> " +
                 fs::read_symlink(entry.path(), ec).string() + "\n";
    }
    return listing;
  }

  // A numeric field of /proc/<pid>/status ("VmRSS", "Threads"), or -1.
  long statusField(const std::string& name) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(name + ":", 0) == 0)
        return std::atol(line.c_str() + name.size() + 1);
    }
    return -1;
  }
  long rssKb() const { return statusField("VmRSS"); }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::optional<rlim_t> descriptorLimit_;
  std::optional<int> exitStatus_;
};

// Writes to a peer that has gone fail with EPIPE instead of raising SIGPIPE.
inline void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0)
      return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the daemon writes until it closes the connection.
inline std::string readToEnd(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// The one framed answer of `raw`, which must hold nothing else.
inline std::optional<wire::Response> decodeAnswer(const std::string& raw) {
  const auto scan = wire::ScanMsg(raw, true);
  if (!scan.token || scan.advance != raw.size())
    return std::nullopt;
  wire::Response response;
  if (!response.Unmarshal(*scan.token))
    return std::nullopt;
  return response;
}

inline std::optional<wire::Response> ask(const fs::path& socket, const wire::Request& request) {
  const int fd = connectTo(socket);
  if (fd < 0)
    return std::nullopt;
  writeAll(fd, wire::frameMessage(request.Marshal()));
  auto answer = decodeAnswer(readToEnd(fd));
  ::close(fd);
  return answer;
}

inline wire::Request requestFor(const std::string& ip) {
  wire::Request request;
  request.Ip = ip;
  request.Ua = "test-agent";
  request.Url = "/index.html";
  request.Host = "www.example.org";
  return request;
}

inline std::string headerValue(const wire::Response& response, const std::string& name) {
  for (const auto& h : response.Header) {
    if (h.Name == name)
      return h.Value;
  }
  return "<absent>";
}

// How one exchange with the daemon ended, as a load generator sees it.
enum class Outcome {
  Answered,    // one complete frame that decodes, then the close
  CleanClose,  // closed (or reset) without a single byte of answer
  Refused,     // no listener at the socket (the daemon is between two cycles)
  Garbage,     // bytes that are not exactly one decodable frame
  Hung,        // nothing, not even a close, within the client's patience
};

inline const char* outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Answered:
      return "answered";
    case Outcome::CleanClose:
      return "clean close";
    case Outcome::Refused:
      return "refused";
    case Outcome::Garbage:
      return "garbage";
    case Outcome::Hung:
      return "hung";
  }
  return "?";
}

struct Exchange {
  Outcome outcome = Outcome::Hung;
  std::optional<wire::Response> response;
  std::chrono::steady_clock::duration latency{};
};

// One request on a fresh connection, waiting at most `patience` for the daemon to answer
// or close.
inline Exchange exchange(const fs::path& socket, const wire::Request& request,
                         std::chrono::milliseconds patience) {
  const auto begin = std::chrono::steady_clock::now();
  Exchange result;
  const int fd = connectTo(socket);
  if (fd < 0) {
    result.outcome = Outcome::Refused;
    result.latency = std::chrono::steady_clock::now() - begin;
    return result;
  }
  writeAll(fd, wire::frameMessage(request.Marshal()));
  std::string raw;
  const auto end = begin + patience;
  bool closed = false;
  while (!closed) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      continue;
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0)
      raw.append(buf, static_cast<std::size_t>(n));
    else
      closed = true;  // end of stream, or a reset
  }
  ::close(fd);
  result.latency = std::chrono::steady_clock::now() - begin;
  if (!closed) {
    result.outcome = Outcome::Hung;
  } else if (raw.empty()) {
    result.outcome = Outcome::CleanClose;
  } else if ((result.response = decodeAnswer(raw))) {
    result.outcome = Outcome::Answered;
  } else {
    result.outcome = Outcome::Garbage;
  }
  return result;
}

// Nearest-rank percentile of `values` (sorted here), in milliseconds.
inline double percentileMs(std::vector<std::chrono::steady_clock::duration> values, double p) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1));
  return std::chrono::duration<double, std::milli>(values[rank]).count();
}

}  // namespace webgate::testing_support
