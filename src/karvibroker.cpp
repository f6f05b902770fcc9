/*
 * Creates the proxies and stubs of each interface in the catalogue and recovers the implementation
 * behind a stub. One macro body, expanded once per interface, supplies the three operations, so
 * they behave alike for all of them. MakeInterfaceBrokers wraps a broker in the shared holder that
 * is then passed to each proxy and stub made.
 */
#include <karvi/brokers.h>

#include <memory>
#include <utility>

#include "karviproxy.h"
#include "karvistub.h"

namespace vornak::iface::karvi {

namespace brenn = vornak::duvamo::brenn;

InterfaceBroker::InterfaceBroker() = default;
InterfaceBroker::~InterfaceBroker() = default;

// The default broker has no state: proxies and stubs are made in one allocation with their
// counts (std::make_shared, which also links a stub's self-reference), and the instance behind
// a stub is found by its class.
#define KARVI_DEFINE_BROKER_OPERATIONS(Name)                                                      \
  std::shared_ptr<brenn::IProxy> InterfaceBroker::make##Name##Proxy(                              \
      int objectId, call::Handler handler, call::Brokers brokers) {                               \
    return std::make_shared<Name##Proxy>(objectId, std::move(handler), std::move(brokers));       \
  }                                                                                               \
  std::shared_ptr<brenn::IStub> InterfaceBroker::make##Name##Stub(                                \
      void* object, int objectId, call::Handler handler, call::Brokers brokers,                   \
      std::shared_ptr<I##Name> implementation) {                                                  \
    return std::make_shared<Name##Stub>(object, objectId, std::move(handler), std::move(brokers), \
                                        std::move(implementation));                               \
  }                                                                                               \
  std::shared_ptr<I##Name> InterfaceBroker::get##Name##Instance(                                  \
      std::shared_ptr<brenn::IStub> stub) {                                                       \
    const auto typed = std::dynamic_pointer_cast<Name##Stub>(std::move(stub));                    \
    return typed ? typed->GetInstance() : nullptr;                                                \
  }

// An entry Resource yields makeResourceProxy, makeResourceStub and getResourceInstance, and relies
// on ResourceProxy, ResourceStub and IResource existing under those names. The get operation
// returns null for a null stub or one of another class, because the dynamic cast then comes back
// empty.
KARVI_FOR_EACH_INTERFACE(KARVI_DEFINE_BROKER_OPERATIONS)

#undef KARVI_DEFINE_BROKER_OPERATIONS

std::shared_ptr<InterfaceBrokers> MakeInterfaceBrokers() {
  // Every call builds a new holder with its own broker, so two calls share nothing. The holder
  // takes over ownership of the broker.
  auto brokers = std::make_shared<InterfaceBrokers>();
  brokers->broker = std::make_unique<InterfaceBroker>();
  return brokers;
}

}  // namespace vornak::iface::karvi
