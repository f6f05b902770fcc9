// The physical floor: a bare Unix-domain stream socket carrying frames of a 4-byte little-endian
// length followed by that many bytes. Everything the library figures are compared against goes
// through this code, so it does the least work that framing allows: one write per frame (length
// and payload together) and buffered reads that usually take a whole frame in one call.
#ifndef KARVI_BENCH_RAWFRAME_H
#define KARVI_BENCH_RAWFRAME_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace karvibench {

// One end of a framed raw socket. Not thread-safe: callers that share one serialise around it.
class RawChannel {
 public:
  explicit RawChannel(int fd);
  ~RawChannel();
  RawChannel(const RawChannel&) = delete;
  RawChannel& operator=(const RawChannel&) = delete;

  static std::unique_ptr<RawChannel> Connect(const std::string& path);

  // Starts the one outgoing frame: room for `length` payload bytes, returned for the caller to
  // fill (the floor does not care what they hold). Flush sends it; false when the peer is gone.
  unsigned char* PrepareFrame(std::uint32_t length);
  bool Flush();
  // Receives one frame into `payload` (resized to fit); false on end of stream or error.
  bool ReadFrame(std::vector<unsigned char>& payload);

  // One floor round trip: a request of `requestBytes` (at least 4) whose first 4 bytes ask the
  // echo server for a reply of `replyBytes`, then that reply. False when the peer is gone.
  bool Call(std::uint32_t requestBytes, std::uint32_t replyBytes);

  int fd() const { return fd_; }

 private:
  bool Fill();

  int fd_;
  std::vector<unsigned char> out_;
  std::vector<unsigned char> in_;
  std::size_t inStart_ = 0;
  std::size_t inEnd_ = 0;
  std::vector<unsigned char> reply_;
};

// The floor's server side: a listening socket and one thread per accepted connection, which
// answers each frame with a frame of the size its first 4 bytes ask for.
class RawEchoServer {
 public:
  explicit RawEchoServer(std::string path);
  ~RawEchoServer();
  RawEchoServer(const RawEchoServer&) = delete;
  RawEchoServer& operator=(const RawEchoServer&) = delete;

 private:
  void AcceptLoop();

  std::string path_;
  int listenFd_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
};

}  // namespace karvibench

#endif  // KARVI_BENCH_RAWFRAME_H
