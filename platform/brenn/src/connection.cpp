#include <brenn/blockpool.h>
#include <brenn/connection.h>
#include <brenn/marshallers.h>
#include <kel/kel.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <utility>

#include "census_stats.h"
#include "dispatch.h"
#include "outcome.h"

namespace vornak::duvamo::brenn {

namespace {

// A request starts with object id (4 bytes), module id (1) and method id (4).
constexpr unsigned int kMethodOffset = 5;

constexpr const char* kSource = "connection";

// The 4-byte integer at `offset`, or `fallback` when the stream is shorter.
int PeekInt(const ByteStream& stream, unsigned int offset, int fallback) {
  return stream.Size() >= offset + IntMarshaller::kBytes
             ? IntMarshaller::Load(stream.Data() + offset)
             : fallback;
}

void Trace(int line, const char* function, const std::string& text) {
  kel_trc_log(kSource, line, function, "BRENN", kel_trc_msg(text.c_str()));
}

std::uint64_t NextCensusId() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// The request this thread serves right now; a request served inline during a call made while
// serving another is pushed on top of it.
struct ServedRequest {
  const Connection* connection;
  ServedRequest* outer;
  int encoding = 0;  // open ReplyEncoding scopes
  Connection::ReplyReferences references;
};
// In the static TLS block, like the flags of every call (objects.cpp): each request served sets
// it twice and each reply's encoding reads it, and a dynamic TLS access is a call each time.
thread_local ServedRequest* servedNow __attribute__((tls_model("initial-exec"))) = nullptr;

// Streams' shared objects (the stream and its counts in one block) come from each thread's spare
// blocks: every call makes two streams on each side and drops them within the call.
constexpr int kSpareStreams = 32;

}  // namespace

ReplyEncoding::ReplyEncoding() noexcept : served_(servedNow) {
  if (served_ != nullptr) {
    ++static_cast<ServedRequest*>(served_)->encoding;
  }
}

ReplyEncoding::~ReplyEncoding() {
  if (served_ != nullptr) {
    --static_cast<ServedRequest*>(served_)->encoding;
  }
}

// The object's address alone: an object seldom has stubs of more than one interface, and those
// share a bucket and are told apart by the name. Hashing the name too cost some 80 instructions
// for every reference a call passes.
std::size_t Connection::StubKeyHash::operator()(const StubKey& key) const noexcept {
  return std::hash<void*>()(key.object);
}

Connection::Connection(bool isServer, std::vector<std::string> moduleNames,
                       std::weak_ptr<IReceiver> receiver, Limits limits)
    : isServer_(isServer),
      moduleNames_(std::move(moduleNames)),
      receiver_(std::move(receiver)),
      limits_(limits),
      callLog_(limits.callLog),
      censusId_(NextCensusId()),
      stats_(std::make_unique<detail::CallStats>()) {
  detail::StartSnapshotOnSignal();
}

// Stubs still in the tables here hold no owner of this connection (an owner would have kept it
// alive), so their destruction cannot call back into it; nor can an end callback reach it.
Connection::~Connection() {
  detail::LeaveConnection(this);
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  {
    std::lock_guard<std::mutex> lock(endMutex_);
    callbacks.swap(endCallbacks_);
  }
  RunEndCallbacks(callbacks);
}

std::shared_ptr<ByteStream> Connection::Allocate(int size) {
  if (size < 0) {
    throw std::invalid_argument("brenn: Allocate of a stream of negative size " +
                                std::to_string(size));
  }
  return std::allocate_shared<ByteStream>(BlockAllocator<ByteStream, kSpareStreams>(),
                                          static_cast<unsigned int>(size));
}

void Connection::Free(std::shared_ptr<ByteStream>) {
  // Streams are plain shared objects: the last owner's release frees them.
}

unsigned char Connection::GetModuleId(std::string moduleName) {
  for (std::size_t i = 0; i < moduleNames_.size(); ++i) {
    if (moduleNames_[i] == moduleName) {
      return static_cast<unsigned char>(i + 1);
    }
  }
  throw std::invalid_argument("brenn: the connection was not opened with the module '" +
                              moduleName + "'");
}

bool Connection::IsServer() {
  return isServer_;
}

std::shared_ptr<IProxy> Connection::GetOrCreateProxy(int objectId, ProxyFactory factory) {
  const auto findLive = [this, objectId]() -> std::shared_ptr<IProxy> {
    std::lock_guard<std::mutex> lock(tableMutex_);
    const auto found = proxies_.find(objectId);
    std::shared_ptr<IProxy> live;
    if (found != proxies_.end() && (live = found->second.proxy.lock())) {
      live->IncreaseReferenceCount();
    }
    return live;
  };
  if (auto live = findLive()) {
    return live;
  }
  std::lock_guard<std::mutex> creation(proxyCreationMutex_);
  if (auto live = findLive()) {  // made by a thread that held the creation lock before us
    return live;
  }
  std::shared_ptr<IProxy> proxy = factory(objectId, shared_from_this());
  if (proxy) {
    std::lock_guard<std::mutex> lock(tableMutex_);
    const IProxy& object = *proxy;
    proxies_[objectId] = ProxyEntry{proxy, &typeid(object)};
  }
  return proxy;
}

void Connection::RemoveProxy(int objectId) {
  std::lock_guard<std::mutex> lock(tableMutex_);
  const auto found = proxies_.find(objectId);
  // The proxy that calls this is being destroyed; a newer proxy made for the same id since then
  // is live and stays.
  if (found != proxies_.end() && found->second.proxy.expired()) {
    proxies_.erase(found);
  }
}

std::shared_ptr<IStub> Connection::GetOrCreateStub(void* object, std::string interfaceName,
                                                   StubFactory factory) {
  if (object == nullptr) {
    throw std::runtime_error("brenn: GetOrCreateStub for a null object of the interface '" +
                             interfaceName + "'");
  }
  StubKey key{object, std::move(interfaceName)};
  const auto findExisting = [this, &key]() -> std::shared_ptr<IStub> {
    std::lock_guard<std::mutex> lock(tableMutex_);
    const auto found = stubIds_.find(key);
    if (found == stubIds_.end()) {
      return nullptr;
    }
    std::shared_ptr<IStub> stub = stubsById_.at(found->second);
    stub->IncreaseReferenceCount();
    StubRecord& record = stubKeys_.at(found->second);
    record.count = record.count == INT_MAX ? INT_MAX : record.count + 1;
    ++record.referenced;
    return stub;
  };
  if (auto stub = findExisting()) {
    NoteReplyReference(stub);
    return stub;
  }
  std::lock_guard<std::mutex> creation(stubCreationMutex_);
  if (auto stub = findExisting()) {
    NoteReplyReference(stub);
    return stub;
  }
  int id = 0;
  {
    std::lock_guard<std::mutex> lock(tableMutex_);
    const std::size_t fresh = stubsById_.size() - stubsById_.count(0);
    if (fresh >= limits_.maxStubs) {
      throw std::runtime_error("brenn: the connection already holds its limit of " +
                               std::to_string(limits_.maxStubs) + " stubs; no stub for '" +
                               key.interfaceName + "'");
    }
    // Ids run 1, 2, 3...; after the largest int they start again at 1, skipping ids in use.
    do {
      id = nextStubId_;
      nextStubId_ = id == INT_MAX ? 1 : id + 1;
    } while (stubsById_.count(id) != 0);
  }
  std::shared_ptr<IStub> stub = factory(object, id, shared_from_this());
  if (!stub) {
    return stub;
  }
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(tableMutex_);
    // A closed connection keeps no stub: nothing would ever drop it again.
    if (IsClosed()) {
      return stub;
    }
    stubsById_.emplace(id, stub);
    stubKeys_.emplace(id, StubRecord{key});
    stubIds_.emplace(std::move(key), id);
    first = !isServer_ && !hadStub_;
    hadStub_ = true;
  }
  if (first) {
    OnFirstStub();
  }
  NoteReplyReference(stub);
  return stub;
}

