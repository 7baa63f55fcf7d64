// gatecheck asks a running webgated what it would do with a request from one IP address:
// it sends one framed Request over the daemon's Unix socket, prints the name of the
// answer's action and exits with the action's number. No answer at all exits with 4, the
// number of NOTFOUND; any failure exits with 125 after an error entry and an "ERROR" line.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/flags.h"
#include "base/logger.h"
#include "wire/frame.h"
#include "wire/message.h"

namespace {

using namespace webgate;

constexpr std::string_view kDefaultSocket = "/var/run/calvexa/libaddrsets-daemon.sock";
constexpr int kFailure = 125;
constexpr int kNoAnswer = 4;

// Logs the failure, writes the "ERROR" line and gives the failure status.
int failWith(std::string message) {
  base::logError(std::move(message));
  base::writeAll(STDERR_FILENO, "ERROR\n");
  return kFailure;
}

base::Result<base::Fd> dial(const std::string& path) {
  const std::string context = "dial unix " + path;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    return base::fail(base::Error::fromErrno(ENAMETOOLONG).wrap(context));
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd)
    return base::fail(base::Error::fromErrno(errno).wrap(context + ": socket"));
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EINTR)
      continue;
    return base::fail(base::Error::fromErrno(errno).wrap(context + ": connect"));
  }
  return fd;
}

int run(int argc, const char* const* argv) {
  base::FlagSet flags("gatecheck");
  const std::string* socketPath =
      flags.addString("s", std::string(kDefaultSocket), "socket file path");
  flags.setUsage([&flags] {
    flags.write("gatecheck ip\n");
    flags.printDefaults();
  });
  // A malformed command line ends the program with status 2, -h with 0.
  if (auto parsed = flags.parse(argc, argv); !parsed)
    return base::flagExitStatus(parsed.error());
  if (flags.nArg() < 1) {
    flags.usage();
    return kFailure;
  }

  auto conn = dial(*socketPath);
  if (!conn)
    return failWith(fmt::format("Can't dial '{}': {}", *socketPath, conn.error().text()));

  wire::Request request;
  request.Ip = flags.arg(0);
  // A body the 2-byte length cannot describe could only come from an absurd argument.
  const std::string frame = wire::frameMessage(request.Marshal());
  if (frame.empty()) {
    return failWith(fmt::format("Can't marshal request: request too long for a frame: {} bytes",
                                request.Size()));
  }

  ssize_t written;
  do {
    written = ::send(conn->get(), frame.data(), frame.size(), MSG_NOSIGNAL);
  } while (written < 0 && errno == EINTR);
  if (written < 0) {
    const auto error = base::Error::fromErrno(errno).wrap("write unix " + *socketPath);
    return failWith(fmt::format("Can't write to socket: {}", error.text()));
  }
  if (static_cast<std::size_t>(written) != frame.size()) {
    return failWith("Unexpected. Not all data wrote to socket");
  }

  auto body = wire::readFrame(conn->get(), *socketPath);
  if (!body)
    return failWith(fmt::format("Can't read answer: {}", body.error().text()));
  if (!*body)
    return kNoAnswer;

  wire::Response response;
  if (auto decoded = response.Unmarshal(**body); !decoded) {
    return failWith(fmt::format("Can't unmarshal answer: {}", decoded.error().text()));
  }
  // The status is not consulted: the action alone is the answer.
  const std::string line = wire::Response_Action_Name(response.Action) + "\n";
  base::writeAll(STDOUT_FILENO, line);
  return static_cast<int>(response.Action);
}

}  // namespace

int main(int argc, char** argv) {
  return run(argc, argv);
}
