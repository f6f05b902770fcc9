#ifndef BRENN_MARSHALLERS_H
#define BRENN_MARSHALLERS_H

#include <brenn/bytestream.h>
#include <brenn/export.h>
#include <brenn/objects.h>

#include <cstdint>
#include <memory>
#include <string>

namespace vornak::duvamo::brenn {

// Each marshaller's EncodeTo and DecodeFrom write and read its bytes on a stream the caller
// holds, for encoders that write many fields in a row (no shared pointer copied per field);
// Encode and Decode are the same bytes through the shared pointers of a call.

// 4 bytes, two's complement, least significant byte first: the runtime's integer on the wire.
struct BRENN_EXPORT IntMarshaller {
  static constexpr unsigned int kBytes = 4;
  static int SizeOf(int value);
  static void Encode(std::shared_ptr<ByteStream> stream, int value,
                     std::shared_ptr<ConnectionHandler> handler);
  static int Decode(std::shared_ptr<ByteStream> stream, std::shared_ptr<ConnectionHandler> handler);
  static void EncodeTo(ByteStream& stream, int value) { Store(stream.Extend(kBytes), value); }
  static int DecodeFrom(ByteStream& stream) { return Load(stream.Read(kBytes)); }
  // The bytes themselves, in a buffer of at least kBytes.
  static void Store(unsigned char* out, std::int32_t value) {
    const auto bits = static_cast<std::uint32_t>(value);
    out[0] = static_cast<unsigned char>(bits);
    out[1] = static_cast<unsigned char>(bits >> 8);
    out[2] = static_cast<unsigned char>(bits >> 16);
    out[3] = static_cast<unsigned char>(bits >> 24);
  }
  static std::int32_t Load(const unsigned char* in) {
    const std::uint32_t bits =
        static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
        (static_cast<std::uint32_t>(in[2]) << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
    return static_cast<std::int32_t>(bits);  // modular since C++20, and on every target we build
  }
};

// 1 byte: 01 for true, 00 for false; any non-zero byte decodes as true.
struct BRENN_EXPORT BoolMarshaller {
  static int SizeOf(bool value);
  static void Encode(std::shared_ptr<ByteStream> stream, bool value,
                     std::shared_ptr<ConnectionHandler> handler);
  static bool Decode(std::shared_ptr<ByteStream> stream,
                     std::shared_ptr<ConnectionHandler> handler);
  static void EncodeTo(ByteStream& stream, bool value) { *stream.Extend(1) = value ? 0x01 : 0x00; }
  static bool DecodeFrom(ByteStream& stream) { return *stream.Read(1) != 0; }
};

// A 4-byte little-endian length, then the bytes, no terminator. A negative length, or one that
// passes the received data, throws StreamError before anything is allocated.
struct BRENN_EXPORT StringMarshaller {
  static int SizeOf(const std::string& value);
  static void Encode(std::shared_ptr<ByteStream> stream, const std::string& value,
                     std::shared_ptr<ConnectionHandler> handler);
  static std::string Decode(std::shared_ptr<ByteStream> stream,
                            std::shared_ptr<ConnectionHandler> handler);
  static void EncodeTo(ByteStream& stream, const std::string& value);
  static std::string DecodeFrom(ByteStream& stream);
};

// 1 byte.
struct BRENN_EXPORT ByteMarshaller {
  static int SizeOf(unsigned char value);
  static void Encode(std::shared_ptr<ByteStream> stream, unsigned char value,
                     std::shared_ptr<ConnectionHandler> handler);
  static unsigned char Decode(std::shared_ptr<ByteStream> stream,
                              std::shared_ptr<ConnectionHandler> handler);
  static void EncodeTo(ByteStream& stream, unsigned char value) { *stream.Extend(1) = value; }
  static unsigned char DecodeFrom(ByteStream& stream) { return *stream.Read(1); }
};

}  // namespace vornak::duvamo::brenn

#endif  // BRENN_MARSHALLERS_H
