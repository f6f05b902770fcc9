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
// registration must not overlap itself or the arrival of clients.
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

// Created when the library is loaded, released when it is unloaded.
const std::shared_ptr<IPersistConnector> connector = std::make_shared<IPersistConnector>();

}  // namespace

IPersistConnector::~IPersistConnector() = default;

std::shared_ptr<IPersist> IPersistConnector::Connect(std::string address, call::Brokers brokers) {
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
  serverImplementation_ = std::move(implementation);
  SetProtocolChecksum(kProtocolChecksum);
  // The runtime keeps the factory for as long as the registration lasts and calls it for every
  // client that connects; it serves whatever implementation is stored then. The registration
  // belongs to this connector, so the factory never outlives it.
  brenn::StubFactory factory = [this, brokers](void* object, int objectId, call::Handler handler) {
    return brokers->broker->makePersistStub(object, objectId, std::move(handler), brokers,
                                            serverImplementation_);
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
