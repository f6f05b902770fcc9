// The shared-memory channel between processes, through the whole runtime: a probe server in a
// child process or in this one, this test as its client, and peers written by hand (handpeer.h)
// where a peer must offer something a runtime never would or break the rules of the region.
#include <brenn/census.h>
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <karvitest/eventually.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child.h"
#include "handpeer.h"
#include "probe.h"
#include "testobjects.h"

namespace shmtest {
namespace {

using karvitest::Eventually;
using platformtest::CapturedRecords;
using platformtest::ScopedEnvironment;
using sockettest::Child;
using sockettest::Launch;
using sockettest::ProbeProxy;
using sockettest::ReadFile;
using testing::HasSubstr;
using testing::Not;
namespace brenn = vornak::duvamo::brenn;

constexpr const char* kService = "PROBE";    // a probe server's
constexpr const char* kHandMade = "BYHAND";  // the server this test plays by hand
constexpr std::size_t kRing = 4096;          // the rings of the hand-made regions
constexpr int kSealed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The transport the census of this process shows for its connections to `service`, the
// client's end (`served` false) or the serving end.
std::vector<std::string> Transports(const std::string& service, bool served) {
  std::vector<std::string> out;
  for (const brenn::ConnectionInfo& connection : brenn::TakeSnapshot().connections) {
    if (connection.peer.service == service && connection.isServer == served) {
      out.push_back(connection.peer.transport);
    }
  }
  return out;
}

// Whether a thread of process `pid` (this one by default) sleeps in a futex wait on a word inside
// a region the runtime made, mapped there: that is, waits on the shared memory, not the socket.
// With `offset`, on the word at that offset of the region alone.
bool SomeThreadSleepsOnARegion(const std::string& pid = "self",
                               std::optional<std::size_t> offset = std::nullopt) {
  const std::string process = "/proc/" + pid;
  std::vector<std::pair<unsigned long, unsigned long>> regions;
  std::ifstream maps(process + "/maps");
  for (std::string line; std::getline(maps, line);) {
    const std::size_t at = line.find("/memfd:brenn-shm");
    const std::size_t after = at + std::strlen("/memfd:brenn-shm");
    if (at == std::string::npos || (after < line.size() && line[after] != ' ')) continue;
    unsigned long begin = 0;
    unsigned long end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &begin, &end) == 2) regions.emplace_back(begin, end);
  }
  const std::string self = process + "/task/";
  std::vector<std::string> ids;
  if (DIR* dir = ::opendir(self.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ids.emplace_back(entry->d_name);
    }
    ::closedir(dir);
  }
  for (const std::string& id : ids) {
    std::ifstream in(self + id + "/syscall");
    long number = -1;
    std::string word;
    if (!(in >> number >> word) || number != SYS_futex) continue;
    const unsigned long address = std::stoul(word, nullptr, 16);
    for (const auto& [begin, end] : regions) {
      if (address >= begin && address < end && (!offset || address - begin == *offset)) return true;
    }
  }
  return false;
}

// Whether the peer of `fd` closed it within `wait`, reading and dropping what it sent first.
bool ClosedWithin(int fd, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  char buffer[512];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) return false;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