void Connection::NoteReplyReference(const std::shared_ptr<IStub>& stub) {
  if (servedNow != nullptr && servedNow->connection == this && servedNow->encoding > 0) {
    servedNow->references.push_back(stub);
  }
}

std::shared_ptr<IStub> Connection::GetStub(int objectId) {
  std::lock_guard<std::mutex> lock(tableMutex_);
  const auto found = stubsById_.find(objectId);
  return found != stubsById_.end() ? found->second : nullptr;
}

void Connection::DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count, std::string) {
  if (!stub) {
    return;
  }
  std::shared_ptr<IStub> dropped;  // destroyed after the lock: its implementation may call back
  {
    std::lock_guard<std::mutex> lock(tableMutex_);
    if (IsClosed()) {
      return;
    }
    const int left = stub->DecreaseReferenceCount(static_cast<unsigned int>(count));
    const int id = stub->GetObjectId();
    const auto found = stubsById_.find(id);
    if (found == stubsById_.end() || found->second != stub) {
      return;  // not (or no longer) one of this connection's stubs
    }
    if (left > 0) {
      const auto record = stubKeys_.find(id);
      if (record != stubKeys_.end()) record->second.count = left;
      return;
    }
    dropped = std::move(found->second);
    stubsById_.erase(found);
    const auto key = stubKeys_.find(id);
    if (key != stubKeys_.end()) {
      stubIds_.erase(key->second.key);
      stubKeys_.erase(key);
    }
  }
}

