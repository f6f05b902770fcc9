#ifndef BRENN_MARSHALLERS_H
#define BRENN_MARSHALLERS_H

#include <brenn/bytestream.h>
#include <brenn/export.h>
#include <brenn/objects.h>

#include <memory>
#include <string>

namespace vornak::duvamo::brenn {

// 4 bytes, two's complement, least significant byte first.
struct BRENN_EXPORT IntMarshaller {
  static int SizeOf(int value);
  static void Encode(std::shared_ptr<ByteStream> stream, int value,
                     std::shared_ptr<ConnectionHandler> handler);
  static int Decode(std::shared_ptr<ByteStream> stream, std::shared_ptr<ConnectionHandler> handler);
};

// 1 byte: 01 for true, 00 for false; any non-zero byte decodes as true.
struct BRENN_EXPORT BoolMarshaller {
  static int SizeOf(bool value);
  static void Encode(std::shared_ptr<ByteStream> stream, bool value,
                     std::shared_ptr<ConnectionHandler> handler);
  static bool Decode(std::shared_ptr<ByteStream> stream,
                     std::shared_ptr<ConnectionHandler> handler);
};

// A 4-byte little-endian length, then the bytes, no terminator. A negative length, or one that
// passes the received data, throws StreamError before anything is allocated.
struct BRENN_EXPORT StringMarshaller {
  static int SizeOf(const std::string& value);
  static void Encode(std::shared_ptr<ByteStream> stream, const std::string& value,
                     std::shared_ptr<ConnectionHandler> handler);
  static std::string Decode(std::shared_ptr<ByteStream> stream,
                            std::shared_ptr<ConnectionHandler> handler);
  // The same bytes on a stream the caller holds, for encoders that write many fields in a row.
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
};

}  // namespace vornak::duvamo::brenn

#endif  // BRENN_MARSHALLERS_H
