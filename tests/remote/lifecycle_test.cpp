// The service's life around its connections, on both transports: registration that ends cleanly
// under arriving clients, misuse of the entry points, references of replies that never arrive,
// and death notices of the clients that hold listeners.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <karvi/karvi.h>
#include <karvitest/descriptors.h>
#include <karvitest/diagnostics.h>
#include <karvitest/eventually.h>
#include <karvitest/memory_service.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace {

using namespace vornak::iface::karvi;
using namespace karvitest;
using testing::HasSubstr;
namespace brenn = vornak::duvamo::brenn;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kWatchers = 40;
#else
constexpr int kWatchers = 200;
#endif

// Sets an environment variable for as long as it lives (nullptr unsets it).
class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Env() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Counts the server objects that brokers make, and can make none.
class CountingBroker : public InterfaceBroker {
 public:
  std::shared_ptr<brenn::IStub> makePersistStub(void* object, int objectId,
                                                std::shared_ptr<brenn::ConnectionHandler> handler,
                                                std::shared_ptr<InterfaceBrokers> brokers,
                                                std::shared_ptr<IPersist> implementation) override {
    ++persistStubs;
    return InterfaceBroker::makePersistStub(object, objectId, std::move(handler),
                                            std::move(brokers), std::move(implementation));
  }
  std::shared_ptr<brenn::IStub> makeResourceStub(
      void* object, int objectId, std::shared_ptr<brenn::ConnectionHandler> handler,
      std::shared_ptr<InterfaceBrokers> brokers,
      std::shared_ptr<IResource> implementation) override {
    if (!resourceStubs) return nullptr;
    return InterfaceBroker::makeResourceStub(object, objectId, std::move(handler),
                                             std::move(brokers), std::move(implementation));
  }
  std::atomic<int> persistStubs{0};
  bool resourceStubs = true;
};

// The service on one transport, in a runtime directory of its own. Its tree: the root with
// `children` children.
class AService : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/karvi-lifecycle-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    runtimeDir_ = std::make_unique<Env>("BRENN_RUNTIME_DIR", (dir_ + "/run").c_str());
    transport_ = std::make_unique<Env>("BRENN_TRANSPORT", Transport());
  }
  void TearDown() override {
    MemoryPersist::Unregister();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  virtual const char* Transport() const = 0;

  void Grow(int children) {
    for (int i = 0; i < children; ++i) service->Root()->AddChild("c" + std::to_string(i), 10 + i);
  }

  // A connected socket to the service that has been accepted and says nothing yet.
  int AcceptedRawSocket() {
    const int before = OpenDescriptors();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    (dir_ + "/run/KARVI").copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Ours and the server's end: the accept thread has handed it to a reader.
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors() >= before + 2; }));
    return fd;
  }

  std::string dir_;
  std::unique_ptr<Env> runtimeDir_;
  std::unique_ptr<Env> transport_;
  std::shared_ptr<MemoryPersist> service = std::make_shared<MemoryPersist>();
};

class TheService : public AService, public testing::WithParamInterface<const char*> {
 protected:
  const char* Transport() const override { return GetParam(); }
};

class TheSocketService : public AService {
 protected:
  const char* Transport() const override { return "socket"; }
};

INSTANTIATE_TEST_SUITE_P(Transports, TheService, testing::Values("inprocess", "socket"),
                         [](const auto& param) { return std::string(param.param); });

std::string ReadUntilClosed(int fd) {
  std::string bytes;
  char buffer[256];
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 20000) <= 0) break;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

TEST_F(TheSocketService, RefusesAClientWhoseHelloComesAfterUnregisterAndNeverMakesItsObject) {
  auto brokers = MakeInterfaceBrokers();
  auto broker = std::make_unique<CountingBroker>();
  CountingBroker& counting = *broker;
  brokers->broker = std::move(broker);
  MemoryPersist::RegisterUsingBrokers(service, brokers);
  const int fd = AcceptedRawSocket();

  MemoryPersist::Unregister();
  // Frame limit 4096, the module "karvi", no checksum.
  const std::string hello =
      std::string("BRNC\x01\x00\x0c\x00", 8) + std::string("\x00\x10\x00\x00\x01\x05karvi\x00", 12);
  // The refusal may be there already, and the server's end gone: a failed send is no matter.
  (void)::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);

  EXPECT_THAT(ReadUntilClosed(fd), HasSubstr("no longer registered"));
  ::close(fd);
  EXPECT_EQ(counting.persistStubs, 0);
  EXPECT_TRUE(service->Clients().empty());
}

