#include "karvistub.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iterator>
#include <tuple>
#include <type_traits>
#include <utility>

#include "karvidiag.h"

namespace vornak::iface::karvi {

namespace brenn = vornak::duvamo::brenn;

namespace {

// The serving half of one catalogue row: decode the in-parameters in declaration order, free
// the request, call the implementation with locals for the out-parameters, then answer with the
// result and the out-parameters in one reply allocated at its final size.
template <class Row, class Member = std::remove_const_t<decltype(Row::member)>>
struct Server;

template <class Row, class R, class C, class... A>
struct Server<Row, R (C::*)(A...)> {
  using Values = std::tuple<typename call::Param<A>::Value...>;
  using Params = std::tuple<A...>;

  static call::Stream Serve(C& implementation, call::Stream request, call::Handler handler,
                            const call::Brokers& brokers) {
    // A request that may carry a secret item counts as secret until its arguments are decoded
    // (a decoder that throws half way leaves it so); then the proxy's rule decides.
    constexpr bool kMaySecret = call::kInCanCarrySecret<A...>;
    if constexpr (kMaySecret) {
      brenn::MarkServedCallSecret(true);
    }
    // A braced list evaluates left to right: the arguments are decoded in declaration order.
    // Out-parameters start value-initialised (a list out-parameter empty).
    Values values{DecodeIn<A>(request, handler, brokers)...};
    if constexpr (kMaySecret) {
      brenn::MarkServedCallSecret(AnyInSecret(values, std::index_sequence_for<A...>()));
    }
    handler->Free(std::move(request));
    const auto invoke = [&implementation](auto&... value) -> R {
      return (implementation.*Row::member)(value...);
    };
    if constexpr (std::is_void_v<R>) {
      std::apply(invoke, values);
      return Answer(values, handler, brokers, std::index_sequence_for<A...>());
    } else {
      const R result = std::apply(invoke, values);
      return Answer(values, handler, brokers, std::index_sequence_for<A...>(), &result);
    }
  }

  template <std::size_t... I>
  static bool AnyInSecret(const Values& values, std::index_sequence<I...>) {
    return (false || ... ||
            call::InCarriesSecret<std::tuple_element_t<I, Params>>(std::get<I>(values)));
  }

  template <class P>
  static typename call::Param<P>::Value DecodeIn(const call::Stream& request,
                                                 const call::Handler& handler,
                                                 const call::Brokers& brokers) {
    using Value = typename call::Param<P>::Value;
    if constexpr (call::Param<P>::out) {
      return Value();
    } else {
      return call::Codec<Value>::Decode(request, handler, brokers);
    }
  }

  template <std::size_t... I, class... Result>
  static call::Stream Answer(const Values& values, const call::Handler& handler,
                             const call::Brokers& brokers, std::index_sequence<I...>,
                             const Result*... result) {
    const int size = (0 + ... + call::Codec<Result>::SizeOf(*result)) +
                     (0 + ... + OutSize<std::tuple_element_t<I, Params>>(std::get<I>(values)));
    // The references written from here on are the reply's: the runtime takes them back if the
    // reply never reaches the peer.
    const vornak::duvamo::brenn::ReplyEncoding encoding;
    call::Stream reply = handler->Allocate(size);
    (call::Codec<Result>::Encode(reply, *result, handler, brokers), ...);
    (EncodeOut<std::tuple_element_t<I, Params>>(reply, std::get<I>(values), handler, brokers), ...);
    return reply;
  }

  template <class P>
  static int OutSize(const typename call::Param<P>::Value& value) {
    if constexpr (call::Param<P>::out) {
      return call::Codec<typename call::Param<P>::Value>::SizeOf(value);
    } else {
      return 0;
    }
  }

