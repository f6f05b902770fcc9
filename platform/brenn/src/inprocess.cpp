// The in-process transport: client and server in one process, a connection being a pair of
// Connection objects that call each other's Serve on the calling thread.
//
// Lifetimes: the client end holds the server end strongly and the server end holds the client
// end weakly, so the pair lives as long as the client's holders (its proxies) do. Destroying or
// closing either end closes the other; closing the server end drops every stub it held for
// this client. A Send holds its peer for the whole call, so that a close from inside the call
// destroys nothing that is still running.
#include <brenn/connection.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "introspect_stats.h"
#include "transport.h"

namespace vornak::duvamo::brenn::detail {

namespace {

class InProcessConnection final : public Connection {
 public:
  using Connection::Connection;

  ~InProcessConnection() override {
    if (server_) {
      try {
        server_->Close();
      } catch (...) {
        // The server's connector failed to take note; the server end is closed all the same.
      }
    }
  }

  // Makes this (the client end) and `server` one connection; before either end is handed out.
  void Pair(const std::shared_ptr<InProcessConnection>& server) {
    server_ = server;
    server->client_ = std::static_pointer_cast<InProcessConnection>(shared_from_this());
  }

  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool loggable) override {
    if (!request || IsClosed()) {
      return nullptr;
    }
    const std::shared_ptr<InProcessConnection> peer = Peer();
    if (!peer || peer->IsClosed()) {
      return nullptr;
    }
    const int methodId = MethodIdOf(*request);
    const std::uint64_t requestBytes = request->Size();
    // Asked before the call: a release request may drop the stub that answers.
    const bool showPayload = CallLogEnabled() && loggable && peer->PayloadLoggable(*request);
    const auto start = StatsClock::now();
    std::shared_ptr<ByteStream> reply =
        CallLogEnabled() ? peer->Serve(request) : peer->Serve(std::move(request));
    const std::uint64_t took = NanosecondsSince(start);
    // One call, counted at both ends with the one measurement: made here, served by the peer.
    const std::uint64_t replyBytes = reply ? reply->Size() : 0;
    const CallCause cause = reply ? CallCause::kOk : CallCause::kRefused;
    RecordCall(false, methodId, requestBytes, replyBytes, cause, took);
    peer->RecordCall(true, methodId, requestBytes, replyBytes, cause, took);
    if (CallLogEnabled()) LogCall("out", *request, reply.get(), took / 1e3, showPayload);
    return reply;
  }

  void Describe(const std::string& service) {
    PeerInfo peer;
    peer.pid = static_cast<long>(::getpid());
    peer.uid = static_cast<long>(::getuid());
    peer.gid = static_cast<long>(::getgid());
    peer.executable = ExecutableOf(peer.pid);
    peer.connectedAtMs = NowMs();
    peer.service = service;
    peer.transport = "inprocess";
    SetPeerInfo(std::move(peer));
  }

 protected:
  void OnClose() override {
    if (const std::shared_ptr<InProcessConnection> peer = Peer()) {
      peer->Close();
    }
  }

 private:
  std::shared_ptr<InProcessConnection> Peer() const { return server_ ? server_ : client_.lock(); }

  // Both written once by Pair, before any other thread can see either end.
  std::shared_ptr<InProcessConnection> server_;  // on the client end
  std::weak_ptr<InProcessConnection> client_;    // on the server end
};

// A registered service as the connecting clients find it.
struct Service {
  ServerOffer offer;
  Settings settings;  // the registration's: they govern the server ends
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const Service>> byName;
};

Registry& TheRegistry() {
  static Registry* const registry = new Registry();  // never destroyed: used up to exit
  return *registry;
}

class InProcessRegistration final : public Registration {
 public:
  explicit InProcessRegistration(std::shared_ptr<const Service> service)
      : service_(std::move(service)) {}
  ~InProcessRegistration() override { Stop(); }

  void Stop() override {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto found = registry.byName.find(service_->offer.serverName);
    if (found != registry.byName.end() && found->second == service_) {
      registry.byName.erase(found);
    }
  }

 private:
  const std::shared_ptr<const Service> service_;
};

Connection::Limits LimitsOf(const Settings& settings) {
  return Connection::Limits{settings.maxStubsPerConnection, settings.callLog};
}

}  // namespace

std::shared_ptr<Registration> RegisterInProcess(ServerOffer offer, const Settings& settings) {
  const std::string name = offer.serverName;
  auto service = std::make_shared<const Service>(Service{std::move(offer), settings});
  // Made before the registry is locked: if the name is taken, its destructor takes the lock.
  auto registration = std::make_shared<InProcessRegistration>(service);
  bool taken = false;
  {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    taken = !registry.byName.emplace(name, std::move(service)).second;
  }
  if (taken) {
    throw std::runtime_error("brenn: the service '" + name +
                             "' is already registered in this process");
  }
  return registration;
}

std::shared_ptr<ConnectionHandler> ConnectInProcess(const std::string& serverName,
                                                    std::vector<std::string> moduleNames,
                                                    std::weak_ptr<IReceiver> receiver,
                                                    const Settings& settings) {
  std::shared_ptr<const Service> service;
  {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto found = registry.byName.find(serverName);
    if (found != registry.byName.end()) {
      service = found->second;
    }
  }
  if (!service) {
    throw std::runtime_error("brenn: the service '" + serverName +
                             "' is not registered in this process (transport inprocess)");
  }
  const ServerOffer& offer = service->offer;
  for (const std::string& module : moduleNames) {
    bool offered = false;
    for (const std::string& served : offer.moduleNames) {
      offered = offered || served == module;
    }
    if (!offered) {
      throw std::runtime_error("brenn: the service '" + serverName +
                               "' does not serve the module '" + module + "'");
    }
  }
  auto server = std::make_shared<InProcessConnection>(true, moduleNames, offer.connector,
                                                      LimitsOf(service->settings));
  auto client = std::make_shared<InProcessConnection>(false, std::move(moduleNames),
                                                      std::move(receiver), LimitsOf(settings));
  client->Pair(server);
  server->Describe(serverName);
  client->Describe(serverName);
  // Should either step throw, `client` goes and closes the server end with it.
  server->InstallRootStub(offer.object, offer.interfaceName, offer.factory);
  if (const std::shared_ptr<Connector> connector = offer.connector.lock()) {
    connector->ClientConnected(std::make_shared<Ipc::DataConnection>(
        server, static_cast<long>(::getuid()), static_cast<long>(::getpid())));
  }
  return client;
}

}  // namespace vornak::duvamo::brenn::detail
