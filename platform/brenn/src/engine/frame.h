// A frame as the call engine and its channels hand it to each other, and the process-wide budget
// that large requests are charged to while they are held.
#ifndef BRENN_SRC_ENGINE_FRAME_H
#define BRENN_SRC_ENGINE_FRAME_H

#include <brenn/bytestream.h>
#include <brenn/calls.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "socket/wire.h"

namespace vornak::duvamo::brenn::engine {

using sock::FrameHeader;
using sock::FrameKind;

// The bytes of large requests held at once by every connection of the process. A reader that
// would take them past the budget waits (and so stops reading its channel) until others give
// back; a request alone is always let through, so that one larger than the budget still goes.
class RequestBudget {
 public:
  static RequestBudget& Instance();
  // False when `ended` became true while waiting.
  bool Take(std::size_t bytes, std::size_t limit, const std::atomic<bool>& ended);
  void Give(std::size_t bytes);

 private:
  std::mutex mutex_;
  std::condition_variable given_;
  std::size_t inFlight_ = 0;
};

// Bytes taken from the request budget; given back when it goes.
class Charge {
 public:
  Charge() = default;
  Charge(Charge&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}
  Charge& operator=(Charge&& other) noexcept;
  Charge(const Charge&) = delete;
  Charge& operator=(const Charge&) = delete;
  ~Charge() { Release(); }
  void Add(std::size_t bytes) { bytes_ += bytes; }
  void Release();

 private:
  std::size_t bytes_ = 0;
};

struct Frame {
  FrameHeader header;
  std::shared_ptr<ByteStream> payload;
  LateReplyHandler late;  // set: a late reply to dispose of, not a request to serve
  Charge charge;          // held until the request has been served
};

// What reading the next frame came to.
enum class Got { kFrame, kEnded, kTimeout };

}  // namespace vornak::duvamo::brenn::engine

#endif  // BRENN_SRC_ENGINE_FRAME_H
