/*
 * Builds expected wire bytes from plain values and turns byte strings into streams and hex text.
 * Str builds on Int for its length, and Cat joins the pieces into a frame.
 */
#include "karvitest/bytes.h"

#include <cstdint>
#include <cstdio>

namespace karvitest {

Bytes Int(int value) {
  // Going through unsigned makes the shifts well defined for negatives: -1 becomes FF FF FF FF.
  const auto bits = static_cast<std::uint32_t>(value);
  return {static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
          static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 24)};
}

Bytes Bool(bool value) {
  return {static_cast<unsigned char>(value ? 1 : 0)};
}

Bytes Str(const std::string& value) {
  Bytes bytes = Int(static_cast<int>(value.size()));
  bytes.insert(bytes.end(), value.begin(), value.end());
  return bytes;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

Bytes BytesOf(const vornak::duvamo::brenn::ByteStream& stream) {
  return Bytes(stream.Data(), stream.Data() + stream.Size());
}

std::shared_ptr<vornak::duvamo::brenn::ByteStream> StreamOf(const Bytes& bytes) {
  auto stream =
      std::make_shared<vornak::duvamo::brenn::ByteStream>(static_cast<unsigned int>(bytes.size()));
  // An empty vector may have a null data pointer, so nothing is written then.
  if (!bytes.empty()) {
    stream->Write(bytes.data(), static_cast<unsigned int>(bytes.size()));
  }
  return stream;
}

std::string LogHex(const std::string& text) {
  std::string out;
  char digits[3];
  for (const char c : text) {
    // The cast keeps bytes from 0x80 up from being sign-extended where char is signed.
    std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(c));
    out += digits;
  }
  return out;
}

std::string Hex(const Bytes& bytes) {
  std::string text;
  // Two digits, a space and the terminator; the last space is dropped after the loop.
  char digits[4];
  for (unsigned char byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02X ", byte);
    text += digits;
  }
  if (!text.empty()) {
    text.pop_back();
  }
  return text;
}

}  // namespace karvitest
