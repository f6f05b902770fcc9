// Byte strings for wire tests: the encodings of the runtime's scalars written out by hand, so
// that an expected frame reads like the wire.
#ifndef KARVITEST_BYTES_H
#define KARVITEST_BYTES_H

#include <brenn/bytestream.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace karvitest {

using Bytes = std::vector<unsigned char>;

// 4 bytes, least significant first (IntMarshaller, raw counts, references).
Bytes Int(int value);
// 01 or 00 (BoolMarshaller).
Bytes Bool(bool value);
// A 4-byte length, then the bytes (StringMarshaller).
Bytes Str(const std::string& value);
// A reference to object `objectId`; -1 is the empty reference.
inline Bytes Ref(int objectId) {
  return Int(objectId);
}

Bytes Cat(std::initializer_list<Bytes> parts);

// Every byte written to the stream, whatever was read of it.
Bytes BytesOf(const vornak::duvamo::brenn::ByteStream& stream);
// A stream holding exactly `bytes`, positioned at its start.
std::shared_ptr<vornak::duvamo::brenn::ByteStream> StreamOf(const Bytes& bytes);

// "05 00 00 00 02": for readable failure messages.
std::string Hex(const Bytes& bytes);
// "7365637265": the bytes of `text` as the runtime's call log shows a payload.
std::string LogHex(const std::string& text);

}  // namespace karvitest

#endif  // KARVITEST_BYTES_H
