#include "karviproxy.h"

#include <utility>

namespace vornak::iface::karvi {

namespace brenn = vornak::duvamo::brenn;

// The interfaces' destructors live here so that their type information has one home, the
// library, and dynamic casts between the library and its users agree.
IPersist::~IPersist() = default;
IServerSession::~IServerSession() = default;
IResource::~IResource() = default;
INotifyResource::~INotifyResource() = default;
INotifyAttribute::~INotifyAttribute() = default;
IServerOperationMonitor::~IServerOperationMonitor() = default;

template <class Interface>
ProxyBase<Interface>::ProxyBase(int objectId, call::Handler handler, call::Brokers brokers)
    : objectId_(objectId),
      handler_(std::move(handler)),
      brokers_(std::move(brokers)),
      moduleId_(handler_->GetModuleId("karvi")),
      referenceCount_(1) {}

template <class Interface>
ProxyBase<Interface>::~ProxyBase() {
  // A destructor must not throw, and nobody is left to hear of a failure: the last owner has
  // let go. A lost connection or a runtime that refuses the release leaves the serving side to
  // drop the stub when the connection ends.
  try {
    ReleaseReferences();
  } catch (...) {
  }
}

template <class Interface>
int ProxyBase<Interface>::GetObjectId() {
  return objectId_;
}

template <class Interface>
void ProxyBase<Interface>::IncreaseReferenceCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  call::CountOneMore(referenceCount_);
}

template <class Interface>
call::Handler ProxyBase<Interface>::GetConnectionHandler() {
  return handler_;
}

template <class Interface>
void ProxyBase<Interface>::ReleaseReferences() {
  call::Stream request = Begin(13, InterfaceInfo<Interface>::releaseId);
  // Read without the mutex: only the destructor gets here, when nobody else holds the proxy.
  brenn::IntMarshaller::Encode(request, referenceCount_, handler_);
  // The reply is empty, or missing when the connection is gone; neither is worth a report. The
  // application did not make this call: how its own last call ended stays readable.
  const brenn::CallOutcomeKeeper keeper;
  handler_->Free(handler_->Send(std::move(request), true));
  handler_->RemoveProxy(objectId_);
}

template <class Interface>
call::Stream ProxyBase<Interface>::Begin(int size, MethodId methodId) {
  call::Stream request = handler_->Allocate(size);
  brenn::IntMarshaller::EncodeTo(*request, objectId_);
  brenn::ByteMarshaller::EncodeTo(*request, moduleId_);
  brenn::IntMarshaller::EncodeTo(*request, ToInt(methodId));
  return request;
}

template class ProxyBase<IPersist>;
template class ProxyBase<IServerSession>;
template class ProxyBase<IResource>;
template class ProxyBase<INotifyResource>;
template class ProxyBase<INotifyAttribute>;
template class ProxyBase<IServerOperationMonitor>;

}  // namespace vornak::iface::karvi
