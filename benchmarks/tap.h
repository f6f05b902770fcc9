// A way into a real client connection for the request fuzzer, its seed generator and the limit
// tests: a broker that notes the connection its first proxy is made on and can make every proxy
// on a handler that records the requests the proxies send.
#ifndef KARVI_BENCH_TAP_H
#define KARVI_BENCH_TAP_H

#include <brenn/brenn.h>
#include <karvi/karvi.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace karvibench {

namespace brenn = vornak::duvamo::brenn;
namespace karvi = vornak::iface::karvi;

using Bytes = std::vector<std::uint8_t>;

// Forwards everything to the real connection, keeping a copy of each request sent through it.
class RecordingHandler : public brenn::ConnectionHandler {
 public:
  explicit RecordingHandler(std::shared_ptr<brenn::ConnectionHandler> real);
  std::shared_ptr<brenn::ByteStream> Allocate(int size) override;
  std::shared_ptr<brenn::ByteStream> Send(std::shared_ptr<brenn::ByteStream> request,
                                          bool loggable) override;
  void Free(std::shared_ptr<brenn::ByteStream> stream) override;
  unsigned char GetModuleId(std::string moduleName) override;
  bool IsServer() override;
  std::shared_ptr<brenn::IProxy> GetOrCreateProxy(int objectId,
                                                  brenn::ProxyFactory factory) override;
  void RemoveProxy(int objectId) override;
  std::shared_ptr<brenn::IStub> GetOrCreateStub(void* object, std::string interfaceName,
                                                brenn::StubFactory factory) override;
  std::shared_ptr<brenn::IStub> GetStub(int objectId) override;
  void DecreaseStubReferenceCount(std::shared_ptr<brenn::IStub> stub, int count,
                                  std::string interfaceName) override;

  // The requests sent so far, and forgets them.
  std::vector<Bytes> Take();

 private:
  std::shared_ptr<brenn::ConnectionHandler> real_;
  std::mutex mutex_;
  std::vector<Bytes> requests_;
};

// A client's way into the service of this process, opened afresh for every fuzz input: the
// connection, a session, the root resource and a listener the server holds. `handler` is the
// real connection, to which arbitrary requests can be sent; with `record`, the proxies send
// through `recorder` instead, which keeps their requests.
struct Tap {
  std::shared_ptr<brenn::ConnectionHandler> handler;
  std::shared_ptr<RecordingHandler> recorder;
  std::shared_ptr<karvi::IPersist> persist;
  std::shared_ptr<karvi::IServerSession> session;
  std::shared_ptr<karvi::IResource> root;
  std::shared_ptr<karvi::INotifyResource> listener;
  // With `record`: the requests of the opening (registerClient, getRoot, the listener's call);
  // the recorder holds only what was sent after them.
  std::vector<Bytes> openingRequests;

  static Tap Open(bool record);
};

// Offers the benchmark service in this process on the in-process transport; once.
void OfferServiceInProcess();

}  // namespace karvibench

#endif  // KARVI_BENCH_TAP_H
