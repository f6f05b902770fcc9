// Local peers that speak the socket protocol just well enough to hold on to the service: frames
// begun and never finished, requests pipelined by a peer that never reads the replies. What they
// make the service spend is measured in its resident memory, descriptors and threads.
#include <gtest/gtest.h>
#include <karvi/karvi.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "karvitest/diagnostics.h"
#include "karvitest/memory_service.h"
#include "process.h"
#include "serviceprocess.h"

namespace karvitest {
namespace {

namespace karvi = vornak::iface::karvi;
using Clock = std::chrono::steady_clock;

constexpr int kSettleMs = 20000;

void PutU32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A frame header: length of kind, correlation id and payload; kind 1 is a request.
std::string RequestHeader(std::uint32_t correlationId, std::uint32_t payloadBytes) {
  std::string out;
  PutU32(out, payloadBytes + 5);
  out += '\x01';
  PutU32(out, correlationId);
  return out;
}

// A raw connection to the service that has done its handshake (module "karvi", no checksum).
class RawPeer {
 public:
  explicit RawPeer(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    std::string body;
    PutU32(body, 16u << 20);
    body += std::string("\x01\x05karvi\x00", 8);
    std::string hello("BRNC\x01\x00", 6);
    hello += static_cast<char>(body.size());
    hello += '\0';
    SendAll(hello + body);
    char answer[64];
    EXPECT_GE(::recv(fd_, answer, sizeof answer, 0), 9);
    EXPECT_EQ(answer[8], 0) << "the hello was refused";
  }
  ~RawPeer() { ::close(fd_); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  void SendAll(const std::string& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Reads `count` frames and drops them; false when the service closed first.
  bool DropFrames(int count) {
    std::string buffer;
    char chunk[4096];
    for (int frames = 0; frames < count;) {
      while (buffer.size() >= 4) {
        std::uint32_t length = 0;
        for (int i = 0; i < 4; ++i) {
          length |= static_cast<std::uint32_t>(static_cast<unsigned char>(buffer[i])) << (8 * i);
        }
        if (buffer.size() < 4 + length) break;
        buffer.erase(0, 4 + length);
        if (++frames == count) return true;
      }
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }
  // Sends what the socket takes without blocking; the bytes sent.
  std::size_t SendSome(const char* data, std::size_t size) {
    const ssize_t sent = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    return sent > 0 ? static_cast<std::size_t>(sent) : 0;
  }
  // Whether the service closed this connection within the time, dropping what it sent.
  bool ClosedWithin(int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    char buffer[4096];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd entry{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0) return false;
      if (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) == 0) return true;
    }
  }

 private:
  int fd_ = -1;
};

// The server's stats once a first connection has come and gone: the runtime's process-wide
// thread is there from then on.
ServiceStats Baseline(ServiceProcess& server) {
  { RawPeer first(server.SocketPath()); }
  const ServiceStats started = server.Query();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ServiceStats settled = server.Query();
  return settled.process.threads <= started.process.threads ? settled : started;
}

// Waits for the server's descriptors and threads to come back to `before`, and checks that
// they did; the stats at the end.
ServiceStats ExpectBackAt(ServiceProcess& server, const ServiceStats& before) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kSettleMs);
  const auto back = [&](const ServiceStats& now) {
    return now.process.descriptors <= before.process.descriptors &&
           now.process.threads <= before.process.threads;
  };
  ServiceStats stats = server.Query();
  while (!back(stats) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stats = server.Query();
  }
  EXPECT_LE(stats.process.descriptors, before.process.descriptors);
  EXPECT_LE(stats.process.threads, before.process.threads);
  return stats;
}

// Each of these peers announced a 16 MiB request and sent all of it but the last byte: the
// service used to keep every such frame for ever (8 of them pinned 131 MiB), since a frame had
// no deadline and its buffer was taken from the length prefix.
TEST(AFrameThatNeverFinishes, IsDroppedAfterTheFrameTimeoutAndLargeRequestsStayWithinTheBudget) {
  constexpr int kPeers = 8;
  constexpr std::uint32_t kPayload = (16u << 20) - 5;  // the largest frame
  constexpr long kBudgetKib = 32 * 1024;
  ServiceProcess server({"BRENN_FRAME_TIMEOUT_MS=500",
                         "BRENN_REQUEST_BUDGET_BYTES=" + std::to_string(kBudgetKib * 1024)});
  const ServiceStats before = Baseline(server);
  {
    std::vector<std::unique_ptr<RawPeer>> peers;
    std::vector<std::size_t> sent(kPeers, 0);
    const std::string payload(kPayload - 1, 'x');
    for (int i = 0; i < kPeers; ++i) {
      peers.push_back(std::make_unique<RawPeer>(server.SocketPath()));
      peers.back()->SendAll(RequestHeader(1, kPayload));
    }
    // The service reads the requests the budget lets in; the others wait unread.
    long peakKib = 0;
    const auto until = Clock::now() + std::chrono::milliseconds(300);
    while (Clock::now() < until) {
      for (int i = 0; i < kPeers; ++i) {
        sent[i] += peers[i]->SendSome(payload.data() + sent[i], payload.size() - sent[i]);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    peakKib = server.Query().process.residentKib;
    if (MemoryIsMeasurable()) {
      EXPECT_LT(peakKib - before.process.residentKib, kBudgetKib + 16 * 1024)
          << "the service holds more than its request budget";
    }
    for (int i = 0; i < kPeers; ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(peers[i]->ClosedWithin(kSettleMs)) << "an unfinished frame was kept";
    }
  }
  const ServiceStats after = ExpectBackAt(server, before);
  if (MemoryIsMeasurable()) {
    EXPECT_LT(after.process.residentKib - before.process.residentKib, kBudgetKib + 8 * 1024);
  }
}

// The budget makes large requests wait for each other, never for ever: more of them than it
// holds at once are all served.
TEST(TheRequestBudget, ServesMoreLargeRequestsThanItHoldsAtOnce) {
  constexpr int kClients = 4;
  ServiceProcess server({"BRENN_REQUEST_BUDGET_BYTES=" + std::to_string(32u << 20)});
  server.PointClientsHere();
  const std::string value(15u << 20, 'v');
  std::vector<std::shared_ptr<karvi::IResource>> roots;
  for (int i = 0; i < kClients; ++i) {
    roots.push_back(karvi::IPersist::Connect()->registerClient("large")->getRoot());
  }
  std::vector<int> served(kClients, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 2; ++round) served[i] += roots[i]->setStringAttribute(1, value);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(served, std::vector<int>(kClients, 2));
}

// Peers that pipeline requests and never read a reply: the service used to start a reader
// thread for every reply stuck in a full socket, 64 per connection (8 such peers gave 516
// threads). Now such a connection stops being read, and is dropped once a reply has not moved
// for the frame timeout.
TEST(APeerThatNeverReadsItsReplies, StopsBeingReadInsteadOfGrowingThreadsAndIsDropped) {
  constexpr int kPeers = 8;
  constexpr int kThreadsPerPeer = 6;
  ServiceProcess server({"BRENN_FRAME_TIMEOUT_MS=1000"});
  const ServiceStats before = Baseline(server);
  {
    // Requests to an object that does not exist: each is answered with a no-reply frame.
    std::string requests;
    for (std::uint32_t id = 1; id <= 20000; ++id) {
      requests += RequestHeader(id, 9);
      PutU32(requests, 12345);  // object id
      requests += '\x01';       // module id
      PutU32(requests, 2);      // method id
    }
    std::vector<std::unique_ptr<RawPeer>> peers;
    std::vector<std::size_t> sent(kPeers, 0);
    for (int i = 0; i < kPeers; ++i)
      peers.push_back(std::make_unique<RawPeer>(server.SocketPath()));
    const auto until = Clock::now() + std::chrono::milliseconds(500);
    while (Clock::now() < until) {
      for (int i = 0; i < kPeers; ++i) {
        sent[i] += peers[i]->SendSome(requests.data() + sent[i], requests.size() - sent[i]);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const ServiceStats stuck = server.Query();
    EXPECT_LE(stuck.process.threads, before.process.threads + kPeers * kThreadsPerPeer);
    for (int i = 0; i < kPeers; ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(peers[i]->ClosedWithin(kSettleMs)) << "a peer that never reads was kept";
    }
  }
  ExpectBackAt(server, before);
}

// One connection used to make the service write a fatal line for every request with a method id
// its stub does not have (5,000 lines in under a second). The text of the report stays; how many
// of them one peer gets written is bounded.
TEST(AFloodOfBadRequests, FromOnePeerWritesTheFirstReportsAndThenOneLineSayingHowManyWereLeftOut) {
  const std::string dir = karvibench::MakeTempDirectory("karvi-flood");
  ::setenv("BRENN_RUNTIME_DIR", dir.c_str(), 1);
  karvitest::DiagnosticsCapture captured;
  karvitest::MemoryPersist::Register(std::make_shared<karvitest::MemoryPersist>());
  constexpr int kRequests = 5000;
  {
    RawPeer peer(dir + "/KARVI");
    std::string batch;
    for (std::uint32_t id = 1; id <= 100; ++id) {
      batch += RequestHeader(id, 9);
      PutU32(batch, 0);     // object id 0: the service's root object
      batch += '\x01';      // module id
      PutU32(batch, 9999);  // a method id no interface has
    }
    for (int sent = 0; sent < kRequests; sent += 100) {
      peer.SendAll(batch);
      ASSERT_TRUE(peer.DropFrames(100));
    }
  }
  const auto summary = [&] {
    for (const std::string& text : captured.FatalTexts()) {
      if (text.find("left out 4990 more reports caused by the peer") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  const auto deadline = Clock::now() + std::chrono::milliseconds(kSettleMs);
  while (!summary() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(summary()) << "no line said how many reports were left out";
  int unsupported = 0;
  for (const std::string& text : captured.FatalTexts()) unsupported += text == "Unsupported method";
  EXPECT_EQ(unsupported, 10);
  karvitest::MemoryPersist::Unregister();
  ::unsetenv("BRENN_RUNTIME_DIR");
  karvibench::RemoveTree(dir);
}

}  // namespace
}  // namespace karvitest