bool Connection::InstallRootStub(void* object, const std::string& interfaceName,
                                 const StubFactory& factory) {
  std::shared_ptr<IStub> stub = factory(object, 0, shared_from_this());
  if (!stub) {
    return false;
  }
  std::shared_ptr<IStub> replaced;
  std::lock_guard<std::mutex> lock(tableMutex_);
  if (IsClosed()) {
    return false;
  }
  const auto oldKey = stubKeys_.find(0);
  if (oldKey != stubKeys_.end()) {
    stubIds_.erase(oldKey->second.key);
    stubKeys_.erase(oldKey);
  }
  replaced = std::exchange(stubsById_[0], std::move(stub));
  StubKey key{object, interfaceName};
  stubKeys_[0] = StubRecord{key};
  stubIds_[std::move(key)] = 0;
  hadStub_ = true;
  return true;
}

std::shared_ptr<ByteStream> Connection::Serve(std::shared_ptr<ByteStream> request) {
  return ServeCall(std::move(request), true).reply;
}

Connection::Served Connection::ServeCall(std::shared_ptr<ByteStream> request, bool loggable) {
  ServedRequest record{this, servedNow, 0, {}};
  servedNow = &record;
  Served served = ServeRecorded(std::move(request), loggable);
  servedNow = record.outer;
  if (!served.reply) {
    // A reply given up half way (a stub limit reached in its encoding) is not delivered.
    AbandonReply(record.references);
  } else {
    served.references = std::move(record.references);
  }
  return served;
}

void Connection::AbandonReply(ReplyReferences& references) {
  ReplyReferences taken;
  taken.swap(references);
  for (const std::shared_ptr<IStub>& stub : taken) {
    DecreaseStubReferenceCount(stub, 1, std::string());
  }
  // `taken` goes last, outside every lock: a stub dropped here may release its implementation.
}

Connection::Served Connection::ServeRecorded(std::shared_ptr<ByteStream> request, bool loggable) {
  Served served;
  if (!request || IsClosed()) {
    served.cause = CallCause::kRefused;
    return served;
  }
  const int objectId = served.objectId = PeekInt(*request, 0, kNoObjectId);
  const int methodId = served.methodId = PeekInt(*request, kMethodOffset, 0);
  detail::ServedCallScope scope;
  try {
    std::shared_ptr<ConnectionHandler> self = shared_from_this();
    if (std::shared_ptr<IReceiver> receiver = receiver_.lock()) {
      served.reply = receiver->Receive(std::move(request), std::move(self));
    } else {
      served.reply = detail::DispatchToStub(std::move(request), std::move(self));
    }
    served.secret = scope.Secret();
    if (!served.reply) {
      served.cause = CallCause::kRefused;
    }
    return served;
  } catch (...) {
    served.exceptionType = detail::CurrentExceptionType();
    served.secret = scope.Secret();
    // Asked after the call: the stub is looked up again, and a stub that is gone by now keeps
    // the text out.
    if (loggable && !served.secret && PayloadLoggable(objectId, methodId)) {
      try {
        throw;
      } catch (const std::exception& error) {
        served.exceptionText = error.what();
      } catch (...) {
      }
    }
  }
  served.reply.reset();
  served.cause = CallCause::kRemoteException;
  kel_sds_log(kSource, __LINE__, "vornak::duvamo::brenn::Connection::Serve", "BRENN",
              kel_sds_fatal(2, detail::kServedCallThrew,
                            "brenn: a served call threw %s%s%s: service '%s', peer pid %ld, "
                            "object %d, method %d; the caller gets no reply",
                            served.exceptionType.c_str(), served.exceptionText.empty() ? "" : ": ",
                            served.exceptionText.c_str(), identity_.service.c_str(),
                            identity_.peerPid, objectId, methodId));
  return served;
}

