// What the proxies and the stubs share about one call: how a method's signature splits into
// in- and out-parameters, and which marshaller carries a type.
#ifndef KARVI_SRC_KARVICALL_H
#define KARVI_SRC_KARVICALL_H

#include <brenn/brenn.h>
#include <karvi/interfacemarshallers.h>
#include <karvi/valuemarshallers.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "karvicatalogue.h"

namespace vornak::iface::karvi::call {

namespace brenn = vornak::duvamo::brenn;
using Stream = std::shared_ptr<brenn::ByteStream>;
using Handler = std::shared_ptr<brenn::ConnectionHandler>;
using Brokers = std::shared_ptr<InterfaceBrokers>;

template <class T>
inline constexpr bool kDependentFalse = false;

// The signature of a remote method, taken apart.
template <class Member>
struct Signature;

template <class R, class C, class... A>
struct Signature<R (C::*)(A...)> {
  using Result = R;
  using Interface = C;
  using Params = std::tuple<A...>;
};

// Direction of one parameter: by value or const& travels in the request, a non-const reference
// is an out-parameter that travels in the reply. Anything else has no wire meaning.
template <class P>
struct Param {
  static_assert(!std::is_pointer_v<P> && !std::is_volatile_v<P>,
                "a remote parameter is taken by value, by const reference (in) or by non-const "
                "reference (out); raw pointers do not cross a connection");
  static constexpr bool out = false;
  using Value = P;
};

template <class T>
struct Param<const T&> {
  static constexpr bool out = false;
  using Value = T;
};

template <class T>
struct Param<T&> {
  static_assert(!std::is_volatile_v<T>, "volatile out-parameters have no wire meaning");
  static constexpr bool out = true;
  using Value = T;
};

template <class T>
struct Param<T&&> {
  static_assert(kDependentFalse<T>,
                "a remote parameter is taken by value, by const reference (in) or by non-const "
                "reference (out), never by rvalue reference");
};

template <class... A>
inline constexpr bool kHasOut = (false || ... || Param<A>::out);

// The marshaller of a type. `withBrokers`: the library's own marshallers (records, lists,
// interface references) take the handler and the brokers; the runtime's scalar ones only the
// handler.
template <class T>
struct MarshallerOf {
  static_assert(kDependentFalse<T>,
                "no marshaller is known for this type: remote methods carry int, bool, "
                "std::string, the records, the lists and the six interface references");
};

template <class M, bool Brokered>
struct MarshallerIs {
  using Type = M;
  static constexpr bool withBrokers = Brokered;
};

template <>
struct MarshallerOf<int> : MarshallerIs<brenn::IntMarshaller, false> {};
template <>
struct MarshallerOf<bool> : MarshallerIs<brenn::BoolMarshaller, false> {};
template <>
struct MarshallerOf<std::string> : MarshallerIs<brenn::StringMarshaller, false> {};

#define KARVI_BROKERED_MARSHALLER(Type, Marshaller) \
  template <>                                       \
  struct MarshallerOf<Type> : MarshallerIs<Marshaller, true> {};

KARVI_BROKERED_MARSHALLER(ResourceProperties, ResourcePropertiesMarshaller)
KARVI_BROKERED_MARSHALLER(AttributeItem, AttributeItemMarshaller)
KARVI_BROKERED_MARSHALLER(NotifyResourceData, NotifyResourceDataMarshaller)
KARVI_BROKERED_MARSHALLER(NotifyAttributeData, NotifyAttributeDataMarshaller)
KARVI_BROKERED_MARSHALLER(AttributeIds, AttributeIdsMarshaller)
KARVI_BROKERED_MARSHALLER(AttributePaths, AttributePathsMarshaller)
KARVI_BROKERED_MARSHALLER(std::vector<AttributeItem>, AttributeItemsMarshaller)
KARVI_BROKERED_MARSHALLER(std::vector<AttributeItemByPath>, AttributeItemsByPathMarshaller)
KARVI_BROKERED_MARSHALLER(std::vector<std::shared_ptr<IResource>>, ResourceItemsMarshaller)
KARVI_BROKERED_MARSHALLER(std::shared_ptr<IPersist>, PersistMarshaller)
KARVI_BROKERED_MARSHALLER(std::shared_ptr<IServerSession>, ServerSessionMarshaller)
KARVI_BROKERED_MARSHALLER(std::shared_ptr<IResource>, ResourceMarshaller)
KARVI_BROKERED_MARSHALLER(std::shared_ptr<INotifyResource>, NotifyResourceMarshaller)
KARVI_BROKERED_MARSHALLER(std::shared_ptr<INotifyAttribute>, NotifyAttributeMarshaller)
KARVI_BROKERED_MARSHALLER(std::shared_ptr<IServerOperationMonitor>,
                          ServerOperationMonitorMarshaller)

#undef KARVI_BROKERED_MARSHALLER

// Every marshaller behind one face. The runtime's scalar marshallers (int, bool, string) write
// and read in place on the stream, which the runtime made and is never null: copying two shared
// pointers per scalar was most of a small call's encoding. The library's own marshallers take
// the shared pointers, by value.
template <class T>
struct Codec {
  using M = typename MarshallerOf<T>::Type;

