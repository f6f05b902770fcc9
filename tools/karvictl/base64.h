// Base64 in the standard alphabet, padded: how karvictl's JSON carries bytes that are not UTF-8.
// Header-only, so that the tests read what karvictl writes with the same code.
#ifndef KARVI_TOOLS_KARVICTL_BASE64_H
#define KARVI_TOOLS_KARVICTL_BASE64_H

#include <optional>
#include <string>

namespace karvictl {

inline constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

inline std::string Base64(const std::string& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned int v = (s[i] << 16) | (s[i + 1] << 8) | s[i + 2];
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const unsigned int v = (s[i] << 16) | (two ? s[i + 1] << 8 : 0);
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += two ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The bytes of `text`, or nothing when a character before the padding is not of the alphabet.
inline std::optional<std::string> Unbase64(const std::string& text) {
  const std::string alphabet = kBase64Alphabet;
  std::string bytes;
  unsigned int bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') {
      break;
    }
    const std::size_t digit = alphabet.find(c);
    if (digit == std::string::npos) {
      return std::nullopt;
    }
    bits = (bits << 6) | static_cast<unsigned int>(digit);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return bytes;
}

}  // namespace karvictl

#endif  // KARVI_TOOLS_KARVICTL_BASE64_H