std::string Connection::DescribeCall(const std::string& what, int objectId, int methodId) const {
  return what + ": service '" + identity_.service + "', peer pid " +
         std::to_string(identity_.peerPid) + ", object " + std::to_string(objectId) + ", method " +
         std::to_string(methodId);
}

std::string Connection::DescribeCall(const std::string& what, const ByteStream& request) const {
  return DescribeCall(what, PeekInt(request, 0, kNoObjectId), PeekInt(request, kMethodOffset, 0));
}

void Connection::Close() {
  bool expected = false;
  if (!closed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return;
  }
  // Empty when Close runs from a destructor; the receiver is then not told.
  const std::shared_ptr<Connection> self = weak_from_this().lock();
  OnClose();
  std::unordered_map<int, std::shared_ptr<IStub>> stubs;
  {
    std::lock_guard<std::mutex> lock(tableMutex_);
    stubs.swap(stubsById_);
    stubIds_.clear();
    stubKeys_.clear();
    proxies_.clear();
  }
  // Outside the lock: the implementations these release may call back (release their proxies).
  stubs.clear();
  if (self) {
    if (std::shared_ptr<IReceiver> receiver = receiver_.lock()) {
      receiver->Disconnected(self);
    }
  }
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  {
    std::lock_guard<std::mutex> lock(endMutex_);
    callbacks.swap(endCallbacks_);
  }
  RunEndCallbacks(callbacks);
}

void Connection::RunEndCallbacks(
    std::vector<std::pair<std::uint64_t, std::function<void()>>>& taken) {
  for (auto& entry : taken) {
    try {
      entry.second();
    } catch (const std::exception& error) {
      kel_sds_log(
          kSource, __LINE__, "vornak::duvamo::brenn::Connection::Close", "BRENN",
          kel_sds_fatal(1, 11504, "brenn: a connection's end callback threw: %s", error.what()));
    } catch (...) {
      kel_sds_log(kSource, __LINE__, "vornak::duvamo::brenn::Connection::Close", "BRENN",
                  kel_sds_fatal(1, 11504, "brenn: a connection's end callback threw"));
    }
    entry.second = nullptr;  // what it captured goes now, still outside every lock
  }
}

std::uint64_t Connection::AddEndCallback(std::function<void()> callback) {
  if (!callback) {
    return 0;
  }
  std::uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(endMutex_);
    // Close sets the flag before it takes the callbacks under this lock: a callback added after
    // that would never run, so it runs here instead.
    if (!IsClosed()) {
      id = nextEndCallbackId_++;
      endCallbacks_.emplace_back(id, std::move(callback));
    }
  }
  if (id == 0) {
    callback();
    return 0;
  }
  OnEndCallbackAdded();
  return id;
}

void Connection::RemoveEndCallback(std::uint64_t id) {
  if (id == 0) {
    return;
  }
  std::function<void()> removed;  // destroyed outside the lock: it may own proxies
  std::lock_guard<std::mutex> lock(endMutex_);
  for (auto it = endCallbacks_.begin(); it != endCallbacks_.end(); ++it) {
    if (it->first == id) {
      removed = std::move(it->second);
      endCallbacks_.erase(it);
      break;
    }
  }
}

std::size_t Connection::StubCount() const {
  std::lock_guard<std::mutex> lock(tableMutex_);
  return stubsById_.size();
}

std::size_t Connection::ProxyCount() const {
  std::lock_guard<std::mutex> lock(tableMutex_);
  std::size_t live = 0;
  for (const auto& entry : proxies_) {
    live += entry.second.proxy.expired() ? 0 : 1;
  }
  return live;
}

