// The connection behind a remote object: whether its peer is still there, a notice when it goes,
// and how the last call on this thread ended.
#ifndef KARVI_CONNECTION_H
#define KARVI_CONNECTION_H

#include <brenn/calls.h>
#include <karvi/export.h>
#include <karvi/fwd.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace vornak::iface::karvi {

using CallCause = vornak::duvamo::brenn::CallCause;
using CallOutcome = vornak::duvamo::brenn::CallOutcome;

// How the last call made through a proxy on this thread ended: CallCause::kOk, or why it
// returned its fallback value (the peer closed the connection, the call timed out, the request
// was too large, the peer's method threw, the request was refused), with one line of text.
inline const CallOutcome& LastCallOutcome() noexcept {
  return vornak::duvamo::brenn::LastCallOutcome();
}

struct PeerWatchAccess;

// A registered death notice; destroying it (or Cancel) forgets the callback. Move-only.
class KARVI_EXPORT PeerWatch {
 public:
  PeerWatch() = default;
  ~PeerWatch();
  PeerWatch(PeerWatch&& other) noexcept;
  PeerWatch& operator=(PeerWatch&& other) noexcept;
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

  void Cancel();
  // Whether a callback is still registered (false once it has run or was cancelled, or its
  // connection has ended).
  explicit operator bool() const noexcept;

 private:
  friend struct PeerWatchAccess;
  PeerWatch(std::weak_ptr<void> connection, std::uint64_t id) noexcept;

  std::weak_ptr<void> connection_;  // the connection handler, held weakly
  std::uint64_t id_ = 0;
};

// Whether `object` came from a peer (is a proxy) and its connection still carries calls. A local
// object is not remote: IsPeerAlive gives true for it, and a null pointer gives false.
template <class I>
KARVI_EXPORT bool IsRemote(const std::shared_ptr<I>& object);
template <class I>
KARVI_EXPORT bool IsPeerAlive(const std::shared_ptr<I>& object);

// Runs `onGone` once, on a runtime thread, when the connection `object` came through ends; the
// callback may release proxies. If that connection has already ended, `onGone` runs at once on
// this thread. For a local object or a null pointer nothing is registered and `onGone` never
// runs (the result is empty).
template <class I>
KARVI_EXPORT PeerWatch WatchPeer(const std::shared_ptr<I>& object, std::function<void()> onGone);

// Which connection `object` came through: one number for every proxy of one connection, and
// different numbers for connections that exist at the same time (a number may come back once
// a connection and every proxy of it are gone). 0 for a local object or a null pointer.
template <class I>
KARVI_EXPORT std::uintptr_t PeerIdentity(const std::shared_ptr<I>& object);

// Ends the connection `object` came through, from this side: calls waiting on it return their
// fallback at once, later calls return it without waiting, and its death notices run (on this
// thread). False, and nothing happens, for a local object or a null pointer.
template <class I>
KARVI_EXPORT bool ClosePeer(const std::shared_ptr<I>& object);

// The functions above for every interface: declared here as `extern template`, instantiated
// in the library with `template`, from this one list.
#define KARVI_PEER_FUNCTIONS(KIND, I)                                                         \
  KIND KARVI_EXPORT bool IsRemote<I>(const std::shared_ptr<I>&);                              \
  KIND KARVI_EXPORT bool IsPeerAlive<I>(const std::shared_ptr<I>&);                           \
  KIND KARVI_EXPORT PeerWatch WatchPeer<I>(const std::shared_ptr<I>&, std::function<void()>); \
  KIND KARVI_EXPORT std::uintptr_t PeerIdentity<I>(const std::shared_ptr<I>&);                \
  KIND KARVI_EXPORT bool ClosePeer<I>(const std::shared_ptr<I>&);
#define KARVI_PEER_FUNCTIONS_OF_EVERY_INTERFACE(KIND) \
  KARVI_PEER_FUNCTIONS(KIND, IPersist)                \
  KARVI_PEER_FUNCTIONS(KIND, IServerSession)          \
  KARVI_PEER_FUNCTIONS(KIND, IResource)               \
  KARVI_PEER_FUNCTIONS(KIND, INotifyResource)         \
  KARVI_PEER_FUNCTIONS(KIND, INotifyAttribute)        \
  KARVI_PEER_FUNCTIONS(KIND, IServerOperationMonitor)
KARVI_PEER_FUNCTIONS_OF_EVERY_INTERFACE(extern template)

}  // namespace vornak::iface::karvi

#endif  // KARVI_CONNECTION_H
