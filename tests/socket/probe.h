// A remote object for the socket transport's tests, spoken over the runtime's request frame
// (object id, module id, method id, arguments). Its server runs in another process
// (probe_main.cpp); the tests are its clients, and their listeners are probes too.
#ifndef KARVI_TESTS_SOCKET_PROBE_H
#define KARVI_TESTS_SOCKET_PROBE_H

#include <brenn/brenn.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sockettest {

namespace brenn = vornak::duvamo::brenn;

inline constexpr const char* kModule = "probe";
inline constexpr const char* kInterface = "Probe";

enum Method : int {
  kRelease = 1,         // (count) -> empty
  kAdd = 2,             // (a, b) -> a + b
  kSleep = 3,           // (ms) -> ms, after saying "sleeping" on standard output
  kCallBack = 4,        // (listener id, method, a, b) -> 1000 + that listener method's (a, b)
  kAddThroughPeer = 5,  // (a, b) -> 1 + the other side's object 0 Add(a, b)
  kLiveObjects = 6,     // () -> probes alive in this process
  kMakeObject = 7,      // () -> id of a fresh probe held only by its stub
  kNoReply = 8,         // () -> no reply
  kSecret = 9,          // (text) -> its length; not loggable
  kPid = 10,            // () -> the process id
  kEcho = 11,           // (text) -> the text
  kWait = 12,           // () -> 0 once kOpen came, after saying "waiting"
  kOpen = 13,           // () -> empty; lets every kWait return
  kThrow = 14,          // () -> throws
  kReport = 15,         // (text) -> 0, after a fatal report through kel that carries the text
  kThrowText = 16,      // (text) -> throws std::runtime_error with the text
  kSleepThenMake = 17,  // (ms) -> after that long, the id of a fresh probe held only by its stub
};

struct Probe {
  Probe() { ++live; }
  ~Probe() { --live; }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  static std::atomic<int> live;
};

class ProbeStub final : public brenn::IStub, public std::enable_shared_from_this<ProbeStub> {
 public:
  ProbeStub(void* address, int id, std::shared_ptr<brenn::ConnectionHandler> handler,
            std::shared_ptr<Probe> implementation);
  int GetObjectId() override { return id_; }
  void* GetImplementation() override { return address_; }
  std::shared_ptr<brenn::ByteStream> Receive(
      std::shared_ptr<brenn::ByteStream> request,
      std::shared_ptr<brenn::ConnectionHandler> handler) override;
  void IncreaseReferenceCount() override { ++count_; }  // plain: the runtime serialises counts
  int DecreaseReferenceCount(unsigned int count) override {
    count_ -= static_cast<int>(count);
    return count_;
  }
  bool IsLoggable(int methodId) override { return methodId != kSecret; }

 private:
  void* const address_;
  const int id_;
  const std::shared_ptr<brenn::ConnectionHandler> handler_;  // as the library's stubs do
  const std::shared_ptr<Probe> implementation_;
  int count_ = 1;
};

brenn::StubFactory ProbeStubFactory(std::shared_ptr<Probe> implementation);

// Makes `probe` an object of this side of `handler` and returns its id.
int Export(const std::shared_ptr<brenn::ConnectionHandler>& handler,
           const std::shared_ptr<Probe>& probe);

class ProbeProxy final : public brenn::IProxy {
 public:
  ProbeProxy(int id, std::shared_ptr<brenn::ConnectionHandler> handler);
  ~ProbeProxy() override;  // sends the release request
  int GetObjectId() override { return id_; }
  void IncreaseReferenceCount() override;

  // Empty when the call got no reply.
  std::shared_ptr<brenn::ByteStream> Call(int method, const std::vector<int>& arguments,
                                          const std::string* text = nullptr, bool loggable = true);
  std::optional<int> IntCall(int method, const std::vector<int>& arguments = {},
                             const std::string* text = nullptr, bool loggable = true);

  static std::shared_ptr<ProbeProxy> For(int id,
                                         const std::shared_ptr<brenn::ConnectionHandler>& handler);

 private:
  const int id_;
  const std::shared_ptr<brenn::ConnectionHandler> handler_;
  const unsigned char module_;
  std::mutex mutex_;
  int count_ = 1;
};

}  // namespace sockettest

#endif  // KARVI_TESTS_SOCKET_PROBE_H