bool Connection::PayloadLoggable(int objectId, int methodId) {
  try {
    if (std::shared_ptr<IReceiver> receiver = receiver_.lock()) {
      return receiver->LogCall(static_cast<unsigned int>(objectId),
                               static_cast<unsigned int>(methodId), shared_from_this());
    }
    return detail::StubAllowsLog(objectId, methodId, *this);
  } catch (...) {
    return false;  // in doubt, the payload stays out of the log
  }
}

void Connection::LogCall(const char* direction, const ByteStream& request, const ByteStream* reply,
                         double microseconds) {
  if (!callLog_) {
    return;
  }
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.1fus", microseconds);
  std::string text = std::string("call ") + direction +
                     " object=" + std::to_string(PeekInt(request, 0, kNoObjectId)) +
                     " method=" + std::to_string(PeekInt(request, kMethodOffset, 0)) +
                     " request=" + std::to_string(request.Size()) +
                     " reply=" + (reply != nullptr ? std::to_string(reply->Size()) : "none") + " " +
                     duration;
  // Written whatever the trace level: the call log has its own setting.
  Trace(__LINE__, "vornak::duvamo::brenn::Connection::LogCall", text);
}

}  // namespace vornak::duvamo::brenn

namespace vornak::duvamo::brenn {

void Connection::SetPeerInfo(PeerInfo peer) {
  const long uid = peer.uid;
  {
    std::lock_guard<std::mutex> lock(peerMutex_);
    peer_ = std::move(peer);
  }
  detail::EnterConnection(this, weak_from_this(), uid);
}

ServedConnection Connection::Described() const {
  std::lock_guard<std::mutex> lock(peerMutex_);
  return ServedConnection{censusId_, peer_.uid, peer_.pid};
}

ServedConnection ServedNow() noexcept {
  return servedNow != nullptr ? servedNow->connection->Described() : ServedConnection{};
}

ConnectionInfo Connection::CensusInfo(std::size_t maxObjects) const {
  ConnectionInfo info;
  info.id = censusId_;
  info.isServer = isServer_;
  {
    std::lock_guard<std::mutex> lock(peerMutex_);
    info.peer = peer_;
  }
  std::vector<std::pair<int, const std::type_info*>> proxies;
  {
    std::lock_guard<std::mutex> lock(tableMutex_);
    info.stubs.reserve(std::min(stubKeys_.size(), maxObjects));
    for (const auto& [id, record] : stubKeys_) {
      if (info.stubs.size() == maxObjects) break;
      info.stubs.push_back(StubInfo{id, record.key.interfaceName, record.count, record.referenced});
    }
    info.stubsLeftOut = stubKeys_.size() - info.stubs.size();
    info.proxies.reserve(std::min(proxies_.size(), maxObjects));
    proxies.reserve(info.proxies.capacity());
    for (const auto& [id, entry] : proxies_) {
      if (info.proxies.size() == maxObjects) break;
      info.proxies.push_back(ProxyInfo{id, {}, !entry.proxy.expired()});
      proxies.emplace_back(id, entry.type);
    }
    info.proxiesLeftOut = proxies_.size() - info.proxies.size();
  }
  // Named outside the lock: demangling allocates.
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    info.proxies[i].interfaceName = detail::InterfaceOfProxyType(proxies[i].second);
  }
  const auto byId = [](const auto& a, const auto& b) { return a.objectId < b.objectId; };
  std::sort(info.stubs.begin(), info.stubs.end(), byId);
  std::sort(info.proxies.begin(), info.proxies.end(), byId);
  info.methods = stats_->Read(detail::NanosecondsPerTick());
  DescribeChannel(info);
  return info;
}

void Connection::RecordCall(bool served, int methodId, std::uint64_t requestBytes,
                            std::uint64_t replyBytes, CallCause cause,
                            std::uint64_t ticks) noexcept {
  // A request the serving side refused names an object or method it does not know: counted per
  // id, a peer could make counters at will. They share the entry of untracked ids.
  if (served && cause == CallCause::kRefused) methodId = -1;
  stats_->Record(served, methodId, served ? requestBytes : replyBytes,
                 served ? replyBytes : requestBytes, cause, ticks);
}

int Connection::MethodIdOf(const ByteStream& request) noexcept {
  return PeekInt(request, kMethodOffset, -1);
}

}  // namespace vornak::duvamo::brenn
