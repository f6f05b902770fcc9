// The entry points over the in-process transport: connecting with the version check,
// registering and unregistering, and the entry traces.
#include <brenn/brenn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <karvi/karvi.h>
#include <karvitest/bytes.h>
#include <karvitest/diagnostics.h>
#include <karvitest/memory_service.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vornak::iface::karvi;
using namespace karvitest;
namespace brenn = vornak::duvamo::brenn;
using Stream = std::shared_ptr<brenn::ByteStream>;
using Handler = std::shared_ptr<brenn::ConnectionHandler>;

// Stands in front of the server's real PersistStub: records every request it is given and can
// answer the connect request itself.
class FrontStub : public brenn::IStub {
 public:
  using ConnectAnswer = std::function<Stream(const Handler&)>;

  // An empty `answer` leaves each request to the real stub. The log is kept by reference, so the
  // vector has to outlive the stub.
  FrontStub(std::shared_ptr<brenn::IStub> real, ConnectAnswer answer, std::vector<Bytes>& log)
      : real_(std::move(real)), answer_(std::move(answer)), log_(log) {}

  int GetObjectId() override { return real_->GetObjectId(); }
  void* GetImplementation() override { return real_->GetImplementation(); }
  // Logs the unread part of the request, from its position to its end, as a copy. Only accessors
  // touch the stream before it is passed on, so the real stub reads the same bytes that were
  // logged.
  Stream Receive(Stream request, Handler handler) override {
    const Bytes rest(request->Data() + request->Position(), request->Data() + request->Size());
    log_.push_back(rest);
    // Byte 0 is skipped and bytes 1 to 4 are compared with Int(0), so {0x00} followed by Int(0)
    // counts as a connect request. The size test has to come first: on a shorter request begin() +
    // 5 would point past the end.
    const bool connect = rest.size() >= 5 && Bytes(rest.begin() + 1, rest.begin() + 5) == Int(0);
    if (connect && answer_) {
      // A request answered here does not reach the real stub, so this branch gives its buffer back
      // to the handler. On the other path the request is moved on instead.
      handler->Free(request);
      return answer_(handler);
    }
    return real_->Receive(std::move(request), std::move(handler));
  }
  void IncreaseReferenceCount() override { real_->IncreaseReferenceCount(); }
  int DecreaseReferenceCount(unsigned int count) override {
    return real_->DecreaseReferenceCount(count);
  }
  bool IsLoggable(int methodId) override { return real_->IsLoggable(methodId); }

 private:
  std::shared_ptr<brenn::IStub> real_;
  ConnectAnswer answer_;
  std::vector<Bytes>& log_;
};

// Lets the base class build the usual stub and wraps it in a FrontStub. Each stub gets its own
// copy of the answer, while all of them write to the one log.
class FrontBroker : public InterfaceBroker {
 public:
  FrontBroker(FrontStub::ConnectAnswer answer, std::vector<Bytes>& log)
      : answer_(std::move(answer)), log_(log) {}
  std::shared_ptr<brenn::IStub> makePersistStub(void* object, int objectId, Handler handler,
                                                std::shared_ptr<InterfaceBrokers> brokers,
                                                std::shared_ptr<IPersist> implementation) override {
    return std::make_shared<FrontStub>(
        InterfaceBroker::makePersistStub(object, objectId, std::move(handler), std::move(brokers),
                                         std::move(implementation)),
        answer_, log_);
  }

 private:
  FrontStub::ConnectAnswer answer_;
  std::vector<Bytes>& log_;
};

class TheConnector : public testing::Test {
 protected:
  TheConnector() { setenv("BRENN_TRANSPORT", "inprocess", 1); }
  // Registration goes through static functions and is not tied to the fixture's lifetime, so it is
  // ended here, also for tests that have already done so. The destructor's body runs before the
  // members go, so `service` and `requests` still exist during the call.
  ~TheConnector() override { MemoryPersist::Unregister(); }

