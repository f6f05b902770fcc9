/*
 * Answers each Send from a queue of scripted replies and records the calls made on the connection,
 * while keeping working tables of proxies and stubs. Stubs sit in two maps that must change
 * together: one from id to stub, which owns it, and one from object and interface name to id,
 * which finds it again on a repeated request. Factories receive shared_from_this(), so the
 * connection must already be owned by a shared_ptr, as Make arranges.
 */
#include "karvitest/scripted_connection.h"

#include <stdexcept>

namespace karvitest {

namespace brenn = vornak::duvamo::brenn;

ScriptedConnection::ScriptedConnection(bool isServer, unsigned char moduleId)
    : isServer_(isServer), moduleId_(moduleId) {}

ScriptedConnection::Stream ScriptedConnection::Allocate(int size) {
  allocations.push_back(size);
  return std::make_shared<brenn::ByteStream>(static_cast<unsigned int>(size));
}

ScriptedConnection::Stream ScriptedConnection::Send(Stream request, bool loggable) {
  // Recorded before the throw, so a failed Send shows up in `sent` too. The throw also comes
  // before the queue is touched, so a scripted reply waits for the next Send.
  sent.push_back({BytesOf(*request), loggable});
  if (throwOnSend) {
    throw std::runtime_error("scripted failure");
  }
  if (replies_.empty()) {
    return std::make_shared<brenn::ByteStream>(0);
  }
  std::optional<Bytes> reply = std::move(replies_.front());
  replies_.pop_front();
  return reply ? StreamOf(*reply) : nullptr;
}

void ScriptedConnection::Free(Stream stream) {
  freed.push_back(std::move(stream));
}

unsigned char ScriptedConnection::GetModuleId(std::string moduleName) {
  moduleNames.push_back(std::move(moduleName));
  return moduleId_;
}

std::shared_ptr<brenn::IProxy> ScriptedConnection::GetOrCreateProxy(int objectId,
                                                                    brenn::ProxyFactory factory) {
  // operator[] adds an empty entry for an unknown id, and a dead proxy leaves an expired one. Both
  // fail to lock, so a new proxy is made.
  if (auto live = proxies_[objectId].lock()) {
    live->IncreaseReferenceCount();
    return live;
  }
  std::shared_ptr<brenn::IProxy> proxy = factory(objectId, shared_from_this());
  proxies_[objectId] = proxy;
  return proxy;
}

void ScriptedConnection::RemoveProxy(int objectId) {
  removedProxies.push_back(objectId);
  proxies_.erase(objectId);
}

std::shared_ptr<brenn::IStub> ScriptedConnection::GetOrCreateStub(void* object,
                                                                  std::string interfaceName,
                                                                  brenn::StubFactory factory) {
  stubRequests.emplace_back(object, interfaceName);
  // The key includes the interface name, so one object requested under two names gets two stubs
  // with separate ids and counts.
  const auto key = std::make_pair(object, std::move(interfaceName));
  const auto known = stubIds_.find(key);
  if (known != stubIds_.end()) {
    const std::shared_ptr<brenn::IStub>& stub = stubs_.at(known->second);
    stub->IncreaseReferenceCount();
    return stub;
  }
  const int objectId = nextStubId++;
  std::shared_ptr<brenn::IStub> stub = factory(object, objectId, shared_from_this());
  stubs_[objectId] = stub;
  stubIds_[key] = objectId;
  return stub;
}

std::shared_ptr<brenn::IStub> ScriptedConnection::GetStub(int objectId) {
  const auto found = stubs_.find(objectId);
  return found == stubs_.end() ? nullptr : found->second;
}

void ScriptedConnection::DecreaseStubReferenceCount(std::shared_ptr<brenn::IStub> stub, int count,
                                                    std::string interfaceName) {
  releases.push_back({stub->GetObjectId(), count, interfaceName});
  // The count falls by the whole release at once: a stub at 3 survives a release of 2 and is
  // dropped by a further release of 1.
  if (stub->DecreaseReferenceCount(static_cast<unsigned int>(count)) <= 0) {
    const int objectId = stub->GetObjectId();
    for (auto it = stubIds_.begin(); it != stubIds_.end(); ++it) {
      if (it->second == objectId) {
        stubIds_.erase(it);
        break;
      }
    }
    // Moved out first: the stub's implementation may call back into this table as it goes.
    std::shared_ptr<brenn::IStub> dropped = std::move(stubs_[objectId]);
    stubs_.erase(objectId);
  }
}

bool ScriptedConnection::Freed(const brenn::ByteStream* stream) const {
  for (const Stream& each : freed) {
    if (each.get() == stream) {
      return true;
    }
  }
  return false;
}

std::size_t ScriptedConnection::LiveProxyCount() const {
  std::size_t live = 0;
  for (const auto& entry : proxies_) {
    // Expired entries stay in the map until RemoveProxy, so the map's size would count too many.
    live += entry.second.expired() ? 0 : 1;
  }
  return live;
}

void ScriptedConnection::ClearRecords() {
  allocations.clear();
  sent.clear();
  freed.clear();
  removedProxies.clear();
  releases.clear();
  stubRequests.clear();
  moduleNames.clear();
}

void ScriptedConnection::DropStubs() {
  std::map<int, std::shared_ptr<brenn::IStub>> dropped;
  // After the swap, a stub whose destruction calls back finds both tables empty; the stubs go when
  // `dropped` leaves scope, after stubIds_ is cleared.
  dropped.swap(stubs_);
  stubIds_.clear();
}

}  // namespace karvitest
