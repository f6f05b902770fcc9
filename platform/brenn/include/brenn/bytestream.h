#ifndef BRENN_BYTESTREAM_H
#define BRENN_BYTESTREAM_H

#include <brenn/export.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace vornak::duvamo::brenn {

// What streams and decoders throw on bad input: a read past the written data, a write past the
// capacity, a length that does not fit what was received.
class BRENN_EXPORT StreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ~StreamError() override;
};

// A bounded byte buffer with a write end and a read position. Requests and replies are built in
// one of these at their exact final size; the capacity never grows.
//
// Small streams keep their bytes inside the object, so a stream made with std::make_shared costs
// one allocation; larger ones hold one buffer of at least their capacity. Large buffers are kept
// for reuse by the thread that destroys their stream (at most two per thread, none over 1 MiB):
// a bulk call then allocates no large buffer at all. A buffer is reused only after its stream is
// destroyed, never while anyone holds the stream, and a new stream shows none of its old bytes.
class BRENN_EXPORT ByteStream {
 public:
  explicit ByteStream(unsigned int capacity);
  ~ByteStream();
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  // Appends; throws StreamError if it would pass the capacity (and writes nothing then).
  void Write(const void* data, unsigned int length);
  // The next `length` bytes, and advances; throws StreamError past the written data (and does
  // not advance then).
  const unsigned char* Read(unsigned int length) {
    // Compared as "what is left", so that a huge length cannot wrap around.
    if (length > size_ - position_) ThrowShortRead(length);
    const unsigned char* start = data_ + position_;
    position_ += length;
    return start;
  }
  unsigned int Size() const;  // bytes written
  unsigned int Capacity() const;
  unsigned int Position() const;  // bytes read so far
  const unsigned char* Data() const;

  // For transports: appends `length` bytes left for the caller to fill and returns where they
  // start; throws StreamError if it would pass the capacity.
  unsigned char* Extend(unsigned int length) {
    if (length > capacity_ - size_) ThrowFull(length);
    unsigned char* start = data_ + size_;
    size_ += length;
    return start;
  }
  // Bytes written but not read yet.
  unsigned int Remaining() const { return size_ - position_; }

 private:
  // The refusals, out of line: the checks above are on every field of every call.
  [[noreturn]] void ThrowShortRead(unsigned int length) const;
  [[noreturn]] void ThrowFull(unsigned int length) const;

  static constexpr unsigned int kInline = 48;
  unsigned char* data_;
  unsigned int capacity_;
  unsigned int held_ = 0;  // the bytes of an outside buffer (at least capacity_)
  unsigned int size_ = 0;
  unsigned int position_ = 0;
  alignas(8) unsigned char inline_[kInline];
};

}  // namespace vornak::duvamo::brenn

#endif  // BRENN_BYTESTREAM_H