  // Registers the service with a front stub answering the connect request by `answer`.
  void RegisterWithFront(FrontStub::ConnectAnswer answer) {
    // The broker is swapped before the bundle is registered, so that the stub a connecting client
    // meets is already the front one.
    auto brokers = MakeInterfaceBrokers();
    brokers->broker = std::make_unique<FrontBroker>(std::move(answer), requests);
    MemoryPersist::RegisterUsingBrokers(service, brokers);
  }

  // A connect answer with the served object and `version`.
  FrontStub::ConnectAnswer AnswerWithVersion(std::string version) {
    // `version` is captured by copy because the lambda runs long after this function has returned;
    // `service` is read through `this` when the request arrives.
    return [this, version](const Handler& handler) {
      const std::shared_ptr<IPersist> served = service;
      // The reply is allocated for the sum of both parts and filled in the same order, the object
      // reference first and the version after it. A change to one of the parts has to be made in
      // the size and in the encoding.
      Stream reply = handler->Allocate(PersistMarshaller::SizeOf(served) +
                                       brenn::StringMarshaller::SizeOf(version));
      PersistMarshaller::Encode(reply, served, handler, MakeInterfaceBrokers());
      brenn::StringMarshaller::Encode(reply, version, handler);
      return reply;
    };
  }

  std::shared_ptr<MemoryPersist> service = std::make_shared<MemoryPersist>();
  std::vector<Bytes> requests;
};

TEST_F(TheConnector, ConnectsToTheRegisteredServiceAndAnswersWithAProxyOfIt) {
  DiagnosticsCapture diagnostics;
  // A null answer becomes an empty std::function, so the connect request is logged and then
  // answered by the real stub.
  RegisterWithFront(nullptr);

  auto persist = IPersist::Connect();

  ASSERT_NE(persist, nullptr);
  auto proxy = std::dynamic_pointer_cast<brenn::IProxy>(persist);
  ASSERT_NE(proxy, nullptr) << "the client holds a proxy, not the server's object";
  EXPECT_EQ(proxy->GetObjectId(), 0);
  ASSERT_FALSE(requests.empty());
  // The first request is exactly one zero byte and Int(0); the connect request carries nothing
  // after them.
  EXPECT_EQ(Hex(requests[0]), Hex(Cat({{0x00}, Int(0)}))) << "behind object id 0";
  EXPECT_TRUE(diagnostics.Fatals().empty());
  EXPECT_NE(persist->registerClient("me"), nullptr);
  // Read from the server's own object, which shows that the call on the proxy got through to it.
  EXPECT_EQ(service->Clients(), std::vector<std::string>{"me"});
}

TEST_F(TheConnector, ReportsAServerVersionThatDiffersInAnyByteAndStillConnects) {
  // "0.1.0 " differs by one trailing space, and "%s%n" would change in the report if it were used
  // as a format string. Each round registers over the previous one and captures anew, so exactly
  // one report per version is expected.
  for (const std::string version : {"0.2.0", "0.1.0 ", "%s%n", ""}) {
    SCOPED_TRACE(version);
    DiagnosticsCapture diagnostics;
    RegisterWithFront(AnswerWithVersion(version));

    auto persist = IPersist::Connect();

    EXPECT_NE(persist, nullptr);
    const auto fatals = diagnostics.Fatals();
    ASSERT_EQ(fatals.size(), 1u);
    // The server's version stands first: "0.2.0" gives "(0.2.0 != 0.1.0)".
    EXPECT_EQ(fatals[0].text,
              "Server version differs from client version (" + version + " != 0.1.0)");
    EXPECT_EQ(fatals[0].function, "vornak::iface::karvi::IPersistConnector::Connect");
    EXPECT_EQ(fatals[0].file, "karviconnector");
    EXPECT_EQ(fatals[0].component, "KARVI");
  }
}

TEST_F(TheConnector, AcceptsTheExactVersionSilently) {
  DiagnosticsCapture diagnostics;
  // The same hand-made reply as in the test above, now with the matching version, so the reports
  // there are due to the version and not to the front stub.
  RegisterWithFront(AnswerWithVersion("0.1.0"));
  EXPECT_NE(IPersist::Connect(), nullptr);
  EXPECT_TRUE(diagnostics.Fatals().empty());
}

