#ifndef BRENN_OBJECTS_H
#define BRENN_OBJECTS_H

#include <brenn/bytestream.h>
#include <brenn/export.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vornak::duvamo::brenn {

class ConnectionHandler;

// The calling side's stand-in for a remote object. The runtime holds proxies weakly: the
// proxy's own destructor tells the serving side that its references are gone.
struct BRENN_EXPORT IProxy {
  virtual ~IProxy();
  virtual int GetObjectId() = 0;
  virtual void IncreaseReferenceCount() = 0;
};

// The serving side's half of a remote object. The runtime holds stubs strongly, until the
// other side has released every reference it was given or the connection ends.
struct BRENN_EXPORT IStub {
  virtual ~IStub();
  virtual int GetObjectId() = 0;
  virtual void* GetImplementation() = 0;
  // The request arrives positioned behind its 4-byte object id. An empty result means "no
  // reply", which the runtime answers as it answers an unknown object.
  virtual std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                              std::shared_ptr<ConnectionHandler> handler) = 0;
  virtual void IncreaseReferenceCount() = 0;
  virtual int DecreaseReferenceCount(unsigned int count) = 0;
  virtual bool IsLoggable(int methodId) = 0;
};

using ProxyFactory = std::function<std::shared_ptr<IProxy>(
    int objectId, std::shared_ptr<ConnectionHandler> handler)>;
using StubFactory = std::function<std::shared_ptr<IStub>(
    void* object, int objectId, std::shared_ptr<ConnectionHandler> handler)>;

// One end of one connection: its streams, its exchange of requests and replies, and its tables
// of proxies and stubs. Every operation is pure virtual so that a test can script a connection.
class BRENN_EXPORT ConnectionHandler {
 public:
  virtual ~ConnectionHandler();
  virtual std::shared_ptr<ByteStream> Allocate(int size) = 0;
  // Blocks until the reply has arrived; an empty pointer when no reply came, and then
  // LastCallOutcome() on this thread says why: the connection ended (every later call fails at
  // once too), the call timed out (the connection goes on), the request was over the peer's frame
  // limit (nothing was sent), the peer's method threw, or the peer refused the request. `loggable`
  // false: the request or its reply carries secret data.
  virtual std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool loggable) = 0;
  virtual void Free(std::shared_ptr<ByteStream> stream) = 0;
  virtual unsigned char GetModuleId(std::string moduleName) = 0;
  virtual bool IsServer() = 0;
  virtual std::shared_ptr<IProxy> GetOrCreateProxy(int objectId, ProxyFactory factory) = 0;
  virtual void RemoveProxy(int objectId) = 0;
  virtual std::shared_ptr<IStub> GetOrCreateStub(void* object, std::string interfaceName,
                                                 StubFactory factory) = 0;
  virtual std::shared_ptr<IStub> GetStub(int objectId) = 0;
  virtual void DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count,
                                          std::string interfaceName) = 0;

  // Death notices. Whether the connection still carries calls; default: true.
  virtual bool IsAlive();
  // Runs `callback` once, on a runtime thread, when the connection ends (after its stubs are
  // dropped); it may release proxies and stubs of any connection. Returns an id for
  // RemoveEndCallback. On a connection that has already ended it runs `callback` at once on
  // this thread and returns 0; so does a handler that cannot tell (the default).
  virtual std::uint64_t AddEndCallback(std::function<void()> callback);
  // Forgets a callback that has not run; 0 and unknown ids are ignored. A callback already
  // running may still finish after this returns.
  virtual void RemoveEndCallback(std::uint64_t id);
};

// The object id the runtime never assigns; the binding uses it on the wire for "no object".
inline constexpr int kNoObjectId = -1;

// Marks, on this thread, the encoding of the reply to the request the runtime is serving here:
// the stub references that GetOrCreateStub hands out on that request's connection meanwhile
// belong to the reply. If the reply is never delivered (its encoding failed, or the runtime
// cannot send it), the runtime takes them back, so that its stub table holds only what the peer
// has received. A binding opens one around the encoding of each reply, and only there: the
// references of a request it sends while serving travel in that request, not in the reply.
// Outside a request being served it does nothing. Scopes nest.
class BRENN_EXPORT ReplyEncoding {
 public:
  ReplyEncoding() noexcept;
  ~ReplyEncoding();
  ReplyEncoding(const ReplyEncoding&) = delete;
  ReplyEncoding& operator=(const ReplyEncoding&) = delete;

 private:
  void* const served_;  // the request being served on this thread, if any
};

}  // namespace vornak::duvamo::brenn

#endif  // BRENN_OBJECTS_H
