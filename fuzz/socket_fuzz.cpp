// The socket transport's framing and handshake. The first input byte picks the mode:
//   even:      the rest goes to the handshake and frame parsers as a buffer; what parses must
//              encode back to a message that parses to the same fields;
//   1 (mod 4): the rest is written, as a client would, to a real socket server of the service
//              in this process (its handshake, reader threads, frames and dispatch), then the
//              client side is shut and everything the server answers is read until it closes;
//   3 (mod 4): the fuzzer is the server: the library connects to it and gets the rest as the
//              server's hello and frames, then the end of the stream; a connection that comes
//              up is used for one call. Connecting must end (a proxy, none, or an exception)
//              and the library must close its end.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "benchservice.h"
#include "harness.h"
#include "process.h"
#include "socket/wire.h"

namespace karvifuzz {
namespace {

namespace sock = brenn::sock;

std::string socketPath;
int hostileListener = -1;  // where the fuzzer, as a server, accepts the library's connects

template <class Hello>
bool SameHello(const Hello& a, const Hello& b);
template <>
bool SameHello(const sock::ClientHello& a, const sock::ClientHello& b) {
  return a.version == b.version && a.maxFrameBytes == b.maxFrameBytes &&
         a.moduleNames == b.moduleNames && a.checksum == b.checksum;
}
template <>
bool SameHello(const sock::ServerHello& a, const sock::ServerHello& b) {
  return a.accepted == b.accepted && a.version == b.version && a.reason == b.reason &&
         (!a.accepted || (a.maxFrameBytes == b.maxFrameBytes && a.moduleIds == b.moduleIds &&
                          a.checksum == b.checksum));
}

// Parses a hello of either side; one that parses is encoded and parsed again.
template <class Hello>
void HelloRoundTrip(const std::uint8_t* data, std::size_t size, const unsigned char (&magic)[4],
                    std::string (*parseBody)(const unsigned char*, std::size_t, Hello&),
                    std::vector<unsigned char> (*encode)(const Hello&)) {
  if (size < sock::kHelloHeaderBytes) return;
  sock::HelloHeader header = sock::ParseHelloHeader(data, magic);
  if (!header.error.empty()) return;
  std::size_t body = std::min<std::size_t>(header.bodyBytes, size - sock::kHelloHeaderBytes);
  Hello parsed;
  parsed.version = header.version;
  if (!parseBody(data + sock::kHelloHeaderBytes, body, parsed).empty()) return;
  std::vector<unsigned char> again;
  try {
    again = encode(parsed);
  } catch (const std::length_error&) {
    Broken("a parsed hello does not encode");
  }
  sock::HelloHeader header2 = sock::ParseHelloHeader(again.data(), magic);
  Hello reparsed;
  reparsed.version = header2.version;
  if (!header2.error.empty() ||
      !parseBody(again.data() + sock::kHelloHeaderBytes, header2.bodyBytes, reparsed).empty() ||
      !SameHello(parsed, reparsed)) {
    Broken("hello round trip is not stable");
  }
}

void Parsers(const std::uint8_t* data, std::size_t size) {
  HelloRoundTrip<sock::ClientHello>(data, size, sock::kClientMagic, &sock::ParseClientHelloBody,
                                    &sock::EncodeClientHello);
  HelloRoundTrip<sock::ServerHello>(data, size, sock::kServerMagic, &sock::ParseServerHelloBody,
                                    &sock::EncodeServerHello);
  if (size >= sock::kFrameHeaderBytes) {
    for (std::uint32_t limit : {sock::kMinFrameLimit, 1u << 20, 0xFFFFFFFFu}) {
      sock::FrameHeader frame;
      if (!sock::ParseFrameHeader(data, limit, frame).empty()) continue;
      if (frame.length > limit || frame.length < sock::kFrameFixedBytes) {
        Broken("a frame header outside its limits parsed");
      }
      unsigned char encoded[sock::kFrameHeaderBytes];
      sock::EncodeFrameHeader(frame.kind, frame.correlationId, frame.PayloadBytes(), encoded);
      if (std::memcmp(encoded, data, sock::kFrameHeaderBytes) != 0) {
        Broken("frame header round trip differs");
      }
    }
  }
}

// Reads what the peer sends until it closes, for 8 s at most; false if it neither closed nor
// went quiet for good by then.
bool DrainUntilClosed(int fd) {
  char sink[4096];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    int polled = ::poll(&ready, 1, 8000);
    if (polled == 0) return false;
    if (polled < 0) continue;
    if (::read(fd, sink, sizeof sink) <= 0) return true;
  }
}

void Live(const std::uint8_t* data, std::size_t size) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Broken("socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    Broken("the fuzzed server stopped accepting");
  }
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed on bad input: that is its right
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // The server ends the connection at our end of input (or sooner); a server that does not
  // within the handshake's own timeout is stuck.
  if (!DrainUntilClosed(fd)) Broken("the server neither answered nor closed");
  ::close(fd);
}

void Hostile(const std::uint8_t* data, std::size_t size) {
  std::thread server([data, size] {
    int fd = ::accept4(hostileListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) Broken("the fuzzer's server could not accept");
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
      if (n <= 0) break;  // the library closed on what it read: its right
      done += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    if (!DrainUntilClosed(fd))
      Broken("the library neither closed nor went on after its peer ended");
    ::close(fd);
  });
  // The client on a thread of its own, whose call outcomes go with it: the main thread's are
  // still read when the service's objects are destroyed at exit.
  std::thread client([] {
    try {
      if (auto persist = karvi::IPersist::Connect()) persist->registerClient("fuzz");
    } catch (const std::exception&) {
      // Refused or broken: reported, as it should be.
    }
  });
  client.join();
  server.join();
}

}  // namespace
}  // namespace karvifuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace karvifuzz;
  QuietDiagnostics();
  std::string dir = karvibench::MakeTempDirectory("karvi-fuzz-socket");
  ::setenv("BRENN_RUNTIME_DIR", dir.c_str(), 1);
  ::setenv("BRENN_TRANSPORT", "socket", 1);
  socketPath = dir + "/KARVI";
  karvibench::BenchPersist::Offer(std::make_shared<karvibench::BenchPersist>());

  // The library's connects go to the fuzzer's own server from now on (the service above is
  // reached through its socket path).
  std::string hostile = karvibench::MakeTempDirectory("karvi-fuzz-hostile");
  hostileListener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  (hostile + "/KARVI").copy(address.sun_path, sizeof address.sun_path - 1);
  if (hostileListener < 0 ||
      ::bind(hostileListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(hostileListener, 4) != 0) {
    Broken("cannot listen as the fuzzer's server");
  }
  ::setenv("BRENN_RUNTIME_DIR", hostile.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace karvifuzz;
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    Parsers(data + 1, size - 1);
  } else if ((data[0] & 3) == 1) {
    Live(data + 1, size - 1);
  } else {
    Hostile(data + 1, size - 1);
  }
  return 0;
}
