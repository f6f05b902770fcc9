// Where a service's socket lives: <runtime dir>/<service name>, in a directory only its owner
// can enter.
#ifndef BRENN_SRC_SOCKET_SOCKETDIR_H
#define BRENN_SRC_SOCKET_SOCKETDIR_H

#include <string>

namespace vornak::duvamo::brenn::sock {

// Empty text when `serviceName` can name a socket file: not empty, not "." or "..", no '/' and
// no NUL; else why not.
std::string CheckServiceName(const std::string& serviceName);

// The socket path of a service; throws std::runtime_error naming the service when its name is
// not usable or the path does not fit a Unix socket address.
std::string SocketPath(const std::string& runtimeDir, const std::string& serviceName);

// Makes the runtime directory with mode 0700 when it is missing (its parent must exist). An
// existing one must be a directory owned by this user with no access for group or others:
// another user could have made /tmp/brenn-<uid> first to watch or replace the sockets. Throws
// std::runtime_error naming the directory and what is wrong.
void PrepareRuntimeDir(const std::string& runtimeDir);

}  // namespace vornak::duvamo::brenn::sock

#endif  // BRENN_SRC_SOCKET_SOCKETDIR_H
