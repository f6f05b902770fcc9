/*
 * Builds the path of a service's Unix socket and decides whether the directory that holds it may
 * be used. SocketPath passes each name through CheckServiceName, so a service name cannot lead out
 * of the directory. PrepareRuntimeDir is the server's half and may create the directory;
 * CheckTrustedRuntimeDir is the client's half and only examines it. Both judge file type, owner
 * and permission bits, and throw a std::runtime_error that names the directory.
 */
#include "socket/socketdir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "socket/fdio.h"

namespace vornak::duvamo::brenn::sock {

std::string CheckServiceName(const std::string& serviceName) {
  if (serviceName.empty()) return "the service name is empty";
  if (serviceName == "." || serviceName == "..") return "the service name is a directory name";
  // With a slash, a name such as "../x" would place the socket outside the runtime directory.
  if (serviceName.find('/') != std::string::npos) return "the service name contains '/'";
  // System calls read the path as a C string, so a name holding "a", NUL, "b" would silently
  // become "a", the socket of another service.
  if (serviceName.find('\0') != std::string::npos) return "the service name contains a NUL byte";
  return {};
}

std::string SocketPath(const std::string& runtimeDir, const std::string& serviceName) {
  const std::string problem = CheckServiceName(serviceName);
  if (!problem.empty()) {
    throw std::runtime_error("brenn: cannot use service '" + serviceName + "': " + problem);
  }
  std::string path = runtimeDir;
  // "/run/b" and "/run/b/" both give "/run/b/name". The empty test comes first because back() on
  // an empty string is undefined.
  if (path.empty() || path.back() != '/') path += '/';
  path += serviceName;
  // The comparison keeps one byte for the terminating NUL: on Linux sun_path has 108 bytes, so a
  // path of 107 fits and one of 108 is refused.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    throw std::runtime_error("brenn: the socket path of service '" + serviceName + "' (" + path +
                             ") is too long for a Unix socket");
  }
  return path;
}

namespace {

// The mask drops the file type bits that st_mode also carries: 040755 becomes "0755". Four octal
// digits and the NUL fit the buffer.
std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned int>(mode & 07777));
  return text;
}

// " (name)" for a user id that has a name, else nothing.
std::string UserName(uid_t uid) {
  // The name that getpwuid_r finds lives in `buffer`, so it is copied into the result before
  // returning. A failed lookup, also for an entry too big for the buffer, merely leaves the name
  // out of the message.
  passwd entry{};
  passwd* found = nullptr;
  char buffer[1024];
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return {};
  return std::string(" (") + found->pw_name + ")";
}

}  // namespace

void PrepareRuntimeDir(const std::string& runtimeDir, bool shared) {
  if (runtimeDir.empty()) {
    throw std::runtime_error("brenn: the runtime directory is not set");
  }
  const mode_t wanted = shared ? 0755 : 0700;
  // Creating first and examining afterwards leaves no gap between a test for existence and the
  // mkdir. A umask of 027 would turn 0755 into 0750 and shut other users out, hence the chmod. An
  // existing directory's mode is never changed, only judged below.
  if (::mkdir(runtimeDir.c_str(), wanted) == 0) {
    (void)::chmod(runtimeDir.c_str(), wanted);  // whatever the umask took away
  } else if (errno != EEXIST) {
    throw std::runtime_error(
        ErrnoText("brenn: cannot create the runtime directory " + runtimeDir, errno));
  }
  // lstat: a symbolic link planted by another user could be pointed elsewhere while we serve.
  struct stat info {};
  if (::lstat(runtimeDir.c_str(), &info) != 0) {
    throw std::runtime_error(
        ErrnoText("brenn: cannot examine the runtime directory " + runtimeDir, errno));
  }
  if (S_ISLNK(info.st_mode)) {
    throw std::runtime_error("brenn: the runtime directory " + runtimeDir +
                             " is a symbolic link; a server keeps its socket only in a directory");
  }
  if (!S_ISDIR(info.st_mode)) {
    throw std::runtime_error("brenn: the runtime directory " + runtimeDir + " is not a directory");
  }
  // The effective user id is the one that owns what this process creates, so a directory just made
  // above passes.
  const uid_t own = ::geteuid();
  // For user 1000, a directory of root's passes only when shared, and one of user 1001's is
  // refused either way.
  if (info.st_uid != own && !(shared && info.st_uid == 0)) {
    throw std::runtime_error(
        "brenn: the runtime directory " + runtimeDir + " belongs to user id " +
        std::to_string(info.st_uid) + UserName(info.st_uid) + ", not to this user (" +
        std::to_string(own) + ")" + (shared ? " or root" : "") +
        ": whoever made it could watch or replace the service's socket. Remove it (it is not "
        "this user's), or name a directory of this user's in BRENN_RUNTIME_DIR (by default the "
        "runtime uses $XDG_RUNTIME_DIR/brenn, and /tmp/brenn-<uid> only where XDG_RUNTIME_DIR is "
        "not set)");
  }
  // Any bit for group or others is too much here: 0750 & 077 leaves 050 and is refused.
  if (!shared && (info.st_mode & 077) != 0) {
    throw std::runtime_error("brenn: the runtime directory " + runtimeDir +
                             " is open to group or others (mode " + ModeText(info.st_mode) +
                             "); it must be 0700");
  }
  // Only the write bits count for a shared directory: 0755 & 022 is 0 and passes, 0775 & 022
  // leaves 020 and is refused.
  if (shared && (info.st_mode & 022) != 0) {
    throw std::runtime_error("brenn: the runtime directory " + runtimeDir +
                             " is writable by group or others (mode " + ModeText(info.st_mode) +
                             "); a shared service's must be 0755");
  }
}

void CheckTrustedRuntimeDir(const std::string& runtimeDir, const std::vector<long>& trusted) {
  // Does not return: each check below relies on the throw to end the function.
  const auto refuse = [&runtimeDir](const std::string& why) {
    throw std::runtime_error("brenn: cannot trust the runtime directory " + runtimeDir + ": " +
                             why);
  };
  struct stat info {};
  if (::lstat(runtimeDir.c_str(), &info) != 0) return;  // nothing there: nobody to connect to
  std::string what = "it";
  if (S_ISLNK(info.st_mode)) {
    // Overwrites `info`, so the type, owner and mode judged below are those of the link's target,
    // not of the link. A link that leads nowhere passes like a missing directory.
    if (::stat(runtimeDir.c_str(), &info) != 0) return;
    what = "the directory it links to";
  }
  if (!S_ISDIR(info.st_mode)) refuse(what + " is not a directory");
  const auto owner = static_cast<long>(info.st_uid);
  if (std::find(trusted.begin(), trusted.end(), owner) == trusted.end()) {
    refuse(what + " belongs to user id " + std::to_string(owner) +
           UserName(static_cast<uid_t>(owner)) +
           ", which this client does not trust (its own user, root and BRENN_SERVER_UIDS): "
           "another user may have made it to receive what clients send. Remove it, or set "
           "BRENN_RUNTIME_DIR to the directory of the server meant (and BRENN_SERVER_UIDS to that "
           "server's user)");
  }
  // Read and search access for others is accepted, since a shared service's directory has mode
  // 0755.
  if ((info.st_mode & 022) != 0) {
    refuse(what + " is writable by group or others (mode " + ModeText(info.st_mode) +
           "), who could put a socket of their own there");
  }
}

}  // namespace vornak::duvamo::brenn::sock
