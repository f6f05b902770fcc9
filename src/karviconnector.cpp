#include <karvi/brokers.h>
#include <karvi/interfacemarshallers.h>
#include <karvi/interfaces.h>

#include <memory>
#include <string>
#include <utility>

#include "karvicall.h"
#include "karvidiag.h"

namespace vornak::iface::karvi {

namespace brenn = vornak::duvamo::brenn;

const std::string kInterfaceVersion = "0.1.0";

namespace {

constexpr const char* kSource = "karviconnector";
constexpr const char* kServiceName = "KARVI";
constexpr const char* kModuleName = "karvi";
// Exchanged by the runtime's handshake: both ends must speak this protocol on top of it.
constexpr const char* kProtocolChecksum = "8C1F4E2A97D05B36E4A1C9F07D2B3E58";

}  // namespace

// The one object through which the library connects and registers. It adds the registered
// server implementation to the runtime's Connector and nothing else; it takes no lock, so
// registering and unregistering must not overlap each other. Clients may arrive at any time: the
// runtime stops calling the registration's factory before UnregisterServerImpl returns.
class IPersistConnector : public brenn::Connector {
 public:
  ~IPersistConnector() override;

  std::shared_ptr<IPersist> Connect(std::string address, call::Brokers brokers);
  std::shared_ptr<IPersist> Connect(call::Brokers brokers) {
    return Connect(std::string(), std::move(brokers));
  }
  void Register(std::shared_ptr<IPersist> implementation, bool flag, call::Brokers brokers);
  void Unregister();

 private:
  std::shared_ptr<IPersist> serverImplementation_;
};

namespace {

constexpr const char* kRegisterName = "vornak::iface::karvi::IPersistConnector::Register";

// What makes a broker bundle unusable, or null for a usable one.
const char* BundleProblem(const call::Brokers& brokers) {
  if (!brokers) {
    return "an empty broker bundle";
  }
  if (!brokers->broker) {
    return "a broker bundle without a broker";
  }
  return nullptr;
}

// Created when the library is loaded, released when it is unloaded.
const std::shared_ptr<IPersistConnector> connector = std::make_shared<IPersistConnector>();

}  // namespace

IPersistConnector::~IPersistConnector() = default;

std::shared_ptr<IPersist> IPersistConnector::Connect(std::string address, call::Brokers brokers) {
  if (const char* problem = BundleProblem(brokers)) {
    KARVI_FATAL(kSource, "vornak::iface::karvi::IPersistConnector::Connect",
                "Cannot connect with %s", problem);
    return nullptr;
  }
  call::Handler handler = ConnectImpl(kServiceName, std::move(address), {kModuleName});
  // The connect request: object id 0, module byte 0, method id 0, no arguments.
  call::Stream request = handler->Allocate(9);
  brenn::IntMarshaller::Encode(request, 0, handler);
  brenn::ByteMarshaller::Encode(request, 0, handler);
  brenn::IntMarshaller::Encode(request, ToInt(MethodId::Connect), handler);
  call::Stream reply = handler->Send(std::move(request), true);
  if (!reply) {
    brenn::ReportCallFailure("vornak::iface::karvi::IPersistConnector::Connect");
    KARVI_FATAL(kSource, "vornak::iface::karvi::IPersistConnector::Connect", "%s",
                "The connection was lost unexpectedly during the connect request");
    return nullptr;
  }
  std::shared_ptr<IPersist> persist = PersistMarshaller::Decode(reply, handler, brokers);
  const std::string serverVersion = brenn::StringMarshaller::Decode(reply, handler);
  handler->Free(std::move(reply));
  if (serverVersion != kInterfaceVersion) {
    const std::string text = "Server version differs from client version (" + serverVersion +
                             " != " + kInterfaceVersion + ")";
    KARVI_FATAL(kSource, "vornak::iface::karvi::IPersistConnector::Connect", "%s", text.c_str());
  }
  return persist;
}

void IPersistConnector::Register(std::shared_ptr<IPersist> implementation, bool flag,
                                 call::Brokers brokers) {
  // Misuse changes nothing: a registration in place goes on serving what it served.
  if (!implementation) {
    KARVI_FATAL(kSource, kRegisterName, "%s", "Cannot register an empty server implementation");
    return;
  }
  if (const char* problem = BundleProblem(brokers)) {
    KARVI_FATAL(kSource, kRegisterName, "Cannot register the server with %s", problem);
    return;
  }
  serverImplementation_ = std::move(implementation);
  SetProtocolChecksum(kProtocolChecksum);
  // The runtime calls the factory for every client that connects, on its own threads, until
  // UnregisterServerImpl (or a later registration) has returned. It holds what it serves weakly
  // and not this connector: the stored implementation is the owner, and a factory that runs
  // while the library is unloaded (the connector going) finds nothing rather than a destroyed
  // object; the runtime then refuses the client.
  std::weak_ptr<IPersist> served = serverImplementation_;
  brenn::StubFactory factory = [served, brokers](void* object, int objectId,
                                                 call::Handler handler) {
    std::shared_ptr<IPersist> alive = served.lock();
    if (!alive) {
      return std::shared_ptr<brenn::IStub>();
    }
    std::shared_ptr<brenn::IStub> stub = brokers->broker->makePersistStub(
        object, objectId, std::move(handler), brokers, std::move(alive));
    if (!stub) {
      KARVI_FATAL(kSource, kRegisterName, "%s",
                  "The broker made no stub for the server; the client is refused");
    }
    return stub;
  };
  RegisterServerImpl(kServiceName, flag, "Persist", serverImplementation_.get(), std::move(factory),
                     {kModuleName});
}

void IPersistConnector::Unregister() {
  UnregisterServerImpl();
  serverImplementation_.reset();
}

std::shared_ptr<IPersist> IPersist::Connect() {
  KARVI_ENTRY_TRACE(kSource, "vornak::iface::karvi::IPersist::Connect");
  return connector->Connect(MakeInterfaceBrokers());
}

std::shared_ptr<IPersist> IPersist::ConnectUsingBrokers(std::shared_ptr<InterfaceBrokers> brokers) {
  KARVI_ENTRY_TRACE(kSource, "vornak::iface::karvi::IPersist::ConnectUsingBrokers");
  return connector->Connect(std::move(brokers));
}

void IPersist::RegisterServer(std::shared_ptr<IPersist> implementation) {
  connector->Register(std::move(implementation), false, MakeInterfaceBrokers());
}

void IPersist::RegisterServerUsingBrokers(std::shared_ptr<IPersist> implementation,
                                          std::shared_ptr<InterfaceBrokers> brokers) {
  connector->Register(std::move(implementation), false, std::move(brokers));
}

void IPersist::UnregisterServer() {
  KARVI_ENTRY_TRACE(kSource, "vornak::iface::karvi::IPersist::UnregisterServer");
  connector->Unregister();
}

}  // namespace vornak::iface::karvi
