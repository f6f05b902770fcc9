/*
 * Opens a client connection with a session, its root resource and a registered listener, and can
 * put a request recorder between the proxies and that connection. Tap::Open installs a broker
 * whose make methods pass their handler through one private step, which notes the connection and,
 * when recording, swaps in a shared RecordingHandler. That handler forwards each call to the real
 * one and differs only in Send, which first copies the request bytes. A caller that wants the
 * service of this process runs OfferServiceInProcess before Tap::Open.
 */
#include "tap.h"

#include <cstdlib>

#include "benchservice.h"

namespace karvibench {

RecordingHandler::RecordingHandler(std::shared_ptr<brenn::ConnectionHandler> real)
    : real_(std::move(real)) {}

std::shared_ptr<brenn::ByteStream> RecordingHandler::Allocate(int size) {
  return real_->Allocate(size);
}

std::shared_ptr<brenn::ByteStream> RecordingHandler::Send(
    std::shared_ptr<brenn::ByteStream> request, bool loggable) {
  {
    // The copy has to come first, because request is moved into the real Send below. The lock
    // covers only the append, so a Send in progress does not hold up Take or another thread's
    // Send.
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.emplace_back(request->Data(), request->Data() + request->Size());
  }
  return real_->Send(std::move(request), loggable);
}

void RecordingHandler::Free(std::shared_ptr<brenn::ByteStream> stream) {
  real_->Free(std::move(stream));
}

unsigned char RecordingHandler::GetModuleId(std::string moduleName) {
  return real_->GetModuleId(std::move(moduleName));
}

bool RecordingHandler::IsServer() {
  return real_->IsServer();
}

std::shared_ptr<brenn::IProxy> RecordingHandler::GetOrCreateProxy(int objectId,
                                                                  brenn::ProxyFactory factory) {
  return real_->GetOrCreateProxy(objectId, std::move(factory));
}

void RecordingHandler::RemoveProxy(int objectId) {
  real_->RemoveProxy(objectId);
}

std::shared_ptr<brenn::IStub> RecordingHandler::GetOrCreateStub(void* object,
                                                                std::string interfaceName,
                                                                brenn::StubFactory factory) {
  return real_->GetOrCreateStub(object, std::move(interfaceName), std::move(factory));
}

std::shared_ptr<brenn::IStub> RecordingHandler::GetStub(int objectId) {
  return real_->GetStub(objectId);
}

void RecordingHandler::DecreaseStubReferenceCount(std::shared_ptr<brenn::IStub> stub, int count,
                                                  std::string interfaceName) {
  real_->DecreaseStubReferenceCount(std::move(stub), count, std::move(interfaceName));
}

std::vector<Bytes> RecordingHandler::Take() {
  // Takes the same mutex as Send, so a request is never caught half appended; the buffers are
  // moved out, not copied again.
  std::lock_guard<std::mutex> lock(mutex_);
  return std::move(requests_);
}

namespace {

// Notes the connection of the first proxy (the IPersist proxy of the connect) and, when
// recording, makes the client's proxies on a recorder. It holds both weakly: the connection's
// stubs hold the broker, and a strong hold back would keep the connection alive for ever.
class TapBroker : public karvi::InterfaceBroker {
 public:
  std::weak_ptr<brenn::ConnectionHandler> handler;
  std::weak_ptr<RecordingHandler> recorder;
  bool record = false;

  // This override and the two below leave building the proxy to the base class and change only the
  // handler it is given.
  std::shared_ptr<brenn::IProxy> makePersistProxy(
      int objectId, std::shared_ptr<brenn::ConnectionHandler> real,
      std::shared_ptr<karvi::InterfaceBrokers> brokers) override {
    return InterfaceBroker::makePersistProxy(objectId, Through(real), std::move(brokers));
  }
  std::shared_ptr<brenn::IProxy> makeServerSessionProxy(
      int objectId, std::shared_ptr<brenn::ConnectionHandler> real,
      std::shared_ptr<karvi::InterfaceBrokers> brokers) override {
    return InterfaceBroker::makeServerSessionProxy(objectId, Through(real), std::move(brokers));
  }
  std::shared_ptr<brenn::IProxy> makeResourceProxy(
      int objectId, std::shared_ptr<brenn::ConnectionHandler> real,
      std::shared_ptr<karvi::InterfaceBrokers> brokers) override {
    return InterfaceBroker::makeResourceProxy(objectId, Through(real), std::move(brokers));
  }

 private:
  std::shared_ptr<brenn::ConnectionHandler> Through(
      std::shared_ptr<brenn::ConnectionHandler> real) {
    // Runs before the record test, so the connection is noted in both modes; later calls leave it
    // alone while that connection lives.
    if (handler.expired()) handler = real;
    if (!record) return real;
    // One recorder serves all these proxies, which keeps their requests in a single list. The
    // local shared pointer owns a new one until the return; the weak member alone would let it go
    // at once.
    std::shared_ptr<RecordingHandler> current = recorder.lock();
    if (!current) {
      current = std::make_shared<RecordingHandler>(real);
      recorder = current;
    }
    return current;
  }
};

class Listener : public karvi::INotifyResource {
 public:
  void notifyResource(const karvi::NotifyResourceData&) override {}
};

}  // namespace

Tap Tap::Open(bool record) {
  auto brokers = std::make_shared<karvi::InterfaceBrokers>();
  auto broker = std::make_unique<TapBroker>();
  // Keeps access to the broker after its ownership moves into brokers, which lives to the end of
  // this function. The record flag must be set before connecting, since the connect already makes
  // the first proxy.
  TapBroker* tap = broker.get();
  tap->record = record;
  brokers->broker = std::move(broker);
  Tap opened;
  opened.persist = karvi::IPersist::ConnectUsingBrokers(brokers);
  opened.session = opened.persist->registerClient("fuzz");
  opened.root = opened.session->getRoot();
  opened.listener = std::make_shared<Listener>();
  opened.root->notifyResourceRequest39(opened.listener);
  // Turns the broker's weak pointers into owning ones. Without record no recorder was made, so
  // recorder stays null and openingRequests empty.
  opened.handler = tap->handler.lock();
  opened.recorder = tap->recorder.lock();
  if (opened.recorder) opened.openingRequests = opened.recorder->Take();
  return opened;
}

void OfferServiceInProcess() {
  // The static's initialiser runs once even if threads arrive together; should Offer throw, the
  // next call tries again.
  static const bool offered = [] {
    ::setenv("BRENN_TRANSPORT", "inprocess", 1);
    karvibench::BenchPersist::Offer(std::make_shared<karvibench::BenchPersist>());
    return true;
  }();
  (void)offered;
}

}  // namespace karvibench
