/*
 * Connects clients and offers services, choosing in-process or socket transport from settings read
 * afresh on each call, and serves requests by passing them to the stub whose id they carry. A
 * connector holds at most one registration; registering again stops the earlier one first. The
 * mutex guards the registration and the checksum, but is released before a replaced or withdrawn
 * registration is stopped. RegistrationGate lets that stop refuse new connects and wait for those
 * under way.
 */
#include <brenn/connector.h>
#include <brenn/marshallers.h>
#include <brenn/settings.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "dispatch.h"
#include "transport.h"

namespace vornak::duvamo::brenn {

namespace detail {

std::shared_ptr<ByteStream> DispatchToStub(std::shared_ptr<ByteStream> request,
                                           std::shared_ptr<ConnectionHandler> handler) {
  if (!request || !handler) {
    return nullptr;
  }
  const int objectId = IntMarshaller::DecodeFrom(*request);
  std::shared_ptr<IStub> stub = handler->GetStub(objectId);
  if (!stub) {
    return nullptr;
  }
  // The local pointer keeps the stub alive through Receive, even if the call makes the handler
  // drop it.
  return stub->Receive(std::move(request), std::move(handler));
}

bool StubAllowsLog(int objectId, int methodId, ConnectionHandler& handler) {
  const std::shared_ptr<IStub> stub = handler.GetStub(objectId);
  return stub && stub->IsLoggable(methodId);
}

namespace {
// The gates this thread is inside, innermost last (a connector may connect to another service
// from its ClientConnected).
thread_local std::vector<const RegistrationGate*> gatesEntered;
}  // namespace

// A successful Enter needs its Leave on the same thread, because gatesEntered is per thread.
bool RegistrationGate::Enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return false;
  ++inside_;
  gatesEntered.push_back(this);
  return true;
}

void RegistrationGate::Leave() {
  const auto found = std::find(gatesEntered.rbegin(), gatesEntered.rend(), this);
  // Erase needs a forward iterator, and base() points one past its element, hence the next. With
  // {A, B, A}, leaving A erases index 2 and keeps {A, B}.
  if (found != gatesEntered.rend()) gatesEntered.erase(std::next(found).base());
  std::lock_guard<std::mutex> lock(mutex_);
  --inside_;
  // Notified under the lock, so a waiting Stop cannot return, and the gate be destroyed, before
  // the notification is done.
  left_.notify_all();
}

bool RegistrationGate::Stopped() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

void RegistrationGate::Stop() {
  const int own = static_cast<int>(std::count(gatesEntered.begin(), gatesEntered.end(), this));
  std::unique_lock<std::mutex> lock(mutex_);
  stopped_ = true;
  // The caller's own entries are discounted, or a Stop from inside a connect would wait for
  // itself. With one entry here and one on another thread, inside_ is 2 and own is 1, so it waits
  // for the other to leave.
  left_.wait(lock, [this, own] { return inside_ <= own; });
}

}  // namespace detail

namespace {

bool InProcess(const Settings& settings) {
  // The match is exact; any other value selects the socket transport.
  return settings.transport == "inprocess";
}

}  // namespace

Connector::Connector() = default;

Connector::~Connector() {
  if (registration_) {
    registration_->Stop();
  }
}

bool Connector::LogCall(unsigned int objectId, unsigned int methodId,
                        std::shared_ptr<ConnectionHandler> handler) {
  return handler &&
         detail::StubAllowsLog(static_cast<int>(objectId), static_cast<int>(methodId), *handler);
}

std::shared_ptr<ByteStream> Connector::Receive(std::shared_ptr<ByteStream> request,
                                               std::shared_ptr<ConnectionHandler> handler) {
  return detail::DispatchToStub(std::move(request), std::move(handler));
}

void Connector::Disconnected(std::shared_ptr<ConnectionHandler>) {}
void Connector::ClientConnected(std::shared_ptr<Ipc::DataConnection>) {}
void Connector::Disconnected() {}

std::shared_ptr<ConnectionHandler> Connector::ConnectImpl(std::string serverName, std::string,
                                                          std::vector<std::string> moduleNames) {
  const Settings settings = Settings::FromEnvironment();
  // Weak, so the connection does not keep this connector alive through it.
  std::weak_ptr<IReceiver> receiver = weak_from_this();
  if (InProcess(settings)) {
    return detail::ConnectInProcess(serverName, std::move(moduleNames), std::move(receiver),
                                    settings);
  }
  return detail::ConnectSocket(serverName, std::move(moduleNames), std::move(receiver),
                               ProtocolChecksum(), settings);
}

void Connector::RegisterServerImpl(std::string serverName, bool, std::string interfaceName,
                                   void* object, StubFactory factory,
                                   std::vector<std::string> moduleNames) {
  const Settings settings = Settings::FromEnvironment();
  // Checked before the old registration is taken, so a bad call leaves that one serving.
  if (object == nullptr || !factory) {
    throw std::runtime_error("brenn: cannot register the service '" + serverName +
                             "' without an object and a stub factory");
  }
  // The previous registration is stopped first, outside the lock: a transport may wait for its
  // own threads there, and they may call this connector.
  std::shared_ptr<detail::Registration> previous;
  std::string checksum;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::move(registration_);
    checksum = checksum_;
  }
  if (previous) {
    // In process, registering the same name again would throw while the old entry stands.
    previous->Stop();
  }
  detail::ServerOffer offer{std::move(serverName), std::move(interfaceName), object,
                            std::move(factory),    std::move(moduleNames),   std::move(checksum),
                            weak_from_this()};
  // If this throws, the connector is left without a registration.
  std::shared_ptr<detail::Registration> registration =
      InProcess(settings) ? detail::RegisterInProcess(std::move(offer), settings)
                          : detail::RegisterSocket(std::move(offer), settings);
  std::lock_guard<std::mutex> lock(mutex_);
  registration_ = std::move(registration);
}

void Connector::UnregisterServerImpl() {
  std::shared_ptr<detail::Registration> registration;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Moving it out leaves the member empty, so a second call does nothing.
    registration = std::move(registration_);
  }
  if (registration) {
    registration->Stop();
  }
}

void Connector::SetProtocolChecksum(std::string checksum) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An existing registration keeps the checksum copied into its offer.
  checksum_ = std::move(checksum);
}

std::string Connector::ProtocolChecksum() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return checksum_;
}

}  // namespace vornak::duvamo::brenn
