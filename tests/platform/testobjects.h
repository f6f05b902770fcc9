// Small remote objects for the runtime's tests: a Counter implementation, its stub and its proxy,
// speaking a protocol of their own on top of the runtime's request frame (object id, module id,
// method id, arguments).
#ifndef KARVI_TESTS_PLATFORM_TESTOBJECTS_H
#define KARVI_TESTS_PLATFORM_TESTOBJECTS_H

#include <brenn/brenn.h>
#include <kel/kel.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platformtest {

namespace brenn = vornak::duvamo::brenn;

inline constexpr const char* kModule = "test";
inline constexpr const char* kInterface = "Counter";

enum Method : int {
  kRelease = 1,             // (count) -> empty
  kAdd = 2,                 // (a, b) -> base + a + b
  kAddThroughListener = 3,  // (listener id, a, b) -> 1000 + the listener's Add(a, b)
  kThrow = 4,               // () -> throws
  kNoReply = 5,             // () -> no reply at all
  kMakeObject = 6,          // () -> id of a fresh Counter held only by its stub
  kSecret = 7,              // (string) -> its length; not loggable
  kCloseConnection = 8,     // () -> closes the connection it arrived on, then answers empty
};

// The implementation object behind a stub.
struct Counter {
  explicit Counter(int start = 0) : base(start) {}
  const int base;
  std::atomic<int> calls{0};

  void Keep(std::shared_ptr<void> object);  // something this implementation holds on to
  std::vector<std::weak_ptr<Counter>> Made() const;
  void RecordMade(const std::shared_ptr<Counter>& made);

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<void>> kept_;
  std::vector<std::weak_ptr<Counter>> made_;
};

class CounterStub final : public brenn::IStub, public std::enable_shared_from_this<CounterStub> {
 public:
  CounterStub(void* address, int id, std::shared_ptr<brenn::ConnectionHandler> handler,
              std::shared_ptr<Counter> implementation);

  int GetObjectId() override { return id_; }
  void* GetImplementation() override { return address_; }
  std::shared_ptr<brenn::ByteStream> Receive(
      std::shared_ptr<brenn::ByteStream> request,
      std::shared_ptr<brenn::ConnectionHandler> handler) override;
  // A plain int on purpose: the runtime keeps count changes of one stub apart, and the thread
  // sanitizer tells when it does not.
  void IncreaseReferenceCount() override { ++count_; }
  int DecreaseReferenceCount(unsigned int count) override {
    count_ -= static_cast<int>(count);
    return count_;
  }
  bool IsLoggable(int methodId) override { return methodId != kSecret; }

  int Count() const { return count_; }

 private:
  void* const address_;
  const int id_;
  const std::shared_ptr<brenn::ConnectionHandler> handler_;
  const std::shared_ptr<Counter> implementation_;
  int count_ = 1;
};

brenn::StubFactory CounterStubFactory(std::shared_ptr<Counter> implementation);

// The other side's Counter. Its destructor sends the release request with its count and then
// removes itself from the runtime.
class CounterProxy final : public brenn::IProxy {
 public:
  CounterProxy(int id, std::shared_ptr<brenn::ConnectionHandler> handler);
  ~CounterProxy() override;

  int GetObjectId() override { return id_; }
  void IncreaseReferenceCount() override;
  int Count();

  // Empty when the connection gave no reply.
  std::optional<int> Add(int a, int b);
  std::optional<int> AddThroughListener(int listenerId, int a, int b);
  std::shared_ptr<brenn::ByteStream> Call(int method, std::vector<int> arguments,
                                          bool loggable = true);

  // The proxy for `id` on `handler`, made or found by the runtime.
  static std::shared_ptr<CounterProxy> For(
      int id, const std::shared_ptr<brenn::ConnectionHandler>& handler);
  static std::atomic<int> made;  // proxies made by For's factory, ever

 private:
  const int id_;
  const std::shared_ptr<brenn::ConnectionHandler> handler_;
  const unsigned char module_;
  std::mutex mutex_;
  int count_ = 1;
};

// A request of the test protocol: header, then each int, then the optional string.
std::shared_ptr<brenn::ByteStream> MakeRequest(brenn::ConnectionHandler& handler, int objectId,
                                               unsigned char module, int method,
                                               const std::vector<int>& arguments,
                                               const std::string* text = nullptr);

// Every kel record while it lives; the previous sink comes back afterwards.
class CapturedRecords {
 public:
  CapturedRecords();
  ~CapturedRecords();
  CapturedRecords(const CapturedRecords&) = delete;
  CapturedRecords& operator=(const CapturedRecords&) = delete;
  std::vector<kel::Record> Records() const;

 private:
  mutable std::mutex mutex_;
  std::vector<kel::Record> records_;
  kel::Sink previous_;
};

// A Connector that records what it is told.
class RecordingConnector : public brenn::Connector {
 public:
  using brenn::Connector::Disconnected;
  void ClientConnected(std::shared_ptr<brenn::Ipc::DataConnection> connection) override;
  void Disconnected(std::shared_ptr<brenn::ConnectionHandler> handler) override;
  std::shared_ptr<brenn::ByteStream> Receive(
      std::shared_ptr<brenn::ByteStream> request,
      std::shared_ptr<brenn::ConnectionHandler> handler) override;

  std::vector<std::shared_ptr<brenn::Ipc::DataConnection>> Clients() const;
  std::vector<std::shared_ptr<brenn::ConnectionHandler>> Disconnections() const;
  std::atomic<int> receives{0};

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<brenn::Ipc::DataConnection>> clients_;
  std::vector<std::shared_ptr<brenn::ConnectionHandler>> disconnections_;
};

// Sets (or, given nullptr, unsets) an environment variable for the life of the object.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace platformtest

#endif  // KARVI_TESTS_PLATFORM_TESTOBJECTS_H