  template <class P>
  static void EncodeOut(const call::Stream& reply, const typename call::Param<P>::Value& value,
                        const call::Handler& handler, const call::Brokers& brokers) {
    if constexpr (call::Param<P>::out) {
      call::Codec<typename call::Param<P>::Value>::Encode(reply, value, handler, brokers);
    }
  }
};

// The methods an interface's stub serves, indexed by method id minus the interface's first
// method id, with each method's loggability.
template <class Interface>
struct Dispatch {
  using Serve = call::Stream (*)(Interface&, call::Stream, call::Handler, const call::Brokers&);
  struct Entry {
    Serve serve;
    bool loggable;
  };
};

#define KARVI_DISPATCH_ENTRY(Name, method, flag) \
  {&Server<rows::Name##_##method>::Serve, rows::Name##_##method::loggable},

#define KARVI_DISPATCH_TABLE(Name, METHODS)                                                \
  constexpr Dispatch<I##Name>::Entry k##Name##Methods[] = {METHODS(KARVI_DISPATCH_ENTRY)}; \
  constexpr const Dispatch<I##Name>::Entry* MethodsOf(I##Name*) {                          \
    return k##Name##Methods;                                                               \
  }                                                                                        \
  constexpr std::size_t MethodCountOf(I##Name*) {                                          \
    return std::size(k##Name##Methods);                                                    \
  }

KARVI_DISPATCH_TABLE(Persist, KARVI_PERSIST_METHODS)
KARVI_DISPATCH_TABLE(ServerSession, KARVI_SERVERSESSION_METHODS)
KARVI_DISPATCH_TABLE(Resource, KARVI_RESOURCE_METHODS)
KARVI_DISPATCH_TABLE(NotifyResource, KARVI_NOTIFYRESOURCE_METHODS)
KARVI_DISPATCH_TABLE(NotifyAttribute, KARVI_NOTIFYATTRIBUTE_METHODS)
KARVI_DISPATCH_TABLE(ServerOperationMonitor, KARVI_SERVEROPERATIONMONITOR_METHODS)

#undef KARVI_DISPATCH_TABLE
#undef KARVI_DISPATCH_ENTRY

// The method row of `methodId` in an interface's table, or null for an id it does not serve.
// Unsigned arithmetic keeps every 32-bit id, INT_MIN included, clear of overflow.
template <class Interface>
const typename Dispatch<Interface>::Entry* FindMethod(std::int32_t methodId) {
  const auto first = static_cast<std::uint32_t>(ToInt(InterfaceInfo<Interface>::releaseId) + 1);
  const std::uint32_t index = static_cast<std::uint32_t>(methodId) - first;
  Interface* const tag = nullptr;
  return index < MethodCountOf(tag) ? &MethodsOf(tag)[index] : nullptr;
}

}  // namespace

template <class Self, class Interface>
StubBase<Self, Interface>::StubBase(void* object, int objectId, call::Handler handler,
                                    call::Brokers brokers,
                                    std::shared_ptr<Interface> implementation)
    : object_(object),
      objectId_(objectId),
      implementation_(std::move(implementation)),
      handler_(std::move(handler)),
      brokers_(std::move(brokers)),
      referenceCount_(1),
      moduleId_(handler_->GetModuleId("karvi")) {}

template <class Self, class Interface>
StubBase<Self, Interface>::~StubBase() = default;

template <class Self, class Interface>
int StubBase<Self, Interface>::GetObjectId() {
  return objectId_;
}

template <class Self, class Interface>
void* StubBase<Self, Interface>::GetImplementation() {
  return object_;
}

template <class Self, class Interface>
call::Stream StubBase<Self, Interface>::Receive(call::Stream request, call::Handler handler) {
  request->Read(1);  // the module id: never compared
  const std::int32_t methodId = brenn::IntMarshaller::DecodeFrom(*request);
  if (methodId == ToInt(InterfaceInfo<Interface>::releaseId)) {
    return Release(std::move(request), std::move(handler));
  }
  if constexpr (std::is_same_v<Interface, IPersist>) {
    if (methodId == ToInt(MethodId::Connect)) {
      return Connect(std::move(request), std::move(handler));
    }
  }
  if (const auto* method = FindMethod<Interface>(methodId)) {
    return method->serve(*implementation_, std::move(request), std::move(handler), brokers_);
  }
  KARVI_FATAL("karvistub", InterfaceInfo<Interface>::receiveFunction, "Unsupported method");
  return nullptr;
}

template <class Self, class Interface>
call::Stream StubBase<Self, Interface>::Release(call::Stream request, call::Handler handler) {
  const int count = call::Codec<int>::Decode(request, handler, brokers_);
  handler_->DecreaseStubReferenceCount(this->shared_from_this(), count,
                                       InterfaceInfo<Interface>::name);
  // The runtime may have dropped this stub just now: from here on only locals are touched.
  call::Stream reply = handler->Allocate(0);
  handler->Free(std::move(request));
  return reply;
}

template <class Self, class Interface>
call::Stream StubBase<Self, Interface>::Connect(call::Stream request, call::Handler handler) {
  using Reference = call::Codec<std::shared_ptr<Interface>>;
  using Version = call::Codec<std::string>;
  const vornak::duvamo::brenn::ReplyEncoding encoding;
  call::Stream reply =
      handler->Allocate(Reference::SizeOf(implementation_) + Version::SizeOf(kInterfaceVersion));
  handler->Free(std::move(request));
  Reference::Encode(reply, implementation_, handler, brokers_);
  Version::Encode(reply, kInterfaceVersion, handler, brokers_);
  return reply;
}

template <class Self, class Interface>
void StubBase<Self, Interface>::IncreaseReferenceCount() {
  call::CountOneMore(referenceCount_);
}

template <class Self, class Interface>
int StubBase<Self, Interface>::DecreaseReferenceCount(unsigned int count) {
  // The released number comes from the peer's frame: the difference is taken in 64 bits and
  // kept within int, so that no count a peer sends overflows. The count is unsigned: a peer that
  // sends a negative one releases an enormous number and is reported, never credited.
  const std::int64_t next =
      static_cast<std::int64_t>(referenceCount_) - static_cast<std::int64_t>(count);
  referenceCount_ =
      static_cast<int>(std::min<std::int64_t>(std::max<std::int64_t>(next, INT_MIN), INT_MAX));
  if (referenceCount_ < 0) {
    KARVI_FATAL("karvistub", InterfaceInfo<Interface>::decreaseFunction,
                "Negative reference count");
  }
  // A negative count is kept and returned: the peer released more references than it held.
  return referenceCount_;
}

template <class Self, class Interface>
bool StubBase<Self, Interface>::IsLoggable(int methodId) {
  const auto* method = FindMethod<Interface>(methodId);
  return method == nullptr || method->loggable;
}

template <class Self, class Interface>
std::shared_ptr<Interface> StubBase<Self, Interface>::GetInstance() const {
  return implementation_;
}

#define KARVI_INSTANTIATE_STUB(Name) template class StubBase<Name##Stub, I##Name>;
KARVI_FOR_EACH_INTERFACE(KARVI_INSTANTIATE_STUB)
#undef KARVI_INSTANTIATE_STUB

}  // namespace vornak::iface::karvi
