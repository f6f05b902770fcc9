#include "socket/socketdir.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "socket/fdio.h"

namespace vornak::duvamo::brenn::sock {

std::string CheckServiceName(const std::string& serviceName) {
  if (serviceName.empty()) return "the service name is empty";
  if (serviceName == "." || serviceName == "..") return "the service name is a directory name";
  if (serviceName.find('/') != std::string::npos) return "the service name contains '/'";
  if (serviceName.find('\0') != std::string::npos) return "the service name contains a NUL byte";
  return {};
}

std::string SocketPath(const std::string& runtimeDir, const std::string& serviceName) {
  const std::string problem = CheckServiceName(serviceName);
  if (!problem.empty()) {
    throw std::runtime_error("brenn: cannot use service '" + serviceName + "': " + problem);
  }
  std::string path = runtimeDir;
  if (path.empty() || path.back() != '/') path += '/';
  path += serviceName;
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    throw std::runtime_error("brenn: the socket path of service '" + serviceName + "' (" + path +
                             ") is too long for a Unix socket");
  }
  return path;
}

void PrepareRuntimeDir(const std::string& runtimeDir) {
  if (runtimeDir.empty()) {
    throw std::runtime_error("brenn: the runtime directory is not set");
  }
  if (::mkdir(runtimeDir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error(
        ErrnoText("brenn: cannot create the runtime directory " + runtimeDir, errno));
  }
  struct stat info {};
  if (::stat(runtimeDir.c_str(), &info) != 0) {
    throw std::runtime_error(
        ErrnoText("brenn: cannot inspect the runtime directory " + runtimeDir, errno));
  }
  if (!S_ISDIR(info.st_mode)) {
    throw std::runtime_error("brenn: the runtime directory " + runtimeDir + " is not a directory");
  }
  if (info.st_uid != ::geteuid()) {
    throw std::runtime_error("brenn: the runtime directory " + runtimeDir + " belongs to user id " +
                             std::to_string(info.st_uid) + ", not to this user (" +
                             std::to_string(::geteuid()) + ")");
  }
  if ((info.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned int>(info.st_mode & 0777));
    throw std::runtime_error("brenn: the runtime directory " + runtimeDir +
                             " is open to group or others (mode " + mode + "); it must be 0700");
  }
}

}  // namespace vornak::duvamo::brenn::sock
