// A client against a scripted server that writes raw frames, for orders of frames that a real
// server produces only by chance.
#include <brenn/brenn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "probe.h"
#include "socket/fdio.h"
#include "socket/wire.h"

namespace {

namespace brenn = vornak::duvamo::brenn;
namespace sock = vornak::duvamo::brenn::sock;
using Bytes = std::vector<unsigned char>;

void PutInt(Bytes& out, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<unsigned char>(bits >> shift));
}

void PutFrame(Bytes& out, sock::FrameKind kind, std::uint32_t id, const Bytes& payload) {
  unsigned char header[sock::kFrameHeaderBytes];
  sock::EncodeFrameHeader(kind, id, static_cast<std::uint32_t>(payload.size()), header);
  out.insert(out.end(), header, header + sizeof header);
  out.insert(out.end(), payload.begin(), payload.end());
}

// Reads one frame; an empty kind-less header (length 0) when the peer was too slow or broke off.
sock::FrameHeader ReadFrame(int fd, Bytes& payload) {
  const auto deadline = sock::Clock::now() + std::chrono::seconds(10);
  unsigned char header[sock::kFrameHeaderBytes];
  sock::FrameHeader out;
  if (!sock::ReadExact(fd, header, sizeof header, deadline).empty() ||
      !sock::ParseFrameHeader(header, 1u << 20, out).empty()) {
    return sock::FrameHeader{};
  }
  payload.resize(out.PayloadBytes());
  if (!sock::ReadExact(fd, payload.data(), payload.size(), deadline).empty()) {
    return sock::FrameHeader{};
  }
  return out;
}

// Reads one request whose payload is a 4-byte int; false when it was cut short.
bool ReadIntRequest(int fd, sock::FrameHeader& frame, std::int32_t& value) {
  Bytes payload;
  frame = ReadFrame(fd, payload);
  if (frame.length == 0 || payload.size() != 4) return false;
  std::memcpy(&value, payload.data(), 4);
  return true;
}

class AScriptedServer : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/brenn-scripted-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    ::setenv("BRENN_RUNTIME_DIR", dir_.c_str(), 1);
    ::setenv("BRENN_TRANSPORT", "socket", 1);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_ = dir_ + "/SCRIPTED";
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener_, 1), 0);
  }
  void TearDown() override {
    if (listener_ >= 0) ::close(listener_);
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }

  // Accepts the client and answers its hello; -1 when that fails.
  int Accept() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return -1;
    const auto deadline = sock::Clock::now() + std::chrono::seconds(10);
    unsigned char header[sock::kHelloHeaderBytes];
    if (!sock::ReadExact(fd, header, sizeof header, deadline).empty()) return -1;
    const sock::HelloHeader hello = sock::ParseHelloHeader(header, sock::kClientMagic);
    Bytes body(hello.bodyBytes);
    if (!hello.error.empty() || !sock::ReadExact(fd, body.data(), body.size(), deadline).empty()) {
      return -1;
    }
    sock::ServerHello answer;
    answer.accepted = true;
    answer.maxFrameBytes = 1u << 20;
    answer.moduleIds = {1};
    const Bytes bytes = sock::EncodeServerHello(answer);
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(bytes.size())) {
      return -1;
    }
    return fd;
  }

  std::string dir_, path_;
  int listener_ = -1;
};

