// Where a service's socket lives: <runtime dir>/<service name>, in a directory only its owner
// can enter.
#ifndef BRENN_SRC_SOCKET_SOCKETDIR_H
#define BRENN_SRC_SOCKET_SOCKETDIR_H

#include <string>
#include <vector>

namespace vornak::duvamo::brenn::sock {

// Empty text when `serviceName` can name a socket file: not empty, not "." or "..", no '/' and
// no NUL; else why not.
std::string CheckServiceName(const std::string& serviceName);

// The socket path of a service; throws std::runtime_error naming the service when its name is
// not usable or the path does not fit a Unix socket address.
std::string SocketPath(const std::string& runtimeDir, const std::string& serviceName);

// Makes the runtime directory when it is missing (its parent must exist): mode 0700, or 0755 for
// a service shared with other users. An existing one must be a directory itself (checked with
// lstat: a symbolic link could be repointed while the server runs), owned by this user (or, when
// shared, root), with no access for group or others (when shared: no write access). Another
// user could have made /tmp/brenn-<uid> first to watch or replace the sockets. Throws
// std::runtime_error naming the directory and what is wrong.
void PrepareRuntimeDir(const std::string& runtimeDir, bool shared);

// A client's check before it connects: the runtime directory, or the directory a symbolic link
// there resolves to, must belong to a trusted user (`trusted`) and be writable by nobody else.
// A missing directory passes (the connect then fails). Throws std::runtime_error naming the
// directory and what is wrong.
void CheckTrustedRuntimeDir(const std::string& runtimeDir, const std::vector<long>& trusted);

}  // namespace vornak::duvamo::brenn::sock

#endif  // BRENN_SRC_SOCKET_SOCKETDIR_H