TEST_F(TheConnector, ReportsAConnectRequestLeftWithoutReplyAndReturnsNothing) {
  DiagnosticsCapture diagnostics;
  // An empty stream stands for a request that gets no reply.
  RegisterWithFront([](const Handler&) { return Stream(); });

  EXPECT_EQ(IPersist::Connect(), nullptr);

  // The runtime's record of the cause comes first, then the library's own report.
  const auto fatals = diagnostics.Fatals();
  ASSERT_EQ(fatals.size(), 2u);
  // Both records name the same function; the component tells the runtime's record from the
  // library's.
  EXPECT_EQ(fatals[0].component, "BRENN");
  EXPECT_EQ(fatals[0].function, "vornak::iface::karvi::IPersistConnector::Connect");
  EXPECT_NE(fatals[0].text.find("brenn: refused: the peer refused the request"), std::string::npos)
      << fatals[0].text;
  EXPECT_EQ(fatals[1].component, "KARVI");
  EXPECT_EQ(fatals[1].function, "vornak::iface::karvi::IPersistConnector::Connect");
  EXPECT_NE(fatals[1].text.find("connection was lost"), std::string::npos) << fatals[1].text;
}

TEST_F(TheConnector, PassesTheRuntimesExceptionWhenNoServiceIsRegistered) {
  MemoryPersist::Unregister();
  // With no service to reach, Connect throws, whereas a connect request left without reply makes
  // it return null. Callers have to expect both.
  EXPECT_ANY_THROW(IPersist::Connect());
}

TEST_F(TheConnector, ServesTheImplementationRegisteredLastToNewClients) {
  MemoryPersist::Register(service);
  EXPECT_NE(IPersist::Connect()->registerClient("first"), nullptr);
  MemoryPersist::Unregister();
  EXPECT_ANY_THROW(IPersist::Connect());

  auto other = std::make_shared<MemoryPersist>();
  MemoryPersist::Register(other);
  EXPECT_NE(IPersist::Connect()->registerClient("second"), nullptr);

  // Each implementation knows only the client that connected while it was registered.
  EXPECT_EQ(service->Clients(), std::vector<std::string>{"first"});
  EXPECT_EQ(other->Clients(), std::vector<std::string>{"second"});
}

TEST_F(TheConnector, ReleasesTheImplementationWhenUnregisteredAndEveryClientHasGone) {
  std::weak_ptr<MemoryPersist> watch = service;
  // The move leaves the fixture without a reference of its own. A copy would keep the object
  // alive, and `watch` could not expire.
  MemoryPersist::Register(std::move(service));
  {
    auto persist = IPersist::Connect();
    ASSERT_NE(persist, nullptr);
    MemoryPersist::Unregister();
    EXPECT_FALSE(watch.expired()) << "the connected client's stub still serves it";
  }
  // Leaving the block dropped the proxy, the last thing that held the connection. The check does
  // not wait, so the release has to be finished by then.
  EXPECT_TRUE(watch.expired());
}

TEST_F(TheConnector, TracesExactlyTheThreeEntryPointsThatTrace) {
  MemoryPersist::Register(service);
  DiagnosticsCapture diagnostics(2);
  IPersist::Connect();
  IPersist::ConnectUsingBrokers(MakeInterfaceBrokers());
  // Registered again inside the capture to show that Register adds no trace: four calls follow the
  // start of the capture, but three records are expected.
  MemoryPersist::Register(service);
  MemoryPersist::Unregister();

  std::vector<std::string> traced;
  for (const auto& record : diagnostics.Traces()) {
    // Other sources may trace too, so only records of this file name are compared. Their order is
    // the order of the calls.
    if (record.file == "karviconnector") {
      EXPECT_EQ(record.component, "KARVI");
      traced.push_back(record.function);
    }
  }
  EXPECT_EQ(traced, (std::vector<std::string>{"vornak::iface::karvi::IPersist::Connect",
                                              "vornak::iface::karvi::IPersist::ConnectUsingBrokers",
                                              "vornak::iface::karvi::IPersist::UnregisterServer"}));
}

}  // namespace
