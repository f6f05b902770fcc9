// One direction of a shared-memory connection: a ring of bytes with a single writer and a single
// reader, carrying records that are byte for byte the socket's frames (u32 length of what follows,
// then that many bytes). A record of length 0 is the marker: the next frame of this direction
// travels on the socket, because it does not fit the ring.
//
// The peer can write anything into the region at any moment. So each side keeps its own index
// locally and never reads it back; it reads only the other side's index, once per look, into a
// local, and checks it before use: the read index moves forward and never past what was
// published, the write index moves forward and never more than the ring's size ahead of the read
// index. A record is copied out whole before anyone parses it, and its length is checked against
// what was published. A side that breaks a rule gets a fault that sticks; the connection is then
// to be ended.
#ifndef BRENN_SRC_SHM_RING_H
#define BRENN_SRC_SHM_RING_H

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shm/region.h"
#include "shm/wait.h"

namespace vornak::duvamo::brenn::shm {

// Offsets in a ring's control block (kControlBytes). The writer's line: u64 write index (bytes
// ever published), then the writer's sleep word (u32 announced, u32 futex). The reader's line:
// u64 read index (bytes ever consumed), then the reader's sleep word.
inline constexpr std::size_t kWriteIndexOffset = 0;
inline constexpr std::size_t kWriterSleepOffset = 8;
inline constexpr std::size_t kReadIndexOffset = kLineBytes;
inline constexpr std::size_t kReaderSleepOffset = kLineBytes + 8;
// A record's length field; the marker is a length field of 0.
inline constexpr std::size_t kRecordHeaderBytes = 4;

// Where one ring lives in memory mapped by this process. `control` is 8-byte aligned.
struct RingView {
  unsigned char* control = nullptr;
  unsigned char* data = nullptr;
  std::size_t capacity = 0;  // a power of two

  static RingView Of(unsigned char* base, const RegionLayout& layout, Direction direction);
  std::uint64_t* WriteIndex() const;
  std::uint64_t* ReadIndex() const;
  SleepWord WriterSleep() const;
  SleepWord ReaderSleep() const;
};

// The processor hints of a region mapped at `base` (kClientProcessorOffset, ...), as the side
// `server` says writes and reads them.
ProcessorHints HintsOf(unsigned char* base, bool server);

class RingWriter {
 public:
  // `closed` is the connection's end as this process sees it; it must outlive the writer.
  RingWriter(RingView view, const std::atomic<bool>& closed, WaitPolicy policy);

  enum class Append { kDone, kFull, kFault };

  // Whether a record of `bytes` (its length field included) can ever travel in the ring.
  bool Fits(std::size_t bytes) const { return bytes <= view_.capacity; }
  // Copies one record, the concatenation of `pieces`, behind those appended before; the reader
  // sees it at the next Publish. Its first 4 bytes are its length field. kFull: no room now
  // (Publish, AwaitRoom, then again). A record that does not Fit is the caller's fault.
  Append TryAppend(const iovec* pieces, int count);
  Append TryAppendMarker();
  // Makes every appended record visible and wakes the reader if it announced a sleep.
  void Publish();
  // Publishes, then waits until a record of `bytes` fits or it is pointless to (WaitOutcome).
  WaitOutcome AwaitRoom(std::size_t bytes, Clock::time_point deadline);

  // What the reader did wrong, once it did; empty before.
  const std::string& Fault() const { return fault_; }

 private:
  bool ObserveReadIndex(std::uint64_t& read);
  Append Reserve(std::size_t bytes);

  RingView view_;
  const std::atomic<bool>* closed_;
  WaitPolicy policy_;
  std::uint64_t appended_ = 0;   // local write cursor, at or ahead of published_
  std::uint64_t published_ = 0;  // what the reader was last shown
  std::uint64_t lastRead_ = 0;   // the reader's index as last seen (checked)
  unsigned int unearnedWakes_ = 0;
  std::string fault_;
};

class RingReader {
 public:
  RingReader(RingView view, const std::atomic<bool>& closed, WaitPolicy policy);

  enum class Read { kRecord, kMarker, kEmpty, kFault };

  // Takes the next record, if one is published: kRecord with `record` holding it, length field
  // included (at most the ring's size, a private copy), or kMarker. Its room goes back to the
  // writer at once.
  Read TryRead(std::vector<unsigned char>& record);
  // The next record without taking it: kRecord with its length field in `length` and the first
  // min(bytes, length) bytes after it copied to `head`, or kMarker (length 0). The copy is
  // this side's: what is parsed of the record must come from it, not from the region again.
  Read Peek(unsigned char* head, std::size_t bytes, std::uint32_t& length);
  // Takes the record (or marker) Peek returned last: copies its bytes after the first `skip`
  // (those Peek gave) to `out`, room for length - skip of them, and gives its room back.
  void TakePeeked(std::size_t skip, unsigned char* out);
  // Waits until a record is published or it is pointless to (WaitOutcome); `also`, where not
  // null, is a stop of this wait's own besides the connection's end (kClosed).
  WaitOutcome AwaitRecord(Clock::time_point deadline, const std::atomic<bool>* also = nullptr);
  // For a thread that waits without owning the reader (a parked reader, while a caller may take
  // the ring over and read): waits until the writer's index is no longer `consumed` (what
  // Consumed said), touching nothing of this reader but its view.
  WaitOutcome AwaitChange(std::uint64_t consumed, Clock::time_point deadline,
                          const std::atomic<bool>* also) const;
  // What the reader has consumed, readable from any thread.
  std::uint64_t Consumed() const { return consumed_.load(std::memory_order_acquire); }
  // Whether the writer's index says something is published (one look; a hostile value counts
  // as something, which the next Peek or TryRead finds wrong).
  bool HasPublished() const;

  const std::string& Fault() const { return fault_; }

 private:
  bool ObserveWriteIndex(std::uint64_t& write);
  void CopyOut(std::uint64_t at, unsigned char* out, std::size_t bytes) const;
  void Consume(std::size_t bytes);

  RingView view_;
  const std::atomic<bool>* closed_;
  WaitPolicy policy_;
  std::uint64_t read_ = 0;                  // local read cursor: what this side consumed
  std::uint32_t peeked_ = 0;                // the length of the record Peek looked at last
  std::atomic<std::uint64_t> consumed_{0};  // read_, for threads that do not own the reader
  std::uint64_t lastWrite_ = 0;             // the writer's index as last seen (checked)
  unsigned int unearnedWakes_ = 0;
  std::string fault_;
};

}  // namespace vornak::duvamo::brenn::shm

#endif  // BRENN_SRC_SHM_RING_H
