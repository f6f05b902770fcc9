#include <brenn/bytestream.h>

#include <cstring>
#include <string>

namespace vornak::duvamo::brenn {

StreamError::~StreamError() = default;

ByteStream::ByteStream(unsigned int capacity)
    : data_(capacity <= kInline ? inline_ : new unsigned char[capacity]), capacity_(capacity) {}

ByteStream::~ByteStream() {
  if (data_ != inline_) {
    delete[] data_;
  }
}

unsigned char* ByteStream::Extend(unsigned int length) {
  // Compared as "what is left", so that a huge length cannot wrap around.
  if (length > capacity_ - size_) {
    throw StreamError("brenn: writing " + std::to_string(length) + " bytes to a stream with " +
                      std::to_string(capacity_ - size_) + " of its " + std::to_string(capacity_) +
                      " bytes left");
  }
  unsigned char* start = data_ + size_;
  size_ += length;
  return start;
}

void ByteStream::Write(const void* data, unsigned int length) {
  unsigned char* target = Extend(length);
  if (length != 0) {
    std::memcpy(target, data, length);
  }
}

const unsigned char* ByteStream::Read(unsigned int length) {
  if (length > Remaining()) {
    throw StreamError("brenn: reading " + std::to_string(length) + " bytes from a stream with " +
                      std::to_string(Remaining()) + " unread of its " + std::to_string(size_) +
                      " bytes");
  }
  const unsigned char* start = data_ + position_;
  position_ += length;
  return start;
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
