#include <brenn/bytestream.h>

#include <cstring>
#include <string>

#include "streamspares.h"

namespace vornak::duvamo::brenn {

StreamError::~StreamError() = default;

namespace {

// Each thread's spare stream buffers. Only buffers of kSmallest bytes or more are kept: smaller
// ones come cheaply from the allocator's own caches, while a large allocation right after many
// small frees makes the allocator consolidate its free lists. One over kLargest is given back.
constexpr unsigned int kSmallest = 1024;
constexpr unsigned int kLargest = 1u << 20;
constexpr int kSlots = 2;

struct Spare {
  unsigned char* data;
  unsigned int bytes;
};
// Trivially destructible, so that it stays usable while the thread's other objects are destroyed;
// `closed` is set once the thread's cleanup has run, and buffers are freed from then on.
struct SpareBuffers {
  Spare slots[kSlots];
  bool closed;
};
thread_local SpareBuffers spares __attribute__((tls_model("initial-exec"))) = SpareBuffers{};

struct SpareCleanup {
  ~SpareCleanup() {
    for (Spare& slot : spares.slots) {
      delete[] slot.data;
      slot = Spare{};
    }
    spares.closed = true;
  }
};
thread_local SpareCleanup cleanup;

// A spare of at least `capacity` bytes and at most twice that, or a new buffer of exactly it.
unsigned char* TakeBuffer(unsigned int capacity, unsigned int& held) {
  if (capacity >= kSmallest && capacity <= kLargest) {
    for (Spare& slot : spares.slots) {
      if (slot.data != nullptr && slot.bytes >= capacity && slot.bytes / 2 <= capacity) {
        unsigned char* data = slot.data;
        held = slot.bytes;
        slot = Spare{};
        return data;
      }
    }
  }
  held = capacity;
  return new unsigned char[capacity];
}

void GiveBack(unsigned char* data, unsigned int held) {
  if (held >= kSmallest && held <= kLargest && !spares.closed) {
    (void)&cleanup;  // makes sure this thread frees its spares when it ends
    Spare* target = nullptr;
    for (Spare& slot : spares.slots) {
      if (slot.data == nullptr) {
        target = &slot;
        break;
      }
      if (target == nullptr || slot.bytes < target->bytes) target = &slot;
    }
    if (target->data == nullptr || target->bytes < held) {
      delete[] target->data;  // the smaller spare makes room
      *target = Spare{data, held};
      return;
    }
  }
  delete[] data;
}

}  // namespace

ByteStream::ByteStream(unsigned int capacity) : data_(inline_), capacity_(capacity) {
  if (capacity > kInline) {
    data_ = TakeBuffer(capacity, held_);
  }
}

ByteStream::~ByteStream() {
  if (data_ != inline_) {
    GiveBack(data_, held_);
  }
}

std::size_t ThreadSpareStreamBytes() {
  std::size_t total = 0;
  for (const Spare& slot : spares.slots) total += slot.data != nullptr ? slot.bytes : 0;
  return total;
}

void ByteStream::ThrowFull(unsigned int length) const {
  throw StreamError("brenn: writing " + std::to_string(length) + " bytes to a stream with " +
                    std::to_string(capacity_ - size_) + " of its " + std::to_string(capacity_) +
                    " bytes left");
}

void ByteStream::ThrowShortRead(unsigned int length) const {
  throw StreamError("brenn: reading " + std::to_string(length) + " bytes from a stream with " +
                    std::to_string(Remaining()) + " unread of its " + std::to_string(size_) +
                    " bytes");
}

void ByteStream::Write(const void* data, unsigned int length) {
  unsigned char* target = Extend(length);
  if (length != 0) {
    std::memcpy(target, data, length);
  }
}

unsigned int ByteStream::Size() const {
  return size_;
}
unsigned int ByteStream::Capacity() const {
  return capacity_;
}
unsigned int ByteStream::Position() const {
  return position_;
}
const unsigned char* ByteStream::Data() const {
  return data_;
}

}  // namespace vornak::duvamo::brenn