class ASharedMemoryPeer : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/brenn-shm-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    runtimeDir_ = root_ + "/run";
    Set("BRENN_RUNTIME_DIR", runtimeDir_.c_str());
    Set("BRENN_TRANSPORT", nullptr);
    Set("BRENN_SHM", "on");
    Set("BRENN_SHM_RING_BYTES", nullptr);
    Set("BRENN_MAX_FRAME_BYTES", nullptr);
    // Bounds every call of a test that goes wrong.
    Set("BRENN_CALL_TIMEOUT_MS", "20000");
  }
  void TearDown() override {
    children_.clear();
    for (int fd : raw_) ::close(fd);
    const std::string errors = ServerErrors();
    EXPECT_THAT(errors, Not(HasSubstr("Sanitizer"))) << errors;
    std::system(("rm -rf '" + root_ + "'").c_str());
  }

  void Set(const char* name, const char* value) {
    environment_.push_back(std::make_unique<ScopedEnvironment>(name, value));
  }

  Child& StartServer(std::map<std::string, std::optional<std::string>> environment = {},
                     const Launch& launch = {}) {
    environment.emplace("BRENN_CALL_TIMEOUT_MS", std::nullopt);
    children_.push_back(std::make_unique<Child>(std::vector<std::string>{"serve", kService},
                                                environment, root_ + "/server.err", launch));
    EXPECT_TRUE(children_.back()->WaitForLine("ready")) << ServerErrors();
    return *children_.back();
  }
  std::shared_ptr<brenn::ConnectionHandler> Connect(const char* service = kService) {
    return connector_->ConnectImpl(service, "", {sockettest::kModule});
  }
  static std::shared_ptr<ProbeProxy> Root(const std::shared_ptr<brenn::ConnectionHandler>& on) {
    return ProbeProxy::For(0, on);
  }
  std::string ServerErrors() const { return ReadFile(root_ + "/server.err"); }
  std::string PathOf(const char* service) const { return runtimeDir_ + "/" + service; }

  // A listening socket for the server this test plays by hand, where clients look for kHandMade.
  int Listen() {
    ::mkdir(runtimeDir_.c_str(), 0700);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    PathOf(kHandMade).copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    raw_.push_back(fd);
    return fd;
  }
  // A socket connected to the probe server, for a client this test plays by hand.
  int RawConnect() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    PathOf(kService).copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    raw_.push_back(fd);
    return fd;
  }

  std::vector<std::unique_ptr<ScopedEnvironment>> environment_;
  std::string root_;
  std::string runtimeDir_;
  std::vector<std::unique_ptr<Child>> children_;
  std::vector<int> raw_;
  std::shared_ptr<brenn::Connector> connector_ = std::make_shared<brenn::Connector>();
};

// --- Connections that keep to the socket -------------------------------------------------------

