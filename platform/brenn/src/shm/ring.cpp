/*
 * Moves whole records through a ring in shared memory, one side writing and the other reading,
 * with a sleep and wake-up when the ring is full or empty. The cursors count bytes since the start
 * and are not wrapped; a mask turns them into positions. Appending moves a local cursor,
 * publishing stores it for the reader, and consuming stores the read index that gives room back.
 * Peeking leaves the cursor alone, so a take has to follow a peek that found a record or marker.
 * An index or length that fails its check leaves a fault text, and later looks at the peer's index
 * then fail at once.
 */
#include "shm/ring.h"

#include <brenn/marshallers.h>

#include <algorithm>
#include <cstring>

namespace vornak::duvamo::brenn::shm {

namespace {

template <class T>
T* At(unsigned char* control, std::size_t offset) {
  return reinterpret_cast<T*>(control + offset);
}

}  // namespace

RingView RingView::Of(unsigned char* base, const RegionLayout& layout, Direction direction) {
  return RingView{base + layout.ControlOffset(direction), base + layout.DataOffset(direction),
                  layout.ringBytes};
}

// Both sides name the same two slots in opposite order: the server gets its own first, and so does
// the client.
ProcessorHints HintsOf(unsigned char* base, bool server) {
  auto* const client = At<std::uint32_t>(base, kClientProcessorOffset);
  auto* const other = At<std::uint32_t>(base, kServerProcessorOffset);
  return server ? ProcessorHints{other, client} : ProcessorHints{client, other};
}

std::uint64_t* RingView::WriteIndex() const {
  return At<std::uint64_t>(control, kWriteIndexOffset);
}
std::uint64_t* RingView::ReadIndex() const {
  return At<std::uint64_t>(control, kReadIndexOffset);
}
SleepWord RingView::WriterSleep() const {
  return {At<std::uint32_t>(control, kWriterSleepOffset),
          At<std::uint32_t>(control, kWriterSleepOffset + 4)};
}
SleepWord RingView::ReaderSleep() const {
  return {At<std::uint32_t>(control, kReaderSleepOffset),
          At<std::uint32_t>(control, kReaderSleepOffset + 4)};
}

RingWriter::RingWriter(RingView view, const std::atomic<bool>& closed, WaitPolicy policy)
    : view_(view), closed_(&closed), policy_(policy) {}

// Both distances are taken from the last accepted index. With 100 last seen and 300 published, 301
// is 201 ahead, over the 200 allowed, and 90 wraps to nearly 2^64, so one comparison refuses both.
bool RingWriter::ObserveReadIndex(std::uint64_t& read) {
  if (!fault_.empty()) return false;
  // Acquire pairs with the store in Consume: the reader's copying is over before its bytes are
  // overwritten here.
  const std::uint64_t seen = __atomic_load_n(view_.ReadIndex(), __ATOMIC_ACQUIRE);
  // Unsigned differences: an index that went backwards is a huge distance forward.
  if (seen - lastRead_ > published_ - lastRead_) {
    fault_ = "the peer's read index " + std::to_string(seen) + " is not between its last " +
             std::to_string(lastRead_) + " and the " + std::to_string(published_) +
             " bytes published to it";
    return false;
  }
  lastRead_ = seen;
  read = seen;
  return true;
}

RingWriter::Append RingWriter::Reserve(std::size_t bytes) {
  std::uint64_t read = 0;
  if (!ObserveReadIndex(read)) return Append::kFault;
  // Counts from appended_, so unpublished records take room too: with 4096 bytes, 5000 appended
  // and 1000 read, 96 are free.
  return view_.capacity - (appended_ - read) >= bytes ? Append::kDone : Append::kFull;
}

// All or nothing: room for the sum of the pieces is checked before the first byte is copied, so
// kFull and kFault leave the ring and the cursor as they were.
RingWriter::Append RingWriter::TryAppend(const iovec* pieces, int count) {
  std::size_t bytes = 0;
  for (int i = 0; i < count; ++i) bytes += pieces[i].iov_len;
  const Append room = Reserve(bytes);
  if (room != Append::kDone) return room;
  const std::size_t mask = view_.capacity - 1;
  for (int i = 0; i < count; ++i) {
    const auto* from = static_cast<const unsigned char*>(pieces[i].iov_base);
    std::size_t left = pieces[i].iov_len;
    while (left > 0) {
      const std::size_t at = static_cast<std::size_t>(appended_) & mask;
      // A run stops at the ring's end and the rest starts again at 0: at cursor 8190 in 4096
      // bytes, the offset is 4094 and the first run is at most 2 bytes.
      const std::size_t run = std::min(left, view_.capacity - at);
      std::memcpy(view_.data + at, from, run);
      from += run;
      left -= run;
      appended_ += run;
    }
  }
  return Append::kDone;
}

RingWriter::Append RingWriter::TryAppendMarker() {
  unsigned char zero[kRecordHeaderBytes] = {};
  const iovec piece{zero, sizeof zero};
  return TryAppend(&piece, 1);
}

void RingWriter::Publish() {
  if (appended_ == published_) return;
  published_ = appended_;
  // The index goes out before the look at the sleep word; the other way round, a reader falling
  // asleep in between could miss both.
  __atomic_store_n(view_.WriteIndex(), published_, __ATOMIC_SEQ_CST);
  WakeIfAnnounced(view_.ReaderSleep());
}

WaitOutcome RingWriter::AwaitRoom(std::size_t bytes, Clock::time_point deadline) {
  // Records still unpublished hold room the reader cannot free, so waiting without this could last
  // until the deadline.
  Publish();
  return AwaitShared(
      view_.WriterSleep(), *closed_, nullptr, policy_, deadline, unearnedWakes_,
      [this](std::uint64_t& read) { return ObserveReadIndex(read); },
      [this, bytes](std::uint64_t read) { return view_.capacity - (appended_ - read) >= bytes; });
}

RingReader::RingReader(RingView view, const std::atomic<bool>& closed, WaitPolicy policy)
    : view_(view), closed_(&closed), policy_(policy) {}

// The first distance catches an index that moved back, the second one too far ahead. With 4096
// bytes, 5000 read and 6000 last seen, 9096 passes, 9097 is refused, and 5999 wraps to a huge
// distance.
bool RingReader::ObserveWriteIndex(std::uint64_t& write) {
  if (!fault_.empty()) return false;
  const std::uint64_t seen = __atomic_load_n(view_.WriteIndex(), __ATOMIC_ACQUIRE);
  // Forward from the last look, and never more than the ring ahead of what was read.
  if (seen - lastWrite_ > view_.capacity || seen - read_ > view_.capacity) {
    fault_ = "the peer's write index " + std::to_string(seen) + " is not between its last " +
             std::to_string(lastWrite_) + " and the " + std::to_string(view_.capacity) +
             " bytes of the ring ahead of the " + std::to_string(read_) + " read";
    return false;
  }
  lastWrite_ = seen;
  write = seen;
  return true;
}

void RingReader::CopyOut(std::uint64_t at, unsigned char* out, std::size_t bytes) const {
  const std::size_t mask = view_.capacity - 1;
  while (bytes > 0) {
    const std::size_t offset = static_cast<std::size_t>(at) & mask;
    const std::size_t run = std::min(bytes, view_.capacity - offset);
    std::memcpy(out, view_.data + offset, run);
    out += run;
    bytes -= run;
    at += run;
  }
}

// Call only after the bytes are copied out: once the read index is stored, the writer may
// overwrite them.
void RingReader::Consume(std::size_t bytes) {
  read_ += bytes;
  consumed_.store(read_, std::memory_order_release);
  __atomic_store_n(view_.ReadIndex(), read_, __ATOMIC_SEQ_CST);
  WakeIfAnnounced(view_.WriterSleep());
  if (unearnedWakes_ > 0) --unearnedWakes_;
}

RingReader::Read RingReader::Peek(unsigned char* head, std::size_t bytes, std::uint32_t& length) {
  std::uint64_t write = 0;
  if (!ObserveWriteIndex(write)) return Read::kFault;
  const std::size_t published = static_cast<std::size_t>(write - read_);
  if (published == 0) return Read::kEmpty;
  // The writer publishes whole records only.
  if (published < kRecordHeaderBytes) {
    fault_ = "the peer published " + std::to_string(published) + " bytes, less than a record";
    return Read::kFault;
  }
  unsigned char header[kRecordHeaderBytes];
  CopyOut(read_, header, sizeof header);
  // A length with its top bit set turns into a huge unsigned number, which the next check refuses.
  length = static_cast<std::uint32_t>(IntMarshaller::Load(header));
  if (length > published - kRecordHeaderBytes) {
    fault_ = "the peer's record of " + std::to_string(length) + " bytes is longer than the " +
             std::to_string(published - kRecordHeaderBytes) + " it published";
    return Read::kFault;
  }
  CopyOut(read_ + kRecordHeaderBytes, head, std::min<std::size_t>(bytes, length));
  // Kept on this side, because the length field in the region could change before TakePeeked runs.
  peeked_ = length;
  return length == 0 ? Read::kMarker : Read::kRecord;
}

// With a length of 10 and a skip of 8, copies 2 bytes from 12 past the cursor, then consumes 14.
// When skip covers the whole record, `out` is not touched and may be null.
void RingReader::TakePeeked(std::size_t skip, unsigned char* out) {
  const std::size_t length = peeked_;
  if (skip < length) CopyOut(read_ + kRecordHeaderBytes + skip, out, length - skip);
  Consume(kRecordHeaderBytes + length);
}

RingReader::Read RingReader::TryRead(std::vector<unsigned char>& record) {
  unsigned char head[kRecordHeaderBytes];
  std::uint32_t length = 0;
  const Read read = Peek(head, 0, length);
  if (read == Read::kRecord) {
    record.resize(kRecordHeaderBytes + length);
    // Written from the checked length, not copied from the region a second time, so the field
    // agrees with the record's size.
    IntMarshaller::Store(record.data(), static_cast<std::int32_t>(length));
    TakePeeked(0, record.data() + kRecordHeaderBytes);
  } else if (read == Read::kMarker) {
    TakePeeked(0, nullptr);
  }
  return read;
}

WaitOutcome RingReader::AwaitChange(std::uint64_t consumed, Clock::time_point deadline,
                                    const std::atomic<bool>* also) const {
  // Its own count of wake-ups: the reader's belongs to whoever reads.
  unsigned int unearned = 0;
  const std::uint64_t* const index = view_.WriteIndex();
  return AwaitShared(
      view_.ReaderSleep(), *closed_, also, policy_, deadline, unearned,
      [index](std::uint64_t& write) {
        // Left unchecked, since it is only compared with `consumed`; checking would write
        // lastWrite_ and fault_, which belong to the reading thread.
        write = __atomic_load_n(index, __ATOMIC_ACQUIRE);
        return true;
      },
      [consumed](std::uint64_t write) { return write != consumed; });
}

bool RingReader::HasPublished() const {
  return fault_.empty() && __atomic_load_n(view_.WriteIndex(), __ATOMIC_ACQUIRE) != read_;
}

WaitOutcome RingReader::AwaitRecord(Clock::time_point deadline, const std::atomic<bool>* also) {
  // Fewer bytes than a length field also end the wait; the next Peek turns them into a fault.
  return AwaitShared(
      view_.ReaderSleep(), *closed_, also, policy_, deadline, unearnedWakes_,
      [this](std::uint64_t& write) { return ObserveWriteIndex(write); },
      [this](std::uint64_t write) { return write != read_; });
}

}  // namespace vornak::duvamo::brenn::shm