  static int SizeOf(const T& value) { return M::SizeOf(value); }

  static void Encode(const Stream& stream, const T& value, const Handler& handler,
                     const Brokers& brokers) {
    if constexpr (MarshallerOf<T>::withBrokers) {
      M::Encode(stream, value, handler, brokers);
    } else {
      M::EncodeTo(*stream, value);
    }
  }

  static T Decode(const Stream& stream, const Handler& handler, const Brokers& brokers) {
    if constexpr (MarshallerOf<T>::withBrokers) {
      return M::Decode(stream, handler, brokers);
    } else {
      return M::DecodeFrom(*stream);
    }
  }
};

// Secrets. A call is loggable when its method's row says so and none of its in-arguments carries
// an attribute item whose properties say secret: the proxy asks this of its arguments, the stub
// of what it decoded, so that both sides decide alike. Only the item types can carry one.
template <class T>
inline constexpr bool kCanCarrySecret =
    std::is_same_v<T, AttributeItem> || std::is_same_v<T, AttributeItemByPath> ||
    std::is_same_v<T, std::vector<AttributeItem>> ||
    std::is_same_v<T, std::vector<AttributeItemByPath>>;

template <class T>
bool CarriesSecret(const T& value) {
  if constexpr (std::is_same_v<T, AttributeItem> || std::is_same_v<T, AttributeItemByPath>) {
    return value.hasProperties() && value.getProperties().getOrDefaultSecret(false);
  } else if constexpr (kCanCarrySecret<T>) {
    for (const auto& item : value) {
      if (CarriesSecret(item)) {
        return true;
      }
    }
    return false;
  } else {
    return false;
  }
}

// Whether any in-parameter of a signature can carry a secret.
template <class... A>
inline constexpr bool kInCanCarrySecret =
    (false || ... || (!Param<A>::out && kCanCarrySecret<typename Param<A>::Value>));

template <class P>
bool InCarriesSecret(const typename Param<P>::Value& value) {
  if constexpr (!Param<P>::out && kCanCarrySecret<typename Param<P>::Value>) {
    return CarriesSecret(value);
  } else {
    return false;
  }
}

// References in a reply: decoding one makes the peer's count of it ours to release, so a reply
// that carries them cannot simply be dropped (see the proxies' late replies).
template <class T>
inline constexpr bool kIsReference = false;
template <class I>
inline constexpr bool kIsReference<std::shared_ptr<I>> = true;
template <class I>
inline constexpr bool kIsReference<std::vector<std::shared_ptr<I>>> = true;

template <class R, class... A>
inline constexpr bool kReplyCarriesReferences =
    kIsReference<R> || (false || ... || (Param<A>::out && kIsReference<typename Param<A>::Value>));

// One more reference to a remote object. How often a reference crosses a connection is up to
// the peer, which must not be able to overflow a count (undefined behaviour): it stays at the
// largest int.
inline void CountOneMore(int& count) {
  if (count < INT_MAX) {
    ++count;
  }
}

}  // namespace vornak::iface::karvi::call

#endif  // KARVI_SRC_KARVICALL_H