// A memfd of `bytes` with `seals`, starting with the header of rings of `ring` bytes.
UniqueFd Memfd(std::size_t bytes, int seals, std::size_t ring = kRing) {
  UniqueFd fd(::memfd_create("hand-made", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  EXPECT_TRUE(fd.Valid());
  EXPECT_EQ(::ftruncate(fd.Get(), static_cast<off_t>(bytes)), 0);
  unsigned char header[12] = {'B', 'R', 'S', 'M', 1, 0, 0, 0};
  sock::PutU32(header + 8, static_cast<std::uint32_t>(ring));
  EXPECT_EQ(::pwrite(fd.Get(), header, sizeof header, 0), 12);
  if (seals != 0) {
    EXPECT_EQ(::fcntl(fd.Get(), F_ADD_SEALS, seals), 0);
  }
  return fd;
}

constexpr std::size_t kRegionBytes = shm::kRingsOffset + 2 * kRing;

struct Fallback {
  const char* name;
  const char* clientShm;  // BRENN_SHM of this test's client
  // BRENN_SHM of a probe server, or nullptr: the hand-made server answers the offer with
  // `region` attached to its hello.
  const char* serverShm;
  std::function<UniqueFd()> region;
  Launch launch;      // how the probe server runs
  int clientReports;  // code 7108, on each side
  int serverReports;
};

// A probe server whose files may not grow past 8 KiB, so that it cannot size a region.
const Launch kFilesLimited{
    {"sh", "-c", "trap '' XFSZ; ulimit -f 16; exec \"$0\" \"$@\""}, -1, "", ""};

// A connection between two runtimes, `server` reporting code 7108 `reports` times.
Fallback Runtimes(const char* name, const char* client, const char* server, int reports = 0,
                  Launch launch = {}) {
  return Fallback{name, client, server, {}, std::move(launch), 0, reports};
}
// The hand-made server attaching `region` to its hello, which the client refuses (one report).
Fallback Refused(const char* name, std::function<UniqueFd()> region) {
  return Fallback{name, "on", nullptr, std::move(region), {}, 1, 0};
}

const Fallback kFallbacks[] = {
    Runtimes("AClientWithoutIt", "off", "on"),
    Runtimes("AServerWithoutIt", "on", "off"),
    Runtimes("AServerThatCannotMakeARegion", "on", "on", 1, kFilesLimited),
    Refused("AnUnsealedRegion", [] { return Memfd(kRegionBytes, 0); }),
    Refused("ARegionThatCanShrink", [] { return Memfd(kRegionBytes, F_SEAL_GROW | F_SEAL_SEAL); }),
    Refused("ARegionThatCanGrow", [] { return Memfd(kRegionBytes, F_SEAL_SHRINK | F_SEAL_SEAL); }),
    Refused("ARegionWhoseSealsCanChange",
            [] { return Memfd(kRegionBytes, F_SEAL_SHRINK | F_SEAL_GROW); }),
    Refused("ARegionSealedAgainstWriting",
            [] { return Memfd(kRegionBytes, kSealed | F_SEAL_WRITE); }),
    Refused("ARegionSealedAgainstFutureWriting",
            [] { return Memfd(kRegionBytes, kSealed | F_SEAL_FUTURE_WRITE); }),
    Refused("ARegionOfTheWrongSize", [] { return Memfd(kRegionBytes + 4096, kSealed); }),
    Refused("ARegionWhoseHeaderNamesOtherRings",
            [] { return Memfd(shm::kRingsOffset + 4 * kRing, kSealed); }),
    Refused("ARegionOpenOnlyForReading",
            [] {
              const UniqueFd fd = Memfd(kRegionBytes, kSealed);
              const std::string path = "/proc/self/fd/" + std::to_string(fd.Get());
              return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            }),
    Refused("APlainFile",
            [] {
              char path[] = "/tmp/brenn-shm-plain-XXXXXX";
              UniqueFd fd(::mkstemp(path));
              ::unlink(path);
              EXPECT_EQ(::ftruncate(fd.Get(), static_cast<off_t>(kRegionBytes)), 0);
              return fd;
            }),
    Refused("ASocket",
            [] {
              int pair[2];
              EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
              ::close(pair[1]);
              return UniqueFd(pair[0]);
            }),
};

// The hand-made server: takes one client, answers its offer with `region` attached to the hello,
// keeps its answer in `answer`, and then serves Add over the socket until the client leaves.
void ServeByHand(int listener, UniqueFd region, Bytes& answer, std::string& problem) {
  const UniqueFd fd = GrantByHand(listener, region.Get(), answer, problem);
  if (!fd.Valid()) return;
  while (const std::optional<Bytes> frame = ReadFrame(fd.Get(), Generous())) {
    // Add (object, module, method, a, b) is answered with a + b, any other request with nothing.
    constexpr std::size_t kAt = sock::kFrameHeaderBytes + 9;
    const bool add = frame->size() == kAt + 8;
    const std::uint32_t sum =
        add ? sock::GetU32(frame->data() + kAt) + sock::GetU32(frame->data() + kAt + 4) : 0;
    unsigned char header[sock::kFrameHeaderBytes];
    sock::EncodeFrameHeader(sock::FrameKind::kReply, sock::GetU32(frame->data() + 5), add ? 4 : 0,
                            header);
    unsigned char reply[sizeof header + 4];
    std::memcpy(reply, header, sizeof header);
    sock::PutU32(reply + sizeof header, sum);
    if (!sock::SendAll(fd.Get(), reply, add ? sizeof reply : sizeof header)) break;
  }
}

void PrintTo(const Fallback& each, std::ostream* out) {
  *out << each.name;
}

class AConnectionLeftOnTheSocket : public ASharedMemoryPeer,
                                   public testing::WithParamInterface<Fallback> {};

// A peer without shared memory, a server that cannot make a region and a region the client
// refuses (its seals, its size, its header, a descriptor that is no memfd or not writable) all
// leave the connection on the socket: its calls work, the census says "socket", and the side that
// could not set it up reports it once.
TEST_P(AConnectionLeftOnTheSocket, CarriesItsCallsAndIsReportedOnceWhereTheProtocolSaysSo) {
  const Fallback& each = GetParam();
  Set("BRENN_SHM", each.clientShm);
  std::string service = kService;
  Bytes answer;
  std::string problem;
  std::optional<JoinedThread> handMade;
  if (each.serverShm != nullptr) {
    StartServer({{"BRENN_SHM", each.serverShm}}, each.launch);
  } else {
    service = kHandMade;
    handMade.emplace([listener = Listen(), &each, &answer, &problem] {
      ServeByHand(listener, each.region(), answer, problem);
    });
  }
  CapturedRecords records;
  {
    const auto handler = Connect(service.c_str());
    EXPECT_EQ(Root(handler)->IntCall(sockettest::kAdd, {2, 3}), 5);
    EXPECT_EQ(Transports(service, false), std::vector<std::string>{"socket"});
    for (const brenn::ConnectionInfo& connection : brenn::TakeSnapshot().connections) {
      EXPECT_GT(connection.framesOut, 0u);
      EXPECT_EQ(connection.shmFramesOut + connection.shmFramesIn + connection.shmBytes, 0u);
    }
    if (each.serverShm != nullptr) {
      const brenn::ProcessSnapshot served = brenn::CensusOfService(service);
      for (const brenn::ConnectionInfo& connection : served.connections) {
        EXPECT_EQ(connection.peer.transport, "socket");
      }
    }
    std::static_pointer_cast<brenn::Connection>(handler)->Close();
  }
  if (handMade) {
    handMade->Join();
    EXPECT_EQ(problem, "");
    EXPECT_EQ(answer, Answer(false)) << "the client says it keeps to the socket";
  }
  int reports = 0;
  for (const kel::Record& record : records.Records()) {
    if (record.code == 7108) {
      ++reports;
      EXPECT_THAT(record.text, HasSubstr("keeps to the socket"));
    }
  }
  EXPECT_EQ(reports, each.clientReports);
  EXPECT_EQ(Occurrences(ServerErrors(), "BRENN 7108"), std::size_t(each.serverReports))
      << ServerErrors();
}

INSTANTIATE_TEST_SUITE_P(Peers, AConnectionLeftOnTheSocket, testing::ValuesIn(kFallbacks),
                         [](const testing::TestParamInfo<Fallback>& each) {
                           return std::string(each.param.name);
                         });

// A client whose mapping of the region fails (here: its address space is too small for rings of
// 64 MiB) keeps to the socket, reporting it once; so does the server, which reports nothing.
// The sanitizers need more address space than any limit that makes the mapping fail.
TEST_F(ASharedMemoryPeer, ClientThatCannotMapTheRegionKeepsToTheSocket) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit does not go with a sanitizer";
#endif
  StartServer({{"BRENN_SHM_RING_BYTES", std::to_string(shm::kMaxRingBytes)}});
  const Launch limited{
      {"sh", "-c",
       "ulimit -v " + std::to_string(shm::kMaxRingBytes / 1024) + "; exec \"$0\" \"$@\""},
      -1,
      "",
      ""};
  children_.push_back(std::make_unique<Child>(std::vector<std::string>{"hold", kService, "2"},
                                              std::map<std::string, std::optional<std::string>>{},
                                              root_ + "/holder.err", limited));
  const std::string holderErrors = root_ + "/holder.err";
  ASSERT_TRUE(children_.back()->WaitForLine("ready")) << ReadFile(holderErrors);
  const std::string errors = ReadFile(holderErrors);
  EXPECT_EQ(Occurrences(errors, "BRENN 7108"), 1u) << errors;
  EXPECT_THAT(errors, HasSubstr("mmap of its memory"));
  bool held = false;
  for (const brenn::ConnectionInfo& connection : brenn::CensusOfService(kService).connections) {
    EXPECT_EQ(connection.peer.transport, "socket");
    held = held || connection.stubs.size() > 1;
  }
  EXPECT_TRUE(held) << "the holder's objects were made over the socket";
  EXPECT_EQ(Occurrences(ServerErrors(), "BRENN 7108"), 0u) << ServerErrors();
}

// A server that granted a region reads the client's answer to it: status 0 keeps the socket for
// every frame, and anything but a well-formed answer ends the connection with one report, while
// the server's other clients go on.
TEST_F(ASharedMemoryPeer, ServerTakesTheClientsAnswerToItsRegionOrEndsTheConnection) {
  StartServer();
  const auto root = Root(Connect());
  struct Case {
    const char* name;
    Bytes answer;
    bool keeps;  // the connection goes on, over the socket
  };
  const Case cases[] = {
      {"keeping to the socket", Answer(false), true},
      {"the wrong magic", {'B', 'R', 'N', 'X', 1, 0, 1, 0, 1}, false},
      {"another version", {'B', 'R', 'N', 'A', 2, 0, 1, 0, 1}, false},
      {"a longer body", {'B', 'R', 'N', 'A', 1, 0, 2, 0, 1}, false},
      {"a status of 2", {'B', 'R', 'N', 'A', 1, 0, 1, 0, 2}, false},
      {"cut short", {'B', 'R', 'N', 'A', 1}, false},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    const std::size_t reports = Occurrences(ServerErrors(), "its answer to the shared memory");
    const int fd = RawConnect();
    UniqueFd granted;
    unsigned char module = 0;
    ASSERT_EQ(OfferByHand(fd, granted, module), "");
    EXPECT_TRUE(granted.Valid());
    ASSERT_TRUE(sock::SendAll(fd, each.answer.data(), each.answer.size()));
    if (each.keeps) {
      const Bytes request = RequestFrame(7, 0, module, sockettest::kAdd, {2, 3});
      ASSERT_TRUE(sock::SendAll(fd, request.data(), request.size()));
      const std::optional<Bytes> reply = ReadFrame(fd, Generous());
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(sock::GetU32(reply->data() + 5), 7u);
      EXPECT_EQ(sock::GetU32(reply->data() + sock::kFrameHeaderBytes), 5u);
    } else {
      ::shutdown(fd, SHUT_WR);
      EXPECT_TRUE(ClosedWithin(fd, std::chrono::seconds(20)));
      EXPECT_TRUE(Eventually([&] {
        return Occurrences(ServerErrors(), "its answer to the shared memory") == reports + 1;
      })) << ServerErrors();
      EXPECT_THAT(ServerErrors(), HasSubstr("warning: BRENN 7103"));
    }
    EXPECT_EQ(root->IntCall(sockettest::kAdd, {1, 1}), 2);
  }
  EXPECT_EQ(Occurrences(ServerErrors(), "BRENN 7108"), 0u) << ServerErrors();
}

// --- Frames larger than a ring -------------------------------------------------------------------

// The order of one direction's frames carries the references too: the reply that hands out an
// object, the calls on it and its release must reach their peer in the order they were made,
// whether a frame went through the ring or, too large for it, on the socket behind a marker.
// From several threads at once, every reply must be its own call's and every object handed out
// must be gone once its proxy is.
TEST_F(ASharedMemoryPeer, KeepsReferencesRightWhileFramesLargerThanTheRingGoOnTheSocket) {
  StartServer({{"BRENN_SHM_RING_BYTES", std::to_string(kRing)}});
  const auto handler = Connect();
  ASSERT_EQ(Transports(kService, false), std::vector<std::string>{"shm"});
  const auto root = Root(handler);
  const std::optional<int> before = root->IntCall(sockettest::kLiveObjects);
  ASSERT_TRUE(before.has_value());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      const std::size_t sizes[] = {10, 2 * kRing, 100, 5 * kRing, kRing + 4};
      for (int i = 0; i < 30; ++i) {
        const std::optional<int> id = root->IntCall(sockettest::kMakeObject);
        if (!id) {
          ++wrong;
          continue;
        }
        const auto object = ProbeProxy::For(*id, handler);
        const std::string text(sizes[(t + i) % 5], static_cast<char>('a' + (t + i) % 26));
        const auto echoed = object->Call(sockettest::kEcho, {}, &text);
        if (!echoed || brenn::StringMarshaller::Decode(echoed, handler) != text) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0) << brenn::LastCallOutcome().text;
  EXPECT_TRUE(Eventually([&] { return root->IntCall(sockettest::kLiveObjects) == before; }));
  for (const brenn::ConnectionInfo& connection : brenn::TakeSnapshot().connections) {
    if (connection.peer.service != kService) continue;
    for (const brenn::ProxyInfo& proxy : connection.proxies) EXPECT_EQ(proxy.objectId, 0);
    // Both ways, some frames went through the ring and some on the socket.
    EXPECT_GT(connection.shmFramesOut, 0u);
    EXPECT_GT(connection.framesOut, connection.shmFramesOut);
    EXPECT_GT(connection.shmFramesIn, 0u);
    EXPECT_GT(connection.framesIn, connection.shmFramesIn);
  }
}

// --- A peer killed while the other side sleeps on the shared memory -----------------------------

// The peer's death shows only on the socket: a survivor asleep on a futex of the region must be
// woken for it, as a survivor reading the socket is.
TEST_F(ASharedMemoryPeer, KilledClientIsSeenGoneByTheServerWhoseReaderSleepsOnTheRegion) {
  auto probe = std::make_shared<sockettest::Probe>();
  auto server = std::make_shared<brenn::Connector>();
  server->RegisterServerImpl(kService, false, sockettest::kInterface, probe.get(),
                             sockettest::ProbeStubFactory(probe), {sockettest::kModule});
  const int before = sockettest::Probe::live.load();
  {
    Child holder({"hold", kService, "3"}, {}, root_ + "/holder.err");
    ASSERT_TRUE(holder.WaitForLine("ready")) << ReadFile(root_ + "/holder.err");
    EXPECT_EQ(sockettest::Probe::live.load(), before + 3);
    EXPECT_EQ(Transports(kService, true), std::vector<std::string>{"shm"});
    ASSERT_TRUE(Eventually([] { return SomeThreadSleepsOnARegion(); }));
    holder.Kill();
  }
  EXPECT_TRUE(Eventually([&] { return sockettest::Probe::live.load() == before; }));
  EXPECT_TRUE(Eventually([] { return Transports(kService, true).empty(); }));
  server->UnregisterServerImpl();
}

TEST_F(ASharedMemoryPeer, KilledServerEndsTheCallThatSleepsOnTheRegionForItsReply) {
  Child& server = StartServer();
  const auto handler = Connect();
  ASSERT_EQ(Transports(kService, false), std::vector<std::string>{"shm"});
  const auto root = Root(handler);
  std::optional<int> slept = 1;
  brenn::CallOutcome outcome;
  JoinedThread sleeper([&] {
    slept = root->IntCall(sockettest::kSleep, {60000});
    outcome = brenn::LastCallOutcome();
  });
  EXPECT_TRUE(server.WaitForLine("sleeping"));
  EXPECT_TRUE(Eventually([] { return SomeThreadSleepsOnARegion(); }));
  server.Kill();
  sleeper.Join();  // the fixture's call timeout bounds a hang
  EXPECT_EQ(slept, std::nullopt);
  EXPECT_EQ(outcome.cause, brenn::CallCause::kPeerClosed) << outcome.text;
  EXPECT_TRUE(Eventually([&] { return !handler->IsAlive(); }));
}

// A client gone while the server's writer sleeps for room in the ring the client no longer
// reads: the hang-up wakes the writer too, long before the frame timeout would end its wait.
TEST_F(ASharedMemoryPeer, ClientGoneIsSeenByTheServerWhoseWriterSleepsForRoom) {
  Child& server = StartServer(
      {{"BRENN_SHM_RING_BYTES", std::to_string(kRing)}, {"BRENN_FRAME_TIMEOUT_MS", "600000"}});
  const auto root = Root(Connect());
  const std::optional<int> before = root->IntCall(sockettest::kLiveObjects);
  ASSERT_TRUE(before.has_value());

  const int fd = RawConnect();
  Joined joined;
  ASSERT_EQ(JoinByHand(fd, kRing, joined), "");
  HandRing requests = joined.Requests();
  HandRing replies = joined.Replies();
  for (std::uint32_t id = 1; id <= 3; ++id) {
    requests.Write(RequestFrame(id, 0, joined.module, sockettest::kMakeObject, {}));
    ASSERT_TRUE(replies.Read(Generous()).has_value());
  }
  EXPECT_EQ(root->IntCall(sockettest::kLiveObjects), *before + 3);

  // Calls whose replies it never reads, until the server's writer sleeps on its futex word of
  // the ring to the client.
  const auto writerWord = static_cast<std::size_t>(
      reinterpret_cast<unsigned char*>(replies.WriterWord()) - joined.region.Base());
  const std::string pid = std::to_string(server.Pid());
  std::uint32_t id = 10;
  bool asleep = false;
  for (const auto deadline = Generous(); !asleep && shm::Clock::now() < deadline;) {
    if (requests.TryWrite(RequestFrame(id, 0, joined.module, sockettest::kAdd, {1, 1}))) {
      ++id;
    } else {
      asleep = SomeThreadSleepsOnARegion(pid, writerWord);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ASSERT_TRUE(asleep);
  ::shutdown(fd, SHUT_RDWR);

  EXPECT_TRUE(Eventually([&] { return root->IntCall(sockettest::kLiveObjects) == before; }));
  EXPECT_THAT(ServerErrors(), Not(HasSubstr("BRENN 7106")));
}

// --- A peer that writes anything into the region -----------------------------------------------

// A client that scribbles over the region, indices and sleep words and records alike, while its
// calls are in flight is disconnected with a report; the server's other clients, over shared
// memory as well, are served all along and after.
TEST_F(ASharedMemoryPeer, ScribblingOverTheRegionIsDisconnectedAndTheServerServesTheOthers) {
  StartServer({{"BRENN_SHM_RING_BYTES", std::to_string(kRing)}});
  const auto honest = Connect();
  ASSERT_EQ(Transports(kService, false), std::vector<std::string>{"shm"});
  const auto root = Root(honest);

  // The hostile client's handshake, by hand, as an honest one would make it.
  const int fd = RawConnect();
  Joined joined;
  ASSERT_EQ(JoinByHand(fd, kRing, joined), "");
  HandRing requests = joined.Requests();
  HandRing replies = joined.Replies();
  for (int i = 1; i <= 20; ++i) {
    SCOPED_TRACE(i);
    requests.Write(
        RequestFrame(static_cast<std::uint32_t>(i), 0, joined.module, sockettest::kAdd, {i, 1}));
    const std::optional<Bytes> reply = replies.Read(Generous());
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->size(), sock::kFrameHeaderBytes + 4);
    EXPECT_EQ((*reply)[4], static_cast<unsigned char>(sock::FrameKind::kReply));
    EXPECT_EQ(sock::GetU32(reply->data() + 5), static_cast<std::uint32_t>(i));
    EXPECT_EQ(sock::GetU32(reply->data() + sock::kFrameHeaderBytes),
              static_cast<std::uint32_t>(i + 1));
  }

  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::atomic<int> failed{0};
  // Its bound outlasts the scribbling's and the wait after it.
  JoinedThread others([&, deadline = shm::Clock::now() + std::chrono::seconds(60)] {
    while (!stop.load() && shm::Clock::now() < deadline) {
      const int n = served.load();
      if (root->IntCall(sockettest::kAdd, {n, 1}) == n + 1) {
        ++served;
      } else {
        ++failed;
      }
    }
  });
  bool closed = false;
  {
    // A marker that the scribbling makes sends the server to the socket for the next frame: a
    // frame of no kind waits for it there. Otherwise it is never read.
    const Bytes noKind = {5, 0, 0, 0, 0x77, 0, 0, 0, 0};
    ASSERT_TRUE(sock::SendAll(fd, noKind.data(), noKind.size()));
    const Scribbler scribbler(joined.region);
    ASSERT_TRUE(scribbler.Running());
    // Calls keep coming while it scribbles, each waking the server to look at the region.
    std::uint32_t id = 100;
    for (const auto deadline = Generous(); !closed && shm::Clock::now() < deadline;) {
      requests.Write(RequestFrame(id++, 0, joined.module, sockettest::kAdd, {1, 2}));
      closed = ClosedWithin(fd, std::chrono::milliseconds(1));
    }
  }
  EXPECT_TRUE(closed) << "the server served a scribbled region for 20 s";
  const int before = served.load();
  EXPECT_TRUE(Eventually([&] { return served.load() >= before + 50 || failed.load() > 0; }));
  stop.store(true);
  others.Join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(served.load(), 0);
  EXPECT_EQ(Transports(kService, false), std::vector<std::string>{"shm"});
  EXPECT_TRUE(Eventually([&] {
    return ServerErrors().find("disconnecting the peer") != std::string::npos;
  })) << ServerErrors();
  // The shared memory's own report comes once, though its reader and its writer may each find
  // the region broken.
  EXPECT_LE(Occurrences(ServerErrors(), "shm::ShmChannel::"), 1u) << ServerErrors();
}

// A server that scribbles over the region while a client's call waits for its reply: the call
// fails with the connection's end (neither a crash nor a hang), reported, and the process goes
// on to other connections over shared memory.
TEST_F(ASharedMemoryPeer, ScribblingServerFailsTheWaitingCallAndLeavesTheProcessUsable) {
  const int listener = Listen();
  shm::Region region;
  ASSERT_EQ(shm::Region::Create(kRing, region), "");
  Bytes answer;
  std::string problem;
  std::promise<void> answered;
  std::future<void> answeredFuture = answered.get_future();
  bool clientLeft = false;
  JoinedThread handMade([&] {
    const UniqueFd fd = GrantByHand(listener, region.Fd(), answer, problem);
    answered.set_value();
    // Nothing comes on the socket; the client leaves it.
    clientLeft = fd.Valid() && ClosedWithin(fd.Get(), std::chrono::seconds(20));
  });
  const auto handler = Connect(kHandMade);
  answeredFuture.wait();
  EXPECT_EQ(problem, "");
  EXPECT_EQ(answer, Answer(true));
  ASSERT_EQ(Transports(kHandMade, false), std::vector<std::string>{"shm"});

  CapturedRecords records;
  std::optional<int> sum = 0;
  brenn::CallOutcome outcome;
  JoinedThread caller([&] {
    sum = Root(handler)->IntCall(sockettest::kAdd, {1, 2});
    outcome = brenn::LastCallOutcome();
  });
  const HandRing requests(region.Base(), kRing, shm::Direction::kToServer);
  EXPECT_TRUE(Eventually([&] { return requests.Published() > 0; }));
  EXPECT_TRUE(Eventually([] { return SomeThreadSleepsOnARegion(); }));
  {
    const Scribbler scribbler(region);
    ASSERT_TRUE(scribbler.Running());
    caller.Join();
  }
  EXPECT_EQ(sum, std::nullopt);
  EXPECT_EQ(outcome.cause, brenn::CallCause::kPeerClosed) << outcome.text;
  EXPECT_TRUE(Eventually([&] { return !handler->IsAlive(); }));
  handMade.Join();
  EXPECT_TRUE(clientLeft);
  int reports = 0;
  for (const kel::Record& record : records.Records()) {
    if (record.text.find("disconnecting the peer") != std::string::npos) {
      ++reports;
      EXPECT_EQ(record.code, 7103);
    }
  }
  EXPECT_EQ(reports, 1);

  StartServer();
  const auto other = Connect();
  EXPECT_EQ(Root(other)->IntCall(sockettest::kAdd, {2, 2}), 4);
  EXPECT_EQ(Transports(kService, false), std::vector<std::string>{"shm"});
}

}  // namespace
}  // namespace shmtest
