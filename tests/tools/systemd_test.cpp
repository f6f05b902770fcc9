// karvi-server under a service manager: what it tells the notify socket, and the signals an
// operator or a unit sends it besides the stopping ones.
#include <gtest/gtest.h>
#include <karvi/karvi.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "harness.h"

namespace {

using namespace vornak::iface::karvi;
using karvi_tools_test::Server;
using karvi_tools_test::TempDir;
using karvi_tools_test::WaitFor;

bool IsSocket(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// A notify socket of the test's own, as a service manager makes one, named in NOTIFY_SOCKET for
// the processes the test starts while it lives.
class NotifySocket {
 public:
  NotifySocket() : path_(dir_.path() + "/notify") {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot make the notify socket " + path_);
    }
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
  }
  // The next message, or "" when none came within ten seconds.
  std::string next() {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, 10000) != 1) return "";
    char buffer[4096];
    const ssize_t length = ::recv(fd_, buffer, sizeof buffer, 0);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : "";
  }

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

TEST(AServerUnderAServiceManager, SaysItIsReadyOnceItServesAndThatItStopsWhenItStops) {
  NotifySocket notify;
  Server server;
  server.start();
  const std::string ready = notify.next();
  EXPECT_NE(ready.find("READY=1"), std::string::npos) << ready;
  EXPECT_NE(ready.find("STATUS=serving KARVI"), std::string::npos) << ready;
  EXPECT_TRUE(IsSocket(server.runtimeDir() + "/KARVI"));

  server.signal(SIGTERM);
  const std::string stopping = notify.next();
  EXPECT_NE(stopping.find("STOPPING=1"), std::string::npos) << stopping;
  server.stop();
  EXPECT_FALSE(IsSocket(server.runtimeDir() + "/KARVI"));
}

// SIGHUP ended the server without a word (exit 129) and left its socket file behind.
TEST(AServerSentSIGHUP, LogsItAndGoesOnServingUntilItIsStopped) {
  Server server;
  server.start();
  server.signal(SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return server.log().find("SIGHUP") != std::string::npos; }))
      << server.log();

  auto persist = IPersist::Connect();
  ASSERT_TRUE(persist);
  auto session = persist->registerClient("systemd_test");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->getRoot()->getResourcePath(), "/");
  session.reset();
  persist.reset();

  server.stop();
  EXPECT_FALSE(IsSocket(server.runtimeDir() + "/KARVI"));
  const std::string log = server.log();
  EXPECT_NE(log.find("stopping on SIGTERM", log.find("SIGHUP")), std::string::npos) << log;
}

}  // namespace
