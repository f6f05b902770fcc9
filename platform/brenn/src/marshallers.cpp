/*
 * Moves ints, bools, strings and single bytes in and out of a ByteStream. The shared-pointer entry
 * points, Encode and Decode, pass their stream through one null check and hand the reference to
 * EncodeTo or DecodeFrom, which do the work; the connection handler is ignored. A string travels
 * as a 4-byte length followed by its raw bytes, and each direction checks that length before it
 * touches the payload.
 */
#include <brenn/marshallers.h>

#include <cstring>
#include <limits>

namespace vornak::duvamo::brenn {

namespace {

// The reference does not keep the stream alive; each caller's own shared_ptr parameter does, until
// its EncodeTo or DecodeFrom has returned.
ByteStream& Checked(const std::shared_ptr<ByteStream>& stream) {
  if (!stream) {
    throw StreamError("brenn: a marshaller was given no stream");
  }
  return *stream;
}

}  // namespace

int IntMarshaller::SizeOf(int) {
  return kBytes;
}

void IntMarshaller::Encode(std::shared_ptr<ByteStream> stream, int value,
                           std::shared_ptr<ConnectionHandler>) {
  EncodeTo(Checked(stream), value);
}

int IntMarshaller::Decode(std::shared_ptr<ByteStream> stream, std::shared_ptr<ConnectionHandler>) {
  return DecodeFrom(Checked(stream));
}

int BoolMarshaller::SizeOf(bool) {
  return 1;
}

void BoolMarshaller::Encode(std::shared_ptr<ByteStream> stream, bool value,
                            std::shared_ptr<ConnectionHandler>) {
  EncodeTo(Checked(stream), value);
}

bool BoolMarshaller::Decode(std::shared_ptr<ByteStream> stream,
                            std::shared_ptr<ConnectionHandler>) {
  return DecodeFrom(Checked(stream));
}

// With the 4-byte prefix, "abc" needs 7 bytes and an empty string 4.
int StringMarshaller::SizeOf(const std::string& value) {
  return static_cast<int>(IntMarshaller::kBytes + value.size());
}

void StringMarshaller::Encode(std::shared_ptr<ByteStream> stream, const std::string& value,
                              std::shared_ptr<ConnectionHandler>) {
  EncodeTo(Checked(stream), value);
}

std::string StringMarshaller::Decode(std::shared_ptr<ByteStream> stream,
                                     std::shared_ptr<ConnectionHandler>) {
  return DecodeFrom(Checked(stream));
}

void StringMarshaller::EncodeTo(ByteStream& target, const std::string& value) {
  // The prefix is a signed 32-bit number. A string of 2147483648 bytes would arrive as a negative
  // length, which DecodeFrom refuses.
  if (value.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw StreamError("brenn: a string of " + std::to_string(value.size()) +
                      " bytes does not fit the 4-byte length");
  }
  // Unsigned leaves room for the prefix: 4 + 2147483647 still fits in 32 bits.
  const auto length = static_cast<unsigned int>(value.size());
  // One check for length and bytes together: a string that does not fit writes nothing.
  unsigned char* out = target.Extend(IntMarshaller::kBytes + length);
  IntMarshaller::Store(out, static_cast<std::int32_t>(length));
  std::memcpy(out + IntMarshaller::kBytes, value.data(), length);
}

std::string StringMarshaller::DecodeFrom(ByteStream& source) {
  // Reading the prefix first leaves only payload bytes in Remaining(). A length of 10 with 6 bytes
  // left throws; a length equal to what is left passes.
  const std::int32_t length = IntMarshaller::Load(source.Read(IntMarshaller::kBytes));
  // The length is the peer's word: check it against what arrived before allocating anything.
  if (length < 0 || static_cast<unsigned int>(length) > source.Remaining()) {
    throw StreamError("brenn: the peer's string length " + std::to_string(length) +
                      " does not fit the " + std::to_string(source.Remaining()) +
                      " bytes left in its frame");
  }
  const auto size = static_cast<unsigned int>(length);
  // The explicit size keeps embedded zero bytes, and the string is a copy that no longer depends
  // on the stream's buffer.
  return std::string(reinterpret_cast<const char*>(source.Read(size)), size);
}

int ByteMarshaller::SizeOf(unsigned char) {
  return 1;
}

void ByteMarshaller::Encode(std::shared_ptr<ByteStream> stream, unsigned char value,
                            std::shared_ptr<ConnectionHandler>) {
  EncodeTo(Checked(stream), value);
}

unsigned char ByteMarshaller::Decode(std::shared_ptr<ByteStream> stream,
                                     std::shared_ptr<ConnectionHandler>) {
  return DecodeFrom(Checked(stream));
}

}  // namespace vornak::duvamo::brenn
