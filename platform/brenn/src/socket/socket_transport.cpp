// RegisterSocket and ConnectSocket: the listening socket with its accept thread, the admission
// of peers and both halves of the handshake.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "census_stats.h"
#include "engine/watchdog.h"
#include "shm/hangup.h"
#include "shm/offer.h"
#include "socket/fdio.h"
#include "socket/report.h"
#include "socket/socketconnection.h"
#include "socket/socketdir.h"
#include "socket/wire.h"
#include "transport.h"

namespace vornak::duvamo::brenn::detail {
namespace {

using sock::Clock;
using sock::UniqueFd;

constexpr auto kServerHandshakeTimeout = std::chrono::seconds(5);
constexpr auto kClientHandshakeTimeout = std::chrono::seconds(10);
constexpr const char* kAdmitName = "vornak::duvamo::brenn::detail::SocketRegistration::Admit";
constexpr const char* kAcceptName = "vornak::duvamo::brenn::detail::SocketRegistration::AcceptLoop";
constexpr const char* kHandshakeName = "vornak::duvamo::brenn::detail::ServerHandshake";

std::uint32_t FrameLimit(const Settings& settings) {
  return static_cast<std::uint32_t>(std::clamp<std::size_t>(
      settings.maxFrameBytes, sock::kMinFrameLimit, static_cast<std::size_t>(INT_MAX)));
}

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  return address;
}

int ConnectTo(int fd, const std::string& path) {
  const sockaddr_un address = AddressOf(path);
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

UniqueFd NewSocket(int flags, const std::string& what) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
  if (!fd.Valid())
    throw std::runtime_error(sock::ErrnoText(what + ": cannot create a socket", errno));
  return fd;
}

// What a registration shares with the connections it accepted; they may outlive it.
struct ServerCore {
  ServerOffer offer;
  Settings settings;
  std::string path;
  // Connections held, counted from accept until the socket closes: in all, by user and by
  // process. Under slotsMutex.
  mutable std::mutex slotsMutex;
  std::size_t connections = 0;
  std::map<long, std::size_t> byUid;
  std::map<long, std::size_t> byPid;
  mutable RegistrationGate gate;  // stopped with the registration: later handshakes are refused
  // Accepted connections whose handshake has not passed the gate: the registration's Stop ends
  // them at once rather than leave them to wait for a hello that can only be refused.
  mutable std::mutex handshakingMutex;
  mutable std::vector<std::pair<std::weak_ptr<sock::SocketConnection>, bool>> handshaking;
  // Reports of refused and broken handshakes, which any process that can connect may cause as
  // often as it connects: the first of each window are written, then how many were left out.
  mutable kel::Limiter reports{[this](long dropped) {
    BRENN_SOCKET_REPORT(kAdmitName, sock::kReportsSuppressed,
                        "brenn: service '%s' left out %ld more reports of refused or broken "
                        "handshakes",
                        offer.serverName.c_str(), dropped);
  }};
};

// Takes a connection slot for `peer`: empty when it got one, else why not (the refusal's text).
// A user and a process hold at most their limits (below the total, so that one of them cannot
// take every slot), and the last slots of the total are kept for the server's own user and root.
std::string TakeSlot(ServerCore& core, const sock::PeerCredentials& peer) {
  const Settings& settings = core.settings;
  const std::size_t total = settings.maxConnections;
  const std::size_t perUid = std::min(settings.maxConnectionsPerUid, total);
  const std::size_t perProcess = std::min(settings.maxConnectionsPerProcess, total);
  const std::size_t kept = KeptConnections(total);
  const bool own = peer.uid == 0 || peer.uid == static_cast<long>(::geteuid());
  const std::string full = "service '" + core.offer.serverName + "' is full: ";
  std::lock_guard<std::mutex> lock(core.slotsMutex);
  std::size_t& ofUid = core.byUid[peer.uid];
  std::size_t& ofPid = core.byPid[peer.pid];
  std::string refusal;
  if (core.connections >= total) {
    refusal = full + "it holds its limit of " + std::to_string(total) + " connections";
  } else if (!own && core.connections >= total - kept) {
    refusal = full + "its last " + std::to_string(kept) + " of " + std::to_string(total) +
              " connections are kept for its own user and root";
  } else if (ofUid >= perUid) {
    refusal = full + "user id " + std::to_string(peer.uid) + " holds a user's limit of " +
              std::to_string(perUid) + " connections";
  } else if (ofPid >= perProcess) {
    refusal = full + "process " + std::to_string(peer.pid) + " holds a process's limit of " +
              std::to_string(perProcess) + " connections";
  }
  if (refusal.empty()) {
    ++core.connections;
    ++ofUid;
    ++ofPid;
    return refusal;
  }
  if (ofUid == 0) core.byUid.erase(peer.uid);
  if (ofPid == 0) core.byPid.erase(peer.pid);
  return refusal;
}

void GiveSlot(ServerCore& core, const sock::PeerCredentials& peer) {
  std::lock_guard<std::mutex> lock(core.slotsMutex);
  --core.connections;
  if (--core.byUid[peer.uid] == 0) core.byUid.erase(peer.uid);
  if (--core.byPid[peer.pid] == 0) core.byPid.erase(peer.pid);
}

std::string NoLongerRegistered(const ServerCore& core) {
  return "service '" + core.offer.serverName + "' is no longer registered";
}

// Marks `connection` as past the gate: the registration's Stop leaves it alone.
void PassedGate(const ServerCore& core, const sock::SocketConnection& connection) {
  std::lock_guard<std::mutex> lock(core.handshakingMutex);
  for (auto& entry : core.handshaking) {
    if (entry.first.lock().get() == &connection) entry.second = true;
  }
}

void Refuse(int fd, const std::string& reason) {
  sock::ServerHello hello;
  hello.accepted = false;
  hello.reason = reason;
  const std::vector<unsigned char> bytes = sock::EncodeServerHello(hello);
  // A fresh socket's buffer is empty: this never blocks, and a peer that is gone is no matter.
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// `shared`: the connection's frames go through shared memory beside the socket.
PeerInfo DescribePeer(const sock::PeerCredentials& credentials, const std::string& service,
                      bool shared = false) {
  PeerInfo peer;
  peer.pid = credentials.pid;
  peer.uid = credentials.uid;
  peer.gid = credentials.gid;
  peer.executable = ExecutableOf(credentials.pid);
  peer.connectedAtMs = NowMs();
  peer.service = service;
  peer.transport = shared ? "shm" : "socket";
  return peer;
}

void ReportViolation(const ServerCore& core, const sock::SocketConnection& connection,
                     const std::string& problem) {
  const kel::LimitScope limit(&core.reports);
  BRENN_SOCKET_REPORT(kHandshakeName, sock::kProtocolViolation,
                      "brenn: disconnecting the peer (user id %ld, pid %ld) in its handshake: %s",
                      connection.Peer().uid, connection.Peer().pid, problem.c_str());
}

// Answers a hello with a refusal and reports it.
void RefuseHello(const ServerCore& core, const sock::SocketConnection& connection,
                 const std::string& reason) {
  const kel::LimitScope limit(&core.reports);
  BRENN_SOCKET_REPORT(kHandshakeName, sock::kPeerRefused,
                      "brenn: refused the peer (user id %ld, pid %ld): %s", connection.Peer().uid,
                      connection.Peer().pid, reason.c_str());
  Refuse(connection.Fd(), reason);
}

// A client that offered shared memory: the server hello goes out with a new region attached, and
// the client's answer says whether it uses it. A region this side cannot make leaves the
// connection on the socket (reported once); so does a client that declines. False ends the
// connection.
bool GrantSharedMemory(const ServerCore& core, sock::SocketConnection& connection,
                       const std::vector<unsigned char>& hello, Clock::time_point deadline) {
  const int fd = connection.Fd();
  shm::Region region;
  const std::string failed = shm::Region::Create(core.settings.shmRingBytes, region);
  if (!failed.empty()) {
    const kel::LimitScope limit(&core.reports);
    BRENN_SOCKET_REPORT(kHandshakeName, sock::kNoSharedMemory,
                        "brenn: no shared memory for the peer (%s), which keeps to the socket: %s",
                        sock::PeerText(connection.Peer()).c_str(), failed.c_str());
    return sock::SendAll(fd, hello.data(), hello.size());
  }
  if (!shm::SendWithFd(fd, hello.data(), hello.size(), region.Fd())) return false;
  region.CloseFd();
  unsigned char bytes[shm::kAnswerBytes];
  std::string problem = sock::ReadExact(fd, bytes, sizeof bytes, deadline);
  bool uses = false;
  // ParseAnswer's texts name the answer themselves.
  problem = problem.empty() ? shm::ParseAnswer(bytes, uses)
                            : "its answer to the shared memory: " + problem;
  if (!problem.empty()) {
    ReportViolation(core, connection, problem);
    return false;
  }
  if (!uses) return true;
  problem = connection.UseRegion(std::move(region), shm::WaitPolicy{core.settings.shmSpinUs});
  if (!problem.empty()) {
    // The client writes to the rings already: the connection cannot go on.
    const kel::LimitScope limit(&core.reports);
    BRENN_SOCKET_REPORT(kHandshakeName, sock::kNoSharedMemory,
                        "brenn: ending the connection of the peer (%s): its shared memory "
                        "cannot be watched: %s",
                        sock::PeerText(connection.Peer()).c_str(), problem.c_str());
    return false;
  }
  return true;
}

// Reads the client's hello, answers it and installs object id 0. False ends the connection.
bool ServerHandshake(const ServerCore& core, sock::SocketConnection& connection) {
  const int fd = connection.Fd();
  const Clock::time_point deadline = Clock::now() + kServerHandshakeTimeout;
  unsigned char header[sock::kHelloHeaderBytes];
  // A client offers shared memory with a descriptor attached to its hello; one that does not is
  // read as before (and a descriptor it sent anyway is dropped by the kernel).
  UniqueFd offer;
  std::string problem = core.settings.shm
                            ? shm::ReceiveWithFd(fd, header, sizeof header, deadline, offer)
                            : sock::ReadExact(fd, header, sizeof header, deadline);
  if (problem == "closed") {
    // Gone before saying anything, like the probe of a second registration: nothing to report.
    // Or stopped waiting by the end of the registration: refused.
    if (core.gate.Stopped()) Refuse(fd, NoLongerRegistered(core));
    return false;
  }
  if (!problem.empty()) {
    ReportViolation(core, connection, "its hello was cut short: " + problem + " of its header");
    return false;
  }
  const sock::HelloHeader parsed = sock::ParseHelloHeader(header, sock::kClientMagic);
  if (!parsed.error.empty()) {
    ReportViolation(core, connection, parsed.error);
    return false;
  }
  std::vector<unsigned char> body(parsed.bodyBytes);
  problem = sock::ReadExact(fd, body.data(), body.size(), deadline);
  if (problem == "closed" && core.gate.Stopped()) {
    Refuse(fd, NoLongerRegistered(core));
    return false;
  }
  if (!problem.empty()) {
    ReportViolation(core, connection, "its hello was cut short: " + problem + " of its body");
    return false;
  }
  if (parsed.version != sock::kProtocolVersion) {
    RefuseHello(core, connection,
                "unsupported protocol version " + std::to_string(parsed.version) +
                    "; this server speaks " + std::to_string(sock::kProtocolVersion));
    return false;
  }
  sock::ClientHello hello;
  problem = sock::ParseClientHelloBody(body.data(), body.size(), hello);
  if (!problem.empty()) {
    ReportViolation(core, connection, problem);
    return false;
  }

  sock::ServerHello answer;
  answer.accepted = true;
  answer.maxFrameBytes = FrameLimit(core.settings);
  answer.checksum = core.offer.checksum;
  const std::vector<std::string>& modules = core.offer.moduleNames;
  for (const std::string& name : hello.moduleNames) {
    const auto found = std::find(modules.begin(), modules.end(), name);
    const auto index = found - modules.begin();
    if (found == modules.end() || index >= 255) {
      RefuseHello(core, connection,
                  "service '" + core.offer.serverName + "' has no module '" + name + "'");
      return false;
    }
    answer.moduleIds.push_back(static_cast<std::uint8_t>(index + 1));
  }
  if (!hello.checksum.empty() && !core.offer.checksum.empty() &&
      hello.checksum != core.offer.checksum) {
    const std::string reason = "protocol checksum mismatch: the client has '" + hello.checksum +
                               "', service '" + core.offer.serverName + "' has '" +
                               core.offer.checksum + "'";
    RefuseHello(core, connection, reason);
    return false;
  }
  // From here to the end the registration may not stop under us: once it has stopped, a client
  // whose hello comes late is refused, and the factory is never called again.
  const GatePass pass(core.gate);
  if (!pass) {
    Refuse(fd, NoLongerRegistered(core));
    return false;
  }
  PassedGate(core, connection);
  // Object id 0 exists before the client can send its first request.
  if (!connection.InstallRootStub(core.offer.object, core.offer.interfaceName,
                                  core.offer.factory)) {
    Refuse(fd, "service '" + core.offer.serverName + "' made no object for the connection");
    return false;
  }
  connection.SetPeerMaxFrameBytes(hello.maxFrameBytes);
  const std::vector<unsigned char> bytes = sock::EncodeServerHello(answer);
  bool answered = false;
  if (offer.Valid()) {
    offer.Reset();
    answered = GrantSharedMemory(core, connection, bytes, deadline);
  } else {
    answered = sock::SendAll(fd, bytes.data(), bytes.size());
  }
  if (!answered) {
    // The client left before its answer (it gave up waiting for a server that was stopped), or
    // its shared memory failed: object id 0 holds the connection, so only closing it lets go of
    // what was made for it.
    connection.Close();
    return false;
  }
  connection.SetPeerInfo(
      DescribePeer(connection.Peer(), core.offer.serverName, connection.UsesRegion()));
  if (const std::shared_ptr<Connector> listener = core.offer.connector.lock()) {
    listener->ClientConnected(std::make_shared<Ipc::DataConnection>(
        connection.shared_from_this(), connection.Peer().uid, connection.Peer().pid));
  }
  return true;
}

class SocketRegistration final : public Registration {
 public:
  // `ownsPath`: the socket file is ours to remove when we stop (not one a service manager made).
  SocketRegistration(std::shared_ptr<ServerCore> core, UniqueFd listening, UniqueFd stop,
                     bool ownsPath)
      : core_(std::move(core)), listening_(std::move(listening)), stop_(std::move(stop)) {
    struct stat info {};
    if (ownsPath && ::lstat(core_->path.c_str(), &info) == 0) {
      device_ = info.st_dev;
      inode_ = info.st_ino;
      ownsPath_ = true;
    }
    acceptThread_ = sock::RuntimeThread::Start([this] { AcceptLoop(); });
  }
  ~SocketRegistration() override { Stop(); }

  void Stop() override {
    std::lock_guard<std::mutex> lock(stopMutex_);
    if (stopped_) return;
    stopped_ = true;
    const std::uint64_t one = 1;
    (void)::write(stop_.Get(), &one, sizeof one);
    acceptThread_.Join();
    listening_.Reset();
    // Handshakes already past their hello finish now; any later one is refused, and so is every
    // connection still waiting for its hello, at once: its reader stops waiting and refuses it
    // (the client reads the refusal after sending its hello).
    core_->gate.Stop();
    std::vector<std::shared_ptr<sock::SocketConnection>> waiting;
    {
      std::lock_guard<std::mutex> listed(core_->handshakingMutex);
      for (const auto& entry : core_->handshaking) {
        if (auto connection = entry.first.lock(); connection && !entry.second) {
          waiting.push_back(std::move(connection));
        }
      }
      core_->handshaking.clear();
    }
    for (const auto& connection : waiting) connection->StopReading();
    // Only our own socket file goes: a later server may have replaced it.
    struct stat info {};
    if (ownsPath_ && ::lstat(core_->path.c_str(), &info) == 0 && info.st_dev == device_ &&
        info.st_ino == inode_) {
      ::unlink(core_->path.c_str());
    }
    // The count of left-out handshake reports is written now: the connections that share the
    // core may outlive the process's last look at it (a program that returns from main once
    // it has unregistered).
    core_->reports.Flush();
  }

 private:
  void AcceptLoop() {
    for (;;) {
      pollfd entries[2] = {{listening_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
      if (::poll(entries, 2, -1) < 0) continue;  // EINTR
      if (entries[1].revents != 0) return;
      if ((entries[0].revents & POLLIN) == 0) continue;
      const int fd = ::accept4(listening_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          BRENN_SOCKET_REPORT(kAcceptName, sock::kThreadFailure,
                              "brenn: service '%s' cannot accept a client: %s",
                              core_->offer.serverName.c_str(), std::strerror(errno));
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        continue;
      }
      try {
        Admit(UniqueFd(fd));
      } catch (const std::exception& error) {
        BRENN_SOCKET_REPORT(kAcceptName, sock::kThreadFailure,
                            "brenn: service '%s' failed to take a client: %s",
                            core_->offer.serverName.c_str(), error.what());
      } catch (...) {
        BRENN_SOCKET_REPORT(kAcceptName, sock::kThreadFailure,
                            "brenn: service '%s' failed to take a client",
                            core_->offer.serverName.c_str());
      }
    }
  }

  // By the peer's credentials alone: its user id, or its primary or supplementary group ids.
  bool Admitted(int fd, const sock::PeerCredentials& peer) const {
    const Settings& settings = core_->settings;
    if (peer.uid < 0) return false;
    const auto listed = [](const std::vector<long>& ids, long id) {
      return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    if (settings.allowAnyUid || listed(settings.allowedUids, peer.uid)) return true;
    if (settings.allowedGids.empty()) return false;
    if (peer.gid >= 0 && listed(settings.allowedGids, peer.gid)) return true;
    for (const long gid : sock::GetPeerGroups(fd)) {
      if (listed(settings.allowedGids, gid)) return true;
    }
    return false;
  }

  void Admit(UniqueFd fd) {
    const sock::PeerCredentials peer = sock::GetPeerCredentials(fd.Get());
    const std::string& name = core_->offer.serverName;
    if (!Admitted(fd.Get(), peer)) {
      const kel::LimitScope limited(&core_->reports);
      BRENN_SOCKET_REPORT(kAdmitName, sock::kPeerRefused,
                          "brenn: service '%s' refused a peer: user id %ld (pid %ld) is not "
                          "admitted",
                          name.c_str(), peer.uid, peer.pid);
      Refuse(fd.Get(), "user id " + std::to_string(peer.uid) + " is not admitted");
      return;
    }
    if (const std::string full = TakeSlot(*core_, peer); !full.empty()) {
      const kel::LimitScope limited(&core_->reports);
      BRENN_SOCKET_REPORT(kAdmitName, sock::kTooManyConnections,
                          "brenn: refused a peer (user id %ld, pid %ld): %s", peer.uid, peer.pid,
                          full.c_str());
      Refuse(fd.Get(), full);
      return;
    }
    sock::SocketConnection::Options options;
    options.isServer = true;
    options.moduleNames = core_->offer.moduleNames;
    options.receiver = core_->offer.connector;
    options.limits =
        Connection::Limits{core_->settings.maxStubsPerConnection, core_->settings.callLog};
    options.fd = std::move(fd);
    options.maxFrameBytes = FrameLimit(core_->settings);
    options.peerMaxFrameBytes = sock::kMinFrameLimit;  // until the client's hello says more
    options.callTimeoutMs = core_->settings.callTimeoutMs;
    options.frameTimeoutMs = core_->settings.frameTimeoutMs;
    options.requestBudgetBytes = core_->settings.requestBudgetBytes;
    options.censusMaxBytes = core_->settings.censusMaxBytes;
    options.peer = peer;
    options.service = core_->offer.serverName;
    std::shared_ptr<ServerCore> core = core_;
    options.onEnd = [core, peer] { GiveSlot(*core, peer); };
    auto connection = std::make_shared<sock::SocketConnection>(std::move(options));
    {
      std::lock_guard<std::mutex> lock(core_->handshakingMutex);
      auto& handshaking = core_->handshaking;
      handshaking.erase(
          std::remove_if(handshaking.begin(), handshaking.end(),
                         [](const auto& entry) { return entry.second || entry.first.expired(); }),
          handshaking.end());
      handshaking.emplace_back(connection, false);
    }
    try {
      connection->StartServing(
          [core](sock::SocketConnection& served) { return ServerHandshake(*core, served); });
    } catch (...) {
      connection->EndTransport();
      throw;
    }
  }

  const std::shared_ptr<ServerCore> core_;
  UniqueFd listening_;
  const UniqueFd stop_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool ownsPath_ = false;
  std::mutex stopMutex_;
  bool stopped_ = false;
  sock::RuntimeThread acceptThread_;
};

// An existing socket file either answers (a live server: refuse) or is left by a dead one.
void ClearStaleSocket(const std::string& serverName, const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return;
  if (!S_ISSOCK(info.st_mode)) {
    throw std::runtime_error("brenn: cannot register service '" + serverName + "': " + path +
                             " exists and is not a socket");
  }
  UniqueFd probe = NewSocket(SOCK_NONBLOCK, "brenn: cannot register service '" + serverName + "'");
  const int error = ConnectTo(probe.Get(), path);
  if (error == 0 || error == EAGAIN || error == EINPROGRESS) {
    throw std::runtime_error("brenn: service '" + serverName +
                             "' is already registered: its socket " + path + " answers");
  }
  if (error != ECONNREFUSED) {
    throw std::runtime_error(sock::ErrnoText(
        "brenn: cannot register service '" + serverName + "': probing " + path, error));
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw std::runtime_error(sock::ErrnoText(
        "brenn: cannot register service '" + serverName + "': removing the stale socket " + path,
        errno));
  }
}

// The listening socket a service manager passed to this process for the service, the way
// sd_listen_fds defines it: LISTEN_FDS descriptors from 3 on, for the process LISTEN_PID, named
// in LISTEN_FDNAMES (colon-separated). One passed socket serves whatever its name; of several,
// the one named after the service. The variables go once a socket is taken, so that neither a
// later registration nor a child process takes it again. An invalid descriptor when there is
// none.
UniqueFd PassedSocket(const std::string& serverName, std::string& path) {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (pid == nullptr || fds == nullptr) return {};
  char* end = nullptr;
  const long listenPid = std::strtol(pid, &end, 10);
  if (*end != '\0' || listenPid != static_cast<long>(::getpid())) return {};
  const long count = std::strtol(fds, &end, 10);
  if (*end != '\0' || count < 1 || count > 1024) return {};
  long index = count == 1 ? 0 : -1;
  if (const char* names = std::getenv("LISTEN_FDNAMES"); names != nullptr && count > 1) {
    std::string rest = names;
    for (long i = 0; i < count && index < 0; ++i) {
      const std::string::size_type colon = rest.find(':');
      if (rest.substr(0, colon) == serverName) index = i;
      if (colon == std::string::npos) break;
      rest.erase(0, colon + 1);
    }
  }
  if (index < 0) return {};
  const int fd = 3 + static_cast<int>(index);
  const std::string what = "brenn: cannot register service '" + serverName +
                           "' on the socket passed to it (descriptor " + std::to_string(fd) + ")";
  int domain = 0;
  int type = 0;
  int listening = 0;
  socklen_t length = sizeof(int);
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 ||
      ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
      ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0) {
    throw std::runtime_error(sock::ErrnoText(what, errno));
  }
  if (domain != AF_UNIX || type != SOCK_STREAM || listening == 0) {
    throw std::runtime_error(what + ": it is not a listening Unix stream socket");
  }
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  sockaddr_un address{};
  socklen_t addressLength = sizeof address;
  path = "descriptor " + std::to_string(fd);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) == 0 &&
      address.sun_path[0] != '\0') {
    path = address.sun_path;
  }
  return UniqueFd(fd);
}

}  // namespace

std::shared_ptr<Registration> RegisterSocket(ServerOffer offer, const Settings& settings) {
  const std::string& name = offer.serverName;
  const std::string what = "brenn: cannot register service '" + name + "'";
  // The watchdog's two descriptors are the process's from here on, not the first connection's;
  // so is the shared-memory hang-up watch's, where shared memory may be granted (one that cannot
  // start leaves each connection on the socket, with its own report).
  engine::Watchdog::Instance();
  if (settings.shm) {
    std::string ignored;
    shm::HangupWatch::Instance().Start(ignored);
  }
  const auto make = [&](UniqueFd listening, const std::string& path, bool ownsPath) {
    UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
    if (!stop.Valid()) throw std::runtime_error(sock::ErrnoText(what + ": eventfd", errno));
    auto core = std::make_shared<ServerCore>();
    core->offer = std::move(offer);
    core->settings = settings;
    core->path = path;
    return std::make_shared<SocketRegistration>(std::move(core), std::move(listening),
                                                std::move(stop), ownsPath);
  };
  std::string passedPath;
  if (UniqueFd passed = PassedSocket(name, passedPath); passed.Valid()) {
    // The service manager made the socket and its directory, and removes them.
    return make(std::move(passed), passedPath, false);
  }

  const bool shared = settings.SharesService();
  sock::PrepareRuntimeDir(settings.runtimeDir, shared);
  const std::string path = sock::SocketPath(settings.runtimeDir, name);
  ClearStaleSocket(name, path);

  UniqueFd listening = NewSocket(0, what);
  const sockaddr_un address = AddressOf(path);
  if (::bind(listening.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EADDRINUSE) {
      throw std::runtime_error("brenn: service '" + name + "' is already registered at " + path);
    }
    throw std::runtime_error(sock::ErrnoText(what + ": binding " + path, errno));
  }
  // Shared: any local user may connect, and admission rests on the peer's credentials.
  if (::chmod(path.c_str(), shared ? 0666 : 0600) != 0 ||
      ::listen(listening.Get(), SOMAXCONN) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    throw std::runtime_error(sock::ErrnoText(what + ": preparing " + path, error));
  }
  try {
    return make(std::move(listening), path, true);
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
}

namespace {

// Why a client's connect to `path` failed, in words: "is not running" only when nothing listens
// there.
std::string ConnectFailure(const std::string& serverName, const std::string& path, int error) {
  const std::string service = "brenn: service '" + serverName + "'";
  if (error == ENOENT || error == ECONNREFUSED) {
    return sock::ErrnoText(service + " is not running: nothing listens at " + path, error);
  }
  if (error == EACCES || error == EPERM) {
    // Who may not reach what: the socket, or the first directory above it this user cannot
    // enter.
    std::string blocked = path;
    struct stat info {};
    for (std::string at = path; !at.empty();) {
      const bool found = ::stat(at.c_str(), &info) == 0;
      if (found && ::access(at.c_str(), at == path ? W_OK : X_OK) != 0) blocked = at;
      const std::string::size_type slash = at.rfind('/');
      if (slash == std::string::npos || slash == 0) break;
      at.erase(slash);
    }
    std::string owner;
    if (::stat(blocked.c_str(), &info) == 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned int>(info.st_mode & 07777));
      owner = " (owned by user id " + std::to_string(info.st_uid) + ", mode " + mode + ")";
    }
    return service + ": permission denied connecting to " + path + ": user id " +
           std::to_string(::geteuid()) + " may not " +
           (blocked == path ? "open the socket" : "enter " + blocked) + owner +
           "; a shared service names its users in BRENN_ALLOWED_UIDS or BRENN_ALLOWED_GIDS";
  }
  return sock::ErrnoText(service + ": cannot connect to " + path, error);
}

// Connects to the service's socket and does the client's half of the handshake; the answer is
// an accepted server hello. Throws std::runtime_error naming the service and what failed. Both
// ConnectSocket and CensusSocket come through here: whatever a client checks of the server it
// talks to belongs here.
// `region`, where not null, offers shared memory and receives the server's region, if it sent one.
sock::ServerHello ClientHandshake(const std::string& serverName,
                                  const std::vector<std::string>& moduleNames,
                                  const std::string& checksum, const Settings& settings,
                                  UniqueFd& fd, UniqueFd* region = nullptr) {
  const std::string path = sock::SocketPath(settings.runtimeDir, serverName);
  const std::string where = "service '" + serverName + "' at " + path;
  // Nothing goes out before we know who listens: whoever can put a socket at this path, or is
  // the process behind it, would receive every secret this client sends.
  std::vector<long> trusted = settings.serverUids;
  trusted.push_back(static_cast<long>(::getuid()));
  trusted.push_back(static_cast<long>(::geteuid()));
  trusted.push_back(0);
  sock::CheckTrustedRuntimeDir(settings.runtimeDir, trusted);
  fd = NewSocket(0, "brenn: cannot reach service '" + serverName + "'");
  if (const int error = ConnectTo(fd.Get(), path); error != 0) {
    throw std::runtime_error(ConnectFailure(serverName, path, error));
  }
  const sock::PeerCredentials server = sock::GetPeerCredentials(fd.Get());
  if (std::find(trusted.begin(), trusted.end(), server.uid) == trusted.end() || server.uid < 0) {
    throw std::runtime_error("brenn: refusing " + where + ": the server runs as user id " +
                             std::to_string(server.uid) + " (pid " + std::to_string(server.pid) +
                             "), which this client does not trust (its own user, root and "
                             "BRENN_SERVER_UIDS)");
  }

  sock::ClientHello hello;
  hello.maxFrameBytes = FrameLimit(settings);
  hello.moduleNames = moduleNames;
  hello.checksum = checksum;
  std::vector<unsigned char> bytes;
  try {
    bytes = sock::EncodeClientHello(hello);
  } catch (const std::length_error& error) {
    throw std::runtime_error("brenn: cannot connect to " + where + ": " + error.what());
  }
  // A server that refuses us may answer and close before our hello is out: its refusal is then
  // still there to read, and says more than the broken pipe.
  const UniqueFd offer = region != nullptr ? shm::MakeOffer() : UniqueFd();
  const bool sent = offer.Valid()
                        ? shm::SendWithFd(fd.Get(), bytes.data(), bytes.size(), offer.Get())
                        : sock::SendAll(fd.Get(), bytes.data(), bytes.size());
  const int sendError = sent ? 0 : errno;
  const Clock::time_point deadline = Clock::now() + kClientHandshakeTimeout;
  unsigned char header[sock::kHelloHeaderBytes];
  std::string problem = offer.Valid()
                            ? shm::ReceiveWithFd(fd.Get(), header, sizeof header, deadline, *region)
                            : sock::ReadExact(fd.Get(), header, sizeof header, deadline);
  if (!problem.empty()) {
    if (sendError != 0) {
      throw std::runtime_error(
          sock::ErrnoText("brenn: lost " + where + " in the handshake", sendError));
    }
    throw std::runtime_error("brenn: no handshake from " + where + ": " + problem);
  }
  const sock::HelloHeader parsed = sock::ParseHelloHeader(header, sock::kServerMagic);
  if (!parsed.error.empty()) {
    throw std::runtime_error("brenn: bad handshake from " + where + ": " + parsed.error);
  }
  std::vector<unsigned char> body(parsed.bodyBytes);
  problem = sock::ReadExact(fd.Get(), body.data(), body.size(), deadline);
  if (!problem.empty()) {
    throw std::runtime_error("brenn: handshake from " + where + " cut short: " + problem);
  }
  if (parsed.version != sock::kProtocolVersion) {
    throw std::runtime_error("brenn: " + where + " speaks protocol version " +
                             std::to_string(parsed.version) + ", this client " +
                             std::to_string(sock::kProtocolVersion));
  }
  sock::ServerHello answer;
  problem = sock::ParseServerHelloBody(body.data(), body.size(), answer);
  if (!problem.empty()) {
    throw std::runtime_error("brenn: bad handshake from " + where + ": " + problem);
  }
  if (!answer.accepted) {
    throw std::runtime_error("brenn: " + where + " refused the connection: " + answer.reason);
  }
  if (answer.moduleIds.size() != moduleNames.size()) {
    throw std::runtime_error("brenn: bad handshake from " + where +
                             ": module ids do not match the modules asked for");
  }
  if (!checksum.empty() && !answer.checksum.empty() && checksum != answer.checksum) {
    throw std::runtime_error("brenn: protocol checksum mismatch with " + where +
                             ": this client has '" + checksum + "', the service '" +
                             answer.checksum + "'");
  }

  return answer;
}

}  // namespace

// The server answered the offer with a region: map it and say whether this side uses it. A
// region refused (its seals, its size, a failed mapping) leaves the connection on the socket,
// reported once. Throws std::runtime_error when the answer cannot be written.
void UseSharedMemory(sock::SocketConnection& connection, UniqueFd fd, const Settings& settings,
                     const std::string& serverName) {
  shm::Region region;
  std::string refused = shm::MapOffered(std::move(fd), region);
  // The rings are read from before the answer goes: the server writes to them once it has it.
  if (refused.empty()) {
    refused = connection.UseRegion(std::move(region), shm::WaitPolicy{settings.shmSpinUs});
  }
  if (!refused.empty()) {
    BRENN_SOCKET_REPORT("vornak::duvamo::brenn::detail::ConnectSocket", sock::kNoSharedMemory,
                        "brenn: no shared memory with service '%s', the connection keeps to the "
                        "socket: %s",
                        serverName.c_str(), refused.c_str());
  }
  unsigned char answer[shm::kAnswerBytes];
  shm::EncodeAnswer(refused.empty(), answer);
  if (!sock::SendAll(connection.Fd(), answer, sizeof answer)) {
    throw std::runtime_error(
        sock::ErrnoText("brenn: lost service '" + serverName + "' in the handshake", errno));
  }
}

std::shared_ptr<ConnectionHandler> ConnectSocket(const std::string& serverName,
                                                 std::vector<std::string> moduleNames,
                                                 std::weak_ptr<IReceiver> receiver,
                                                 const std::string& checksum,
                                                 const Settings& settings) {
  UniqueFd fd;
  UniqueFd region;
  const sock::ServerHello answer = ClientHandshake(serverName, moduleNames, checksum, settings, fd,
                                                   settings.shm ? &region : nullptr);

  // The connection's table gives module id i + 1 to name i: put each name at the id the server
  // chose, and fill the gaps with names no caller can ask for.
  const std::uint8_t highest =
      answer.moduleIds.empty()
          ? 0
          : *std::max_element(answer.moduleIds.begin(), answer.moduleIds.end());
  std::vector<std::string> byId(highest);
  for (std::size_t i = 0; i < byId.size(); ++i) byId[i] = std::string(1, '\0') + std::to_string(i);
  for (std::size_t i = moduleNames.size(); i-- > 0;) byId[answer.moduleIds[i] - 1] = moduleNames[i];

  sock::SocketConnection::Options options;
  options.isServer = false;
  options.moduleNames = std::move(byId);
  options.receiver = std::move(receiver);
  options.limits = Connection::Limits{settings.maxStubsPerConnection, settings.callLog};
  options.peer = sock::GetPeerCredentials(fd.Get());
  options.service = serverName;
  options.fd = std::move(fd);
  options.maxFrameBytes = FrameLimit(settings);
  options.peerMaxFrameBytes = answer.maxFrameBytes;
  options.callTimeoutMs = settings.callTimeoutMs;
  options.frameTimeoutMs = settings.frameTimeoutMs;
  options.requestBudgetBytes = settings.requestBudgetBytes;
  const sock::PeerCredentials peer = options.peer;
  auto connection = std::make_shared<sock::SocketConnection>(std::move(options));
  if (region.Valid()) UseSharedMemory(*connection, std::move(region), settings, serverName);
  connection->SetPeerInfo(DescribePeer(peer, serverName, connection->UsesRegion()));
  return connection;
}

std::string CensusSocket(const std::string& serverName, const Settings& settings) {
  const std::string where = "service '" + serverName + "'";
  UniqueFd fd;
  // No module: the connection can carry nothing but the census.
  (void)ClientHandshake(serverName, {}, {}, settings, fd);
  constexpr std::uint32_t kAsk = 1;
  unsigned char header[sock::kFrameHeaderBytes];
  sock::EncodeFrameHeader(sock::FrameKind::kCensus, kAsk, 0, header);
  if (!sock::SendAll(fd.Get(), header, sizeof header)) {
    throw std::runtime_error(
        sock::ErrnoText("brenn: lost " + where + " sending the census request", errno));
  }
  const Clock::time_point deadline = Clock::now() + kClientHandshakeTimeout;
  for (;;) {
    std::string problem = sock::ReadExact(fd.Get(), header, sizeof header, deadline);
    if (!problem.empty()) {
      throw std::runtime_error("brenn: no answer to the census request from " + where + ": " +
                               problem);
    }
    sock::FrameHeader frame;
    problem = sock::ParseFrameHeader(header, FrameLimit(settings), frame);
    if (!problem.empty()) {
      throw std::runtime_error("brenn: bad answer to the census request from " + where + ": " +
                               problem);
    }
    std::string payload(frame.PayloadBytes(), '\0');
    problem = sock::ReadExact(fd.Get(), payload.data(), payload.size(), deadline);
    if (!problem.empty()) {
      throw std::runtime_error("brenn: the answer to the census request from " + where +
                               " is cut short: " + problem);
    }
    if (frame.correlationId != kAsk || sock::IsRequest(frame.kind)) continue;
    if (frame.kind != sock::FrameKind::kReply) {
      throw std::runtime_error("brenn: " + where +
                               " gave no census: a client process shows none, and a server "
                               "answers one census request at a time per connection and " +
                               std::to_string(kCensusPerSecond) +
                               " a second per user (try again in a moment)");
    }
    return payload;
  }
}

}  // namespace vornak::duvamo::brenn::detail
