#include "daemon/peer_process.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace webgate::daemon {

namespace {
std::string procPath(pid_t pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}
}  // namespace

base::Result<pid_t> connProcessPid(int fd) {
  if (fd < 0)
    return base::fail(base::Error::fromErrno(EBADF));
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::fail(base::Error::fromErrno(errno).wrap("GetsockoptUcred"));
  }
  if (len < sizeof cred)
    return base::fail("Something went wrong: cred = nil");
  if (cred.pid == 0)
    return base::fail("Something went wrong: cred.Pid = 0");
  return cred.pid;
}

base::Result<PeerProcess> ConnProcess(int fd) {
  auto pid = connProcessPid(fd);
  if (!pid)
    return base::fail(pid.error());
  return openProcess(*pid);
}

base::Result<PeerProcess> openProcess(pid_t pid) {
  struct stat st {};
  // The peer may have exited between its write and our read of its facts.
  if (::stat(procPath(pid, "").c_str(), &st) != 0) {
    if (errno == ENOENT)
      return base::fail("process does not exist");
    return base::fail(base::Error::fromErrno(errno));
  }
  return PeerProcess{pid};
}

base::Result<std::string> processName(const PeerProcess& process) {
  std::ifstream in(procPath(process.pid, "comm"));
  std::string name;
  if (!in || !std::getline(in, name))
    return base::fail(base::Error::fromErrno(ENOENT).wrap("open " + procPath(process.pid, "comm")));
  return name;
}

base::Result<std::string> processPath(const PeerProcess& process) {
  const std::string link = procPath(process.pid, "exe");
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0)
    return base::fail(base::Error::fromErrno(errno).wrap("readlink " + link));
  target.resize(static_cast<std::size_t>(n));
  return target;
}

bool processRunning(const PeerProcess& process) {
  return process.pid > 0 && (::kill(process.pid, 0) == 0 || errno == EPERM);
}

}  // namespace webgate::daemon
