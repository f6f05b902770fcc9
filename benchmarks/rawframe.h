// The physical floor: a bare Unix-domain stream socket carrying frames of a 4-byte little-endian
// length followed by that many bytes. Everything the library figures are compared against goes
// through this code, so it does the least work that framing allows: one write per frame (length
// and payload together) and buffered reads that usually take a whole frame in one call.
#ifndef KARVI_BENCH_RAWFRAME_H
#define KARVI_BENCH_RAWFRAME_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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

  // Sends the prepared frame and receives one reply frame into reply().
  bool Exchange();
  const std::vector<unsigned char>& reply() const { return reply_; }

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

// A raw socket that threads share with their calls in flight together, as the library's
// connection does: each request carries a correlation id (the echo server puts it at the head of
// the reply), requests go out under a write lock, and one waiting caller at a time reads replies
// and hands the others over, the next one taking the reading over when it has its own.
class PipelinedChannel {
 public:
  explicit PipelinedChannel(int fd);
  ~PipelinedChannel();
  PipelinedChannel(const PipelinedChannel&) = delete;
  PipelinedChannel& operator=(const PipelinedChannel&) = delete;
  static std::unique_ptr<PipelinedChannel> Connect(const std::string& path);

  // One call of `requestBytes` (at least 8) with a reply of `replyBytes` (at least 4).
  bool Call(std::uint32_t requestBytes, std::uint32_t replyBytes);

 private:
  struct Waiter {
    std::uint32_t id = 0;
    bool done = false;
    bool waiting = false;
    std::condition_variable cv;
  };
  bool Fill();
  bool ReadReply(std::uint32_t& id);

  int fd_;
  std::atomic<std::uint32_t> next_{1};
  std::mutex writeMutex_;
  std::mutex mutex_;
  bool roleHeld_ = false;
  std::vector<Waiter*> pending_;
  std::vector<unsigned char> in_;  // owned by the role holder
  std::size_t inStart_ = 0;
  std::size_t inEnd_ = 0;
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