// A reply that arrives in pieces (the header cut, or the payload behind it) goes through the
// reading of a frame in parts, which a small frame whole in one recv never takes.
TEST_F(AScriptedServer, ReadsASmallReplyThatArrivesInPieces) {
  // Where each round's reply frame (9 header bytes, 4 payload bytes) is cut.
  const std::vector<std::vector<std::size_t>> cuts = {{3}, {9}, {11}, {4, 10}, {1, 9, 12}};
  std::string problem;
  std::thread server([&] {
    const int fd = Accept();
    if (fd < 0) return;
    Bytes payload;
    for (std::size_t round = 0; round < cuts.size(); ++round) {
      sock::FrameHeader frame;
      std::int32_t asked = 0;
      if (!ReadIntRequest(fd, frame, asked)) {
        problem = "a request cut short in round " + std::to_string(round);
        break;
      }
      Bytes reply;
      PutInt(reply, asked + 1);
      Bytes out;
      PutFrame(out, sock::FrameKind::kReply, frame.correlationId, reply);
      std::size_t sent = 0;
      for (std::size_t cut : cuts[round]) {
        (void)::send(fd, out.data() + sent, cut - sent, MSG_NOSIGNAL);
        sent = cut;
        // Long enough for the client to read the piece on its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      (void)::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    }
    (void)ReadFrame(fd, payload);  // until the client closes
    ::close(fd);
  });

  auto connector = std::make_shared<brenn::Connector>();
  auto handler = connector->ConnectImpl("SCRIPTED", "", {sockettest::kModule});
  for (std::size_t round = 0; round < cuts.size(); ++round) {
    SCOPED_TRACE(round);
    auto request = handler->Allocate(4);
    brenn::IntMarshaller::Encode(request, static_cast<int>(round) * 100, handler);
    auto reply = handler->Send(request, true);
    if (reply == nullptr) {
      ADD_FAILURE() << "no reply: " << brenn::LastCallOutcome().text;
      break;
    }
    EXPECT_EQ(reply->Size(), 4u);
    EXPECT_EQ(brenn::IntMarshaller::Decode(reply, handler), static_cast<int>(round) * 100 + 1);
  }
  std::static_pointer_cast<brenn::Connection>(handler)->Close();
  server.join();
  EXPECT_EQ(problem, "");
}

// Regression: a client with listeners reads in a background thread that waits in poll. A caller
// that took the role over and read, with its own reply, a request sent right behind it left that
// request in the buffer, which the poll never saw: the request was never served.
TEST_F(AScriptedServer, RequestRightBehindAReplyIsServedByAClientWithListeners) {
  constexpr int kRounds = 300;
  int answered = 0;
  std::thread server([&] {
    const int fd = Accept();
    if (fd < 0) return;
    // Every call is answered with its reply and, in the same write, a request to the client's
    // listener (object 1): Add(2, 3). The client may send its next call before it answers.
    int calls = 0;
    Bytes payload;
    while (answered < kRounds) {
      const sock::FrameHeader frame = ReadFrame(fd, payload);
      if (frame.length == 0) break;
      if (sock::IsRequest(frame.kind)) {
        Bytes out;
        Bytes reply;
        PutInt(reply, 7);
        PutFrame(out, sock::FrameKind::kReply, frame.correlationId, reply);
        Bytes request;
        PutInt(request, 1);
        request.push_back(1);
        for (std::int32_t value : {static_cast<std::int32_t>(sockettest::kAdd), 2, 3}) {
          PutInt(request, value);
        }
        PutFrame(out, sock::FrameKind::kRequest, 1000 + static_cast<std::uint32_t>(calls++),
                 request);
        (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);  // one write: both frames
        continue;
      }
      std::int32_t sum = 0;
      if (frame.kind != sock::FrameKind::kReply || payload.size() != 4) break;
      std::memcpy(&sum, payload.data(), 4);
      if (sum != 5) break;
      ++answered;
    }
    ::close(fd);
  });

  auto connector = std::make_shared<brenn::Connector>();
  auto handler = connector->ConnectImpl("SCRIPTED", "", {sockettest::kModule});
  auto listener = std::make_shared<sockettest::Probe>();
  auto stub = handler->GetOrCreateStub(
      listener.get(), sockettest::kInterface,
      [&](void* object, int id, std::shared_ptr<brenn::ConnectionHandler> on) {
        return std::make_shared<sockettest::ProbeStub>(object, id, std::move(on), listener);
      });
  EXPECT_EQ(stub->GetObjectId(), 1);
  for (int round = 0; round < kRounds; ++round) {
    auto request = handler->Allocate(17);
    brenn::IntMarshaller::Encode(request, 0, handler);
    brenn::ByteMarshaller::Encode(request, 1, handler);
    for (std::int32_t value : {static_cast<std::int32_t>(sockettest::kAdd), 1, 1}) {
      brenn::IntMarshaller::Encode(request, value, handler);
    }
    auto reply = handler->Send(request, true);
    if (reply == nullptr) {
      ADD_FAILURE() << "no reply in round " << round;
      break;
    }
    EXPECT_EQ(brenn::IntMarshaller::Decode(reply, handler), 7);
  }

  server.join();
  EXPECT_EQ(answered, kRounds) << "every request behind a reply was served";
  stub.reset();
  std::static_pointer_cast<brenn::Connection>(handler)->Close();
}

// Callers that find a write going on leave their frames to that writer, which sends them with
// its own. A server that reads nothing for a while makes the first write block with a full
// socket and the other callers queue up behind it: more of them than one write takes.
TEST_F(AScriptedServer, GetsTheWholeFrameOfEveryCallerQueuedBehindABlockedWrite) {
  constexpr int kCallers = 40;
  constexpr std::size_t kRequestBytes = 64 << 10;
  std::vector<std::uint32_t> seenIds;
  std::string problem;
  std::thread server([&] {
    const int fd = Accept();
    if (fd < 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // lets the socket fill
    Bytes payload;
    for (int i = 0; i < kCallers && problem.empty(); ++i) {
      const sock::FrameHeader frame = ReadFrame(fd, payload);
      if (frame.length == 0 || payload.size() != kRequestBytes) {
        problem = "frame " + std::to_string(i) + " cut short";
        break;
      }
      // Every byte of a caller's payload is its number.
      const unsigned char caller = payload[0];
      for (unsigned char byte : payload) {
        if (byte != caller) problem = "frame " + std::to_string(i) + " mixes callers' bytes";
      }
      seenIds.push_back(frame.correlationId);
      Bytes out;
      Bytes reply;
      PutInt(reply, caller);
      PutFrame(out, sock::FrameKind::kReply, frame.correlationId, reply);
      (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }
    // Until the client closes: its threads must not find the peer gone before their replies.
    (void)ReadFrame(fd, payload);
    ::close(fd);
  });

  auto connector = std::make_shared<brenn::Connector>();
  auto handler = connector->ConnectImpl("SCRIPTED", "", {sockettest::kModule});
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      const Bytes bytes(kRequestBytes, static_cast<unsigned char>(t));
      auto request = handler->Allocate(static_cast<int>(kRequestBytes));
      request->Write(bytes.data(), static_cast<unsigned int>(bytes.size()));
      auto reply = handler->Send(request, true);
      if (reply == nullptr || brenn::IntMarshaller::Decode(reply, handler) != t) ++wrong;
    });
  }
  for (std::thread& caller : callers) caller.join();
  std::static_pointer_cast<brenn::Connection>(handler)->Close();
  server.join();
  EXPECT_EQ(problem, "");
  EXPECT_EQ(wrong.load(), 0);
  std::sort(seenIds.begin(), seenIds.end());
  EXPECT_EQ(std::adjacent_find(seenIds.begin(), seenIds.end()), seenIds.end());
  EXPECT_EQ(seenIds.size(), std::size_t{kCallers});
}

// Replies that come in one write, behind the reply of the caller that reads them, go to their
// callers at once; a reply that nobody waits for among them is dropped and changes nothing.
TEST_F(AScriptedServer, HandsEveryReplyOfOneWriteToItsCallerWhicheverCallerReadsIt) {
  constexpr int kCallers = 8;
  constexpr int kRounds = 50;
  std::string problem;
  std::thread server([&] {
    const int fd = Accept();
    if (fd < 0) return;
    Bytes payload;
    for (int round = 0; round < kRounds && problem.empty(); ++round) {
      // Every caller's request first, then all the answers in one write, newest first, with a
      // stray reply in the middle.
      std::vector<std::pair<std::uint32_t, std::int32_t>> asked;
      while (asked.size() < std::size_t{kCallers}) {
        sock::FrameHeader frame;
        std::int32_t caller = 0;
        if (!ReadIntRequest(fd, frame, caller)) {
          problem = "a request cut short in round " + std::to_string(round);
          break;
        }
        asked.emplace_back(frame.correlationId, caller);
      }
      Bytes out;
      for (auto it = asked.rbegin(); it != asked.rend(); ++it) {
        Bytes reply;
        PutInt(reply, it->second * 10 + round % 10);
        PutFrame(out, sock::FrameKind::kReply, it->first, reply);
        if (it == asked.rbegin() + kCallers / 2)
          PutFrame(out, sock::FrameKind::kReply, 999999, reply);
      }
      (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }
    (void)ReadFrame(fd, payload);  // until the client closes
    ::close(fd);
  });

  auto connector = std::make_shared<brenn::Connector>();
  auto handler = connector->ConnectImpl("SCRIPTED", "", {sockettest::kModule});
  std::atomic<int> wrong{0};
  std::atomic<int> arrived{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Each round starts when every caller has had its answer of the round before.
        arrived.fetch_add(1);
        while (arrived.load() < kCallers * (round + 1)) std::this_thread::yield();
        auto request = handler->Allocate(4);
        brenn::IntMarshaller::Encode(request, t, handler);
        auto reply = handler->Send(request, true);
        if (reply == nullptr ||
            brenn::IntMarshaller::Decode(reply, handler) != t * 10 + round % 10) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  std::static_pointer_cast<brenn::Connection>(handler)->Close();
  server.join();
  EXPECT_EQ(problem, "");
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
