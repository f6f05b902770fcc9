// The factory of proxies and stubs, and the bundle that carries it to every connection.
//
// Every proxy and stub of the library is made by the InterfaceBroker of the bundle its
// connection was opened or registered with, and every implementation object behind a stub is
// fetched through it. An application that wants its own proxies or stubs (to wrap or count them)
// derives from InterfaceBroker, puts it in an InterfaceBrokers and passes that to
// IPersist::ConnectUsingBrokers or IPersist::RegisterServerUsingBrokers. Its broker then sees every
// object on those connections, in both directions, references inside records and lists included.
//
// The runtime calls the broker from whatever thread decodes or encodes a reference, so a broker
// must be safe for concurrent calls; the default one has no state.
#ifndef KARVI_BROKERS_H
#define KARVI_BROKERS_H

#include <brenn/objects.h>
#include <karvi/export.h>
#include <karvi/fwd.h>

#include <memory>

namespace vornak::iface::karvi {

// For each interface X (with interface IX), in this slot order after the destructor:
//
//   makeXProxy(objectId, handler, brokers): a new proxy of X for the remote object `objectId`
//     on the connection `handler`, returned as its IProxy base;
//   makeXStub(object, objectId, handler, brokers, implementation): a new stub serving
//     `implementation` (whose address is `object`) under `objectId`, returned as its IStub base;
//   getXInstance(stub): the implementation a stub of X serves; empty for an empty stub or a stub
//     of another interface.
#define KARVI_DECLARE_BROKER_OPERATIONS(Name)                                              \
  virtual std::shared_ptr<vornak::duvamo::brenn::IProxy> make##Name##Proxy(                \
      int objectId, std::shared_ptr<vornak::duvamo::brenn::ConnectionHandler> handler,     \
      std::shared_ptr<InterfaceBrokers> brokers);                                          \
  virtual std::shared_ptr<vornak::duvamo::brenn::IStub> make##Name##Stub(                  \
      void* object, int objectId,                                                          \
      std::shared_ptr<vornak::duvamo::brenn::ConnectionHandler> handler,                   \
      std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<I##Name> implementation); \
  virtual std::shared_ptr<I##Name> get##Name##Instance(                                    \
      std::shared_ptr<vornak::duvamo::brenn::IStub> stub)

class KARVI_EXPORT InterfaceBroker {
 public:
  InterfaceBroker();
  virtual ~InterfaceBroker();

  KARVI_DECLARE_BROKER_OPERATIONS(Persist);
  KARVI_DECLARE_BROKER_OPERATIONS(ServerSession);
  KARVI_DECLARE_BROKER_OPERATIONS(Resource);
  KARVI_DECLARE_BROKER_OPERATIONS(NotifyResource);
  KARVI_DECLARE_BROKER_OPERATIONS(NotifyAttribute);
  KARVI_DECLARE_BROKER_OPERATIONS(ServerOperationMonitor);
};

#undef KARVI_DECLARE_BROKER_OPERATIONS

// Owns its broker. Always held by std::shared_ptr: every proxy, stub and factory of the
// connections made with the bundle shares it, so the broker lives as long as any of them.
struct KARVI_EXPORT InterfaceBrokers {
  std::unique_ptr<InterfaceBroker> broker;
};

// A new bundle holding a new default broker.
KARVI_EXPORT std::shared_ptr<InterfaceBrokers> MakeInterfaceBrokers();

}  // namespace vornak::iface::karvi

#endif  // KARVI_BROKERS_H
