// The runtime's integer encoding on the wire: 4 bytes, two's complement, least significant
// byte first. Shared by the marshallers, the dispatch of requests and the call log.
#ifndef BRENN_SRC_WIRE_H
#define BRENN_SRC_WIRE_H

#include <cstdint>

namespace vornak::duvamo::brenn::detail {

inline constexpr unsigned int kIntBytes = 4;

inline void StoreInt(unsigned char* out, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  out[0] = static_cast<unsigned char>(bits);
  out[1] = static_cast<unsigned char>(bits >> 8);
  out[2] = static_cast<unsigned char>(bits >> 16);
  out[3] = static_cast<unsigned char>(bits >> 24);
}

inline std::int32_t LoadInt(const unsigned char* in) {
  const std::uint32_t bits =
      static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
      (static_cast<std::uint32_t>(in[2]) << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
  return static_cast<std::int32_t>(bits);  // modular since C++20, and so on every target we build
}

}  // namespace vornak::duvamo::brenn::detail

#endif  // BRENN_SRC_WIRE_H
