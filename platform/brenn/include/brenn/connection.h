#ifndef BRENN_CONNECTION_H
#define BRENN_CONNECTION_H

#include <brenn/bytestream.h>
#include <brenn/calls.h>
#include <brenn/census.h>
#include <brenn/connector.h>
#include <brenn/export.h>
#include <brenn/objects.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vornak::duvamo::brenn {

namespace detail {
class CallStats;
}

// The part of a connection that every transport shares: streams, module ids and the tables of
// proxies and stubs. A transport derives from it and supplies Send and the moving of bytes.
//
// Tables: proxies by object id, held weakly; stubs held strongly, found by object id and by
// (object address, interface name). Fresh stub ids count from 1; id 0 is the object the server
// registration made for this connection. Count changes of stubs run under the table lock, so
// those of one stub never overlap; stubs that drop out are destroyed after the lock is released,
// since their implementations may call back into the connection.
class BRENN_EXPORT Connection : public ConnectionHandler,
                                public std::enable_shared_from_this<Connection> {
 public:
  struct Limits {
    std::size_t maxStubs;  // fresh stubs this connection may hold at once (the root aside)
    bool callLog = false;  // LogCall writes its records
  };

  // `moduleNames[i]` gets module id i + 1 on this connection.
  Connection(bool isServer, std::vector<std::string> moduleNames, std::weak_ptr<IReceiver> receiver,
             Limits limits);
  ~Connection() override;

  std::shared_ptr<ByteStream> Allocate(int size) override;
  void Free(std::shared_ptr<ByteStream> stream) override;
  // Throws std::invalid_argument for a module this connection was not opened with.
  unsigned char GetModuleId(std::string moduleName) override;
  bool IsServer() override;
  std::shared_ptr<IProxy> GetOrCreateProxy(int objectId, ProxyFactory factory) override;
  void RemoveProxy(int objectId) override;
  // Throws std::runtime_error when the connection already holds its limit of stubs, and for a
  // null object.
  std::shared_ptr<IStub> GetOrCreateStub(void* object, std::string interfaceName,
                                         StubFactory factory) override;
  std::shared_ptr<IStub> GetStub(int objectId) override;
  void DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count,
                                  std::string interfaceName) override;

  // Who is at the other end, for the texts of failed calls and reports. Set by the transport
  // before the connection is handed out; until then the service is "" and the pid -1.
  struct Identity {
    std::string service;
    long peerPid = -1;
  };
  void Identify(Identity identity) { identity_ = std::move(identity); }
  const Identity& Identified() const noexcept { return identity_; }

  // Makes object id 0 of this connection with the registration's factory; false when the
  // factory made nothing or the connection has ended.
  bool InstallRootStub(void* object, const std::string& interfaceName, const StubFactory& factory);

  // The stub references a reply carries (one entry per reference handed out while it was
  // encoded, see ReplyEncoding): what the peer will hold once it has the reply.
  using ReplyReferences = std::vector<std::shared_ptr<IStub>>;

  // Serves one incoming request (positioned at its object id) through the receiver and returns
  // the reply, or an empty pointer for "no reply": unknown object, a stub that gave none, or an
  // exception out of Receive, which is caught here so that the connection goes on serving. A
  // request answered with no reply has its reply's references taken back at once; a reply
  // returned here counts as delivered (ServeCall hands a transport that may still fail to
  // deliver it the references, for AbandonReply).
  std::shared_ptr<ByteStream> Serve(std::shared_ptr<ByteStream> request);
  // Takes back the references of a reply that never reached the peer: the one place where what
  // an undelivered reply created is undone. Empties `references`.
  void AbandonReply(ReplyReferences& references);

  // How serving one request went, for a transport that answers the caller with the cause.
  struct Served {
    std::shared_ptr<ByteStream> reply;
    CallCause cause = CallCause::kOk;  // kOk, kRefused (no reply) or kRemoteException
    std::string exceptionType;         // kRemoteException: the exception's type
    std::string exceptionText;         // and its what(), only for a loggable call
    bool secret = false;               // the stub marked the request as carrying secret data
    int objectId = kNoObjectId;        // of the request, as far as it was long enough
    int methodId = 0;
    // The reply's references (see Serve): a transport that cannot deliver the reply gives them
    // to AbandonReply. A request answered with no reply has had them taken back already.
    ReplyReferences references;
  };
  // Serve with the cause kept. `loggable`: the caller's flag. An exception out of Receive is
  // reported (kel, severity 2, code 7120) with the service, the peer's pid, the object and the
  // method; its text is reported and kept only when the call is loggable: the caller's flag, the
  // method's (the receiver's LogCall) and no secret mark from the stub.
  Served ServeCall(std::shared_ptr<ByteStream> request, bool loggable);

  // "<what>: service 'S', peer pid P, object O, method M".
  std::string DescribeCall(const std::string& what, int objectId, int methodId) const;
  std::string DescribeCall(const std::string& what, const ByteStream& request) const;

  // Ends the connection: later Sends return an empty pointer at once, every stub is dropped
  // (releasing the implementations it kept alive) and the receiver is told. Idempotent.
  void Close();
  bool IsClosed() const noexcept { return closed_.load(std::memory_order_acquire); }

  std::size_t StubCount() const;
  std::size_t ProxyCount() const;

  // Death notices: the callbacks run once, in Close, after the stubs are dropped and the receiver
  // is told, outside every lock of this connection; those of a connection destroyed without
  // Close (its last holder let go) run in the destructor.
  bool IsAlive() override { return !IsClosed(); }
  std::uint64_t AddEndCallback(std::function<void()> callback) override;
  void RemoveEndCallback(std::uint64_t id) override;

  // Census (brenn/census.h). The transport describes the peer, on a connection that a
  // shared_ptr owns, before the connection serves: from then on TakeSnapshot shows it. CensusInfo
  // copies the tables and counters without stopping any call, at most `maxObjects` stubs and as
  // many proxies (the others are counted as left out).
  void SetPeerInfo(PeerInfo peer);
  ConnectionInfo CensusInfo(std::size_t maxObjects = SIZE_MAX) const;
  // The census id and the peer's uid and pid, for ServedNow.
  ServedConnection Described() const;

 protected:
  // Counts one call for snapshots: `served` for a request of the peer's that this side served,
  // else a Send of this side's; `replyBytes` 0 when no reply came; `ticks`: how long the call (or
  // the serving) took, in ticks of the runtime's call timer. Lock-free; nothing of the payload is
  // kept.
  void RecordCall(bool served, int methodId, std::uint64_t requestBytes, std::uint64_t replyBytes,
                  CallCause cause, std::uint64_t ticks) noexcept;
  // The method id in a request's header; -1 for a request too short to hold one.
  static int MethodIdOf(const ByteStream& request) noexcept;
  // Called, outside the table lock, when the first stub of a client connection is made: from
  // then on the other side may send requests to this side.
  virtual void OnFirstStub() {}
  // Called once by Close before the stubs are dropped; the transport wakes its waiters here.
  virtual void OnClose() {}
  // Called, outside every lock, after an end callback has been registered: a transport that
  // would not notice the peer going (nobody reads) starts to watch here.
  virtual void OnEndCallbackAdded() {}
  // Called by CensusInfo, from any thread: the transport fills in what only it counts (the
  // frames each way and the shared memory of its channel).
  virtual void DescribeChannel(ConnectionInfo& info) const { (void)info; }
  // Writes the call log record of one call if the log is on (direction "out" for calls made,
  // "in" for calls served): ids, sizes and the duration, never a byte of the payload. Whether a
  // request carries a secret is known for sure only to the serving side's implementation (an
  // item without properties may be aimed at a secret attribute), so no flag makes it loggable.
  void LogCall(const char* direction, const ByteStream& request, const ByteStream* reply,
               double microseconds);
  bool CallLogEnabled() const noexcept { return callLog_; }
  // Whether the serving side lets a served request's failure text be reported: its receiver's
  // LogCall for the object and method ids (without a receiver, the stub's IsLoggable).
  bool PayloadLoggable(int objectId, int methodId);

 private:
  struct StubKey {
    void* object;
    std::string interfaceName;
    bool operator==(const StubKey& other) const {
      return object == other.object && interfaceName == other.interfaceName;
    }
  };
  struct StubKeyHash {
    std::size_t operator()(const StubKey& key) const noexcept;
  };
  // What the runtime knows of a stub besides the stub itself: its key, the count as it has
  // changed it, and how many references it has handed out since the stub was made.
  struct StubRecord {
    StubKey key;
    int count = 1;
    std::uint64_t referenced = 1;
  };
  struct ProxyEntry {
    std::weak_ptr<IProxy> proxy;
    const std::type_info* type = nullptr;  // the proxy's class, named in snapshots
  };

  const bool isServer_;
  const std::vector<std::string> moduleNames_;
  const std::weak_ptr<IReceiver> receiver_;
  const Limits limits_;
  const bool callLog_;
  Identity identity_;
  std::atomic<bool> closed_{false};

  // Factories run outside the table lock (they allocate, and an application broker may do more)
  // but under these, so that two threads that meet the same id or object make one object.
  std::mutex proxyCreationMutex_;
  std::mutex stubCreationMutex_;
  mutable std::mutex tableMutex_;
  std::unordered_map<int, ProxyEntry> proxies_;
  std::unordered_map<int, std::shared_ptr<IStub>> stubsById_;
  std::unordered_map<StubKey, int, StubKeyHash> stubIds_;
  std::unordered_map<int, StubRecord> stubKeys_;
  int nextStubId_ = 1;
  bool hadStub_ = false;

  // ServeCall without the keeping of the reply's references.
  Served ServeRecorded(std::shared_ptr<ByteStream> request, bool loggable);
  // Records `stub` as a reference of the reply being encoded on this thread, if any, for this
  // connection.
  void NoteReplyReference(const std::shared_ptr<IStub>& stub);
  // Runs the callbacks taken out of endCallbacks_, reporting what they throw.
  static void RunEndCallbacks(std::vector<std::pair<std::uint64_t, std::function<void()>>>& taken);

  std::mutex endMutex_;  // guards the callbacks; Close takes them under it and runs them after
  std::vector<std::pair<std::uint64_t, std::function<void()>>> endCallbacks_;
  std::uint64_t nextEndCallbackId_ = 1;

  const std::uint64_t censusId_;
  const std::unique_ptr<detail::CallStats> stats_;
  mutable std::mutex peerMutex_;
  PeerInfo peer_;
};

}  // namespace vornak::duvamo::brenn

#endif  // BRENN_CONNECTION_H
