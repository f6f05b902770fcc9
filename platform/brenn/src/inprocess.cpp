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

#include "census_stats.h"
#include "outcome.h"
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
    if (!request) {
      SetLastCallOutcome(CallCause::kRefused, "brenn: Send without a request");
      return nullptr;
    }
    const std::shared_ptr<InProcessConnection> peer = IsClosed() ? nullptr : Peer();
    if (!peer || peer->IsClosed()) {
      SetLastCallOutcome(CallCause::kPeerClosed,
                         DescribeCall("the peer closed the connection", *request));
      return nullptr;
    }
    const int methodId = MethodIdOf(*request);
    const std::uint64_t requestBytes = request->Size();
    const bool log = CallLogEnabled();
    const auto logStart =
        log ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    const std::uint64_t start = TimerNow();
    Served served =
        log ? peer->ServeCall(request, loggable) : peer->ServeCall(std::move(request), loggable);
    const std::uint64_t took = TimerSince(start);
    if (served.reply) {
      detail::RecordCallOk();
    } else {
      RecordFailure(served, *peer);
    }
    // One call, counted at both ends with the one measurement: made here, served by the peer.
    const std::uint64_t replyBytes = served.reply ? served.reply->Size() : 0;
    RecordCall(false, methodId, requestBytes, replyBytes,
               served.reply ? CallCause::kOk : LastCallOutcome().cause, took);
    peer->RecordCall(true, methodId, requestBytes, replyBytes, served.cause, took);
    if (log) {
      const std::chrono::duration<double, std::micro> logged =
          std::chrono::steady_clock::now() - logStart;
      LogCall("out", *request, served.reply.get(), logged.count());
    }
    return std::move(served.reply);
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
  // Why `served` has no reply.
  void RecordFailure(const Served& served, const InProcessConnection& peer) {
    const CallFailure failure =
        served.cause == CallCause::kRemoteException
            ? FailureOf(served.cause, served.exceptionType, served.exceptionText)
            : FailureOf(peer.IsClosed() ? CallCause::kPeerClosed : CallCause::kRefused);
    SetLastCallOutcome(failure.cause, DescribeCall(failure.what, served.objectId, served.methodId));
  }

  std::shared_ptr<InProcessConnection> Peer() const { return server_ ? server_ : client_.lock(); }

  // Both written once by Pair, before any other thread can see either end.
  std::shared_ptr<InProcessConnection> server_;  // on the client end
  std::weak_ptr<InProcessConnection> client_;    // on the server end
};

// A registered service as the connecting clients find it.
struct Service {
  ServerOffer offer;
  Settings settings;              // the registration's: they govern the server ends
  mutable RegistrationGate gate;  // stopped with the registration: later connects are refused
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
    {
      Registry& registry = TheRegistry();
      std::lock_guard<std::mutex> lock(registry.mutex);
      const auto found = registry.byName.find(service_->offer.serverName);
      if (found != registry.byName.end() && found->second == service_) {
        registry.byName.erase(found);
      }
    }
    // A connect that found the service before it left the registry finishes first.
    service_->gate.Stop();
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
  auto service = std::make_shared<Service>();
  service->offer = std::move(offer);
  service->settings = settings;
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
  // Held until the connector has been told: the registration cannot stop under the connect.
  std::unique_ptr<GatePass> pass;
  if (service) {
    pass = std::make_unique<GatePass>(service->gate);
  }
  if (!service || !*pass) {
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
  server->Identify({serverName, static_cast<long>(::getpid())});
  client->Identify({serverName, static_cast<long>(::getpid())});
  client->Pair(server);
  server->Describe(serverName);
  client->Describe(serverName);
  // Should either step throw, `client` goes and closes the server end with it.
  if (!server->InstallRootStub(offer.object, offer.interfaceName, offer.factory)) {
    throw std::runtime_error("brenn: the service '" + serverName +
                             "' made no object for the connection (transport inprocess)");
  }
  if (const std::shared_ptr<Connector> connector = offer.connector.lock()) {
    connector->ClientConnected(std::make_shared<Ipc::DataConnection>(
        server, static_cast<long>(::getuid()), static_cast<long>(::getpid())));
  }
  return client;
}

}  // namespace vornak::duvamo::brenn::detail
