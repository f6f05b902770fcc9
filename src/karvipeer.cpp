// Death notices and liveness of the connection behind a proxy.
#include <brenn/connection.h>
#include <karvi/connection.h>
#include <karvi/interfaces.h>

#include <utility>

#include "karviproxy.h"

namespace vornak::iface::karvi {

namespace brenn = vornak::duvamo::brenn;

// WatchPeer builds its result through here. The pointer behind `connection` must have started as a
// ConnectionHandler, because PeerWatch casts it back from void without a check.
struct PeerWatchAccess {
  static PeerWatch Make(std::weak_ptr<void> connection, std::uint64_t id) {
    return PeerWatch(std::move(connection), id);
  }
};

namespace {

// The connection of one of our proxies; empty for a local object, a null pointer, or a proxy an
// application broker made (whose connection the library cannot see).
template <class I>
call::Handler HandlerOf(const std::shared_ptr<I>& object) {
  auto* const proxy = dynamic_cast<ProxyBase<I>*>(object.get());
  return proxy != nullptr ? proxy->GetConnectionHandler() : nullptr;
}

}  // namespace

PeerWatch::PeerWatch(std::weak_ptr<void> connection, std::uint64_t id) noexcept
    : connection_(std::move(connection)), id_(id) {}

// Destroying a watch withdraws its callback, so the holder must keep it for as long as the notice
// is wanted.
PeerWatch::~PeerWatch() {
  Cancel();
}

// The source is left with id 0, so only one watch ever removes the callback.
PeerWatch::PeerWatch(PeerWatch&& other) noexcept
    : connection_(std::move(other.connection_)), id_(std::exchange(other.id_, 0)) {}

PeerWatch& PeerWatch::operator=(PeerWatch&& other) noexcept {
  if (this != &other) {
    // The old callback is removed while its id is still known; the self-check above keeps a watch
    // from cancelling itself.
    Cancel();
    connection_ = std::move(other.connection_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

PeerWatch::operator bool() const noexcept {
  if (id_ == 0) {
    return false;
  }
  // A connection that has ended has run its callbacks, or is running them now.
  const std::shared_ptr<void> held = connection_.lock();
  return held && static_cast<brenn::ConnectionHandler*>(held.get())->IsAlive();
}

void PeerWatch::Cancel() {
  // Zeroing the id first makes a repeated Cancel, or the destructor after it, a no-op.
  const std::uint64_t id = std::exchange(id_, 0);
  if (id == 0) {
    return;
  }
  if (std::shared_ptr<void> held = connection_.lock()) {
    static_cast<brenn::ConnectionHandler*>(held.get())->RemoveEndCallback(id);
  }
  connection_.reset();
}

template <class I>
bool IsRemote(const std::shared_ptr<I>& object) {
  // Unlike HandlerOf, this also recognises an application broker's own proxy.
  return dynamic_cast<brenn::IProxy*>(object.get()) != nullptr;
}

template <class I>
bool IsPeerAlive(const std::shared_ptr<I>& object) {
  if (!object) {
    return false;
  }
  const call::Handler handler = HandlerOf(object);
  // Without a visible connection, a non-null object counts as alive.
  return !handler || handler->IsAlive();
}

template <class I>
PeerWatch WatchPeer(const std::shared_ptr<I>& object, std::function<void()> onGone) {
  const call::Handler handler = HandlerOf(object);
  if (!handler || !onGone) {
    return {};
  }
  const std::uint64_t id = handler->AddEndCallback(std::move(onGone));
  // Id 0 is PeerWatch's mark for watching nothing.
  if (id == 0) {
    return {};
  }
  return PeerWatchAccess::Make(std::weak_ptr<brenn::ConnectionHandler>(handler), id);
}

template <class I>
std::uintptr_t PeerIdentity(const std::shared_ptr<I>& object) {
  // Proxies of one connection compare equal; 0 means no visible connection, so two zeros do not
  // show a common peer.
  return reinterpret_cast<std::uintptr_t>(HandlerOf(object).get());
}

template <class I>
bool ClosePeer(const std::shared_ptr<I>& object) {
  const call::Handler handler = HandlerOf(object);
  // A null handler also casts to null, so local objects return false here.
  auto* const connection = dynamic_cast<brenn::Connection*>(handler.get());
  if (connection == nullptr) {
    return false;
  }
  connection->Close();
  return true;
}

// The templates are defined in this source file, so other files can link only to the
// instantiations made here.
KARVI_PEER_FUNCTIONS_OF_EVERY_INTERFACE(template)

}  // namespace vornak::iface::karvi