TEST_P(TheService, ReportsARegistrationThatCannotServeAndKeepsServingWhatItServed) {
  MemoryPersist::Register(service);
  const auto other = std::make_shared<MemoryPersist>();
  auto withoutBroker = MakeInterfaceBrokers();
  withoutBroker->broker.reset();
  struct Case {
    const char* name;
    std::function<void()> misuse;
    const char* report;
  };
  const std::vector<Case> cases = {
      {"an empty implementation", [] { MemoryPersist::Register(nullptr); },
       "Cannot register an empty server implementation"},
      {"an empty bundle", [&] { MemoryPersist::RegisterUsingBrokers(other, nullptr); },
       "Cannot register the server with an empty broker bundle"},
      {"a bundle without a broker",
       [&] { MemoryPersist::RegisterUsingBrokers(other, withoutBroker); },
       "Cannot register the server with a broker bundle without a broker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosticsCapture diagnostics;
    c.misuse();
    EXPECT_EQ(diagnostics.FatalTexts(), std::vector<std::string>{c.report});
    const auto persist = IPersist::Connect();
    ASSERT_NE(persist, nullptr);
    EXPECT_NE(persist->registerClient(c.name), nullptr);
  }
  EXPECT_EQ(service->Clients().size(), cases.size());
  EXPECT_TRUE(other->Clients().empty());

  DiagnosticsCapture diagnostics;
  EXPECT_EQ(IPersist::ConnectUsingBrokers(withoutBroker), nullptr);
  EXPECT_EQ(diagnostics.FatalTexts(),
            std::vector<std::string>{"Cannot connect with a broker bundle without a broker"});
}

TEST_P(TheService, SendsTheEmptyReferenceForAnObjectItsBrokerMakesNoStubFor) {
  auto brokers = MakeInterfaceBrokers();
  auto broker = std::make_unique<CountingBroker>();
  broker->resourceStubs = false;
  brokers->broker = std::move(broker);
  MemoryPersist::RegisterUsingBrokers(service, brokers);
  const auto session = IPersist::Connect()->registerClient("me");
  DiagnosticsCapture diagnostics;

  EXPECT_EQ(session->getRoot(), nullptr);

  EXPECT_EQ(diagnostics.FatalTexts(),
            std::vector<std::string>{"Cannot encode Resource: the broker made no stub"});
  EXPECT_EQ(session->getRoot(), nullptr) << "and the connection goes on serving";
}

// The stub limit reached half way through a reply: what the reply had made is taken back, so
// the peer's later calls find room.
TEST_P(TheService, TakesBackTheReferencesOfAReplyGivenUpAtTheStubLimit) {
  Grow(5);
  {
    Env limit("BRENN_MAX_STUBS", "4");  // read at registration: the server's limit
    MemoryPersist::Register(service);
  }
  const auto session = IPersist::Connect()->registerClient("me");
  const auto root = session->getRoot();  // two stubs: room for two more
  DiagnosticsCapture diagnostics;

  EXPECT_TRUE(root->getAllChildResources().empty());

  EXPECT_THAT(diagnostics.FatalTexts(), testing::Contains(HasSubstr("getAllChildResources")));
  // The children the reply reached before the limit (0 and 1) held the room for good.
  int served = 0;
  for (int i = 2; i < 5; ++i) served += root->getChildResource(i) != nullptr ? 1 : 0;
  EXPECT_EQ(served, 3);
}

TEST_F(TheSocketService, TakesBackTheReferencesOfAReplyOverThePeersFrameLimit) {
  Grow(20);
  {
    // Room for the session, the root and the 20 children: all of the reply, and nothing more.
    Env limit("BRENN_MAX_STUBS", "22");
    MemoryPersist::Register(service);
  }
  Env frames("BRENN_MAX_FRAME_BYTES", "64");  // read at connect: the client's limit
  const auto session = IPersist::Connect()->registerClient("me");
  const auto root = session->getRoot();
  DiagnosticsCapture diagnostics;

  EXPECT_TRUE(root->getAllChildResources().empty()) << "a reply of 84 bytes";

  bool created = false;
  EXPECT_NE(session->createResource(99, ResourceProperties(), created), nullptr);
  EXPECT_TRUE(created);
}

// A client that lets its last proxy go ends its connection: a death notice on its side runs
// then (on a runtime thread or on the thread that let go), once.
TEST_P(TheService, TellsTheClientWhenItsOwnConnectionEnds) {
  MemoryPersist::Register(service);
  std::shared_ptr<IResource> root = IPersist::Connect()->registerClient("me")->getRoot();
  std::atomic<int> ran{0};
  PeerWatch watch = WatchPeer(root, [&] { ++ran; });
  EXPECT_TRUE(watch);
  EXPECT_TRUE(IsRemote(root));
  EXPECT_TRUE(IsPeerAlive(root));

  root.reset();

  EXPECT_TRUE(Eventually([&] { return ran == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(watch) << "it has run";
}

// Watchers killed with -9 leave nothing in the server: no listener, no connection, no descriptor.
TEST_F(TheSocketService, ForgetsTheListenersAndDescriptorsOfKilledWatchers) {
  MemoryPersist::Register(service);
  const int before = OpenDescriptors();
  karvibench::ChildProcess watchers({KARVI_WATCHER, std::to_string(kWatchers)}, {});
  ASSERT_EQ(watchers.ReadLine(60000), "ready");
  ASSERT_EQ(service->Root()->ListenerCount(), static_cast<std::size_t>(kWatchers));

  watchers.Signal(SIGKILL);

  EXPECT_TRUE(Eventually([&] { return service->Root()->ListenerCount() == 0; }));
  // The two pipes to the watcher process stay open until it is reaped.
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= before + 2; }))
      << OpenDescriptors() << " descriptors, " << before << " before";
}

}  // namespace
