#include <karvi/interfacemarshallers.h>

#include <memory>
#include <utility>

#include "karvicall.h"
#include "karvidiag.h"
#include "karviproxy.h"

namespace vornak::iface::karvi {

namespace {

namespace brenn = vornak::duvamo::brenn;

// A reference is 4 raw bytes: the object's id on this connection, or -1 for an empty pointer.
// On the interface's home side the object travels through its stub; elsewhere it must be a
// proxy of this very connection and travels as its object id.
template <class Interface>
struct Reference {
  using Info = InterfaceInfo<Interface>;
  using Pointer = std::shared_ptr<Interface>;

  static bool AtHome(brenn::ConnectionHandler& handler) {
    return handler.IsServer() == Info::homeIsServer;
  }

  static int IdOf(const Pointer& value, const call::Handler& handler,
                  const call::Brokers& brokers) {
    if (!value) {
      return brenn::kNoObjectId;
    }
    if (AtHome(*handler)) {
      // The runtime calls the factory, if at all, inside GetOrCreateStub, while `value` and
      // `brokers` are alive here: capturing them by reference keeps the factory allocation-free.
      brenn::StubFactory factory = [&value, &brokers](void* object, int objectId,
                                                      call::Handler stubHandler) {
        return ((*brokers->broker).*Info::makeStub)(object, objectId, std::move(stubHandler),
                                                    brokers, value);
      };
      const std::shared_ptr<brenn::IStub> stub =
          handler->GetOrCreateStub(static_cast<void*>(value.get()), Info::name, factory);
      if (!stub) {
        // An application broker that makes nothing: the reference cannot be written.
        KARVI_FATAL("karvimarshaller", Info::encodeFunction,
                    "Cannot encode %s: the broker made no stub", Info::name);
        return brenn::kNoObjectId;
      }
      return stub->GetObjectId();
    }
    auto* const proxy = dynamic_cast<brenn::IProxy*>(value.get());
    // A proxy of ours knows its connection; an application broker's own proxy is taken at its
    // word.
    auto* const ours = dynamic_cast<ProxyBase<Interface>*>(value.get());
    if (proxy == nullptr || (ours != nullptr && ours->GetConnectionHandler() != handler)) {
      KARVI_FATAL("karvimarshaller", Info::encodeFunction, "%s", Info::encodeFailure);
      return brenn::kNoObjectId;
    }
    return proxy->GetObjectId();
  }

  static void Encode(const call::Stream& stream, const Pointer& value, const call::Handler& handler,
                     const call::Brokers& brokers) {
    brenn::IntMarshaller::EncodeTo(*stream, IdOf(value, handler, brokers));
  }

  static Pointer Decode(const call::Stream& stream, const call::Handler& handler,
                        const call::Brokers& brokers) {
    const int objectId = brenn::IntMarshaller::DecodeFrom(*stream);
    if (objectId == brenn::kNoObjectId) {
      return nullptr;
    }
    Pointer result;
    if (AtHome(*handler)) {
      result = ((*brokers->broker).*Info::getInstance)(handler->GetStub(objectId));
    } else {
      // Called, if at all, inside GetOrCreateProxy: see the stub factory above.
      brenn::ProxyFactory factory = [&brokers](int id, call::Handler proxyHandler) {
        return ((*brokers->broker).*Info::makeProxy)(id, std::move(proxyHandler), brokers);
      };
      result = std::dynamic_pointer_cast<Interface>(handler->GetOrCreateProxy(objectId, factory));
    }
    if (!result) {
      KARVI_FATAL("karvimarshaller", Info::decodeFunction, "%s", Info::decodeFailure);
    }
    return result;
  }
};

}  // namespace

#define KARVI_DEFINE_INTERFACE_MARSHALLER(Name)                                    \
  int Name##Marshaller::SizeOf(std::shared_ptr<I##Name>) {                         \
    return 4;                                                                      \
  }                                                                                \
  void Name##Marshaller::Encode(std::shared_ptr<brenn::ByteStream> stream,         \
                                std::shared_ptr<I##Name> value,                    \
                                std::shared_ptr<brenn::ConnectionHandler> handler, \
                                std::shared_ptr<InterfaceBrokers> brokers) {       \
    Reference<I##Name>::Encode(stream, value, handler, brokers);                   \
  }                                                                                \
  std::shared_ptr<I##Name> Name##Marshaller::Decode(                               \
      std::shared_ptr<brenn::ByteStream> stream,                                   \
      std::shared_ptr<brenn::ConnectionHandler> handler,                           \
      std::shared_ptr<InterfaceBrokers> brokers) {                                 \
    return Reference<I##Name>::Decode(stream, handler, brokers);                   \
  }

KARVI_FOR_EACH_INTERFACE(KARVI_DEFINE_INTERFACE_MARSHALLER)

#undef KARVI_DEFINE_INTERFACE_MARSHALLER

}  // namespace vornak::iface::karvi
