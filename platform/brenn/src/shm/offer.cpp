/*
 * Builds and reads the small pieces of the handshake by which two peers settle on shared memory:
 * the offer descriptor, the nine-byte answer, and the mapping of a region whose ring size is not
 * known beforehand.
 */
#include "shm/offer.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace vornak::duvamo::brenn::shm {

UniqueFd MakeOffer() {
  return UniqueFd(::memfd_create("brenn-shm-offer", MFD_CLOEXEC));
}

// The u16 fields have their low byte first: a "yes" is B R N A 1 0 1 0 1.
void EncodeAnswer(bool usesRegion, unsigned char (&out)[kAnswerBytes]) {
  std::memcpy(out, kAnswerMagic, sizeof kAnswerMagic);
  out[4] = 1;  // version 1, u16
  out[5] = 0;
  out[6] = 1;  // body length 1, u16
  out[7] = 0;
  out[8] = usesRegion ? 1 : 0;
}

// On an error `usesRegion` is left as it was.
std::string ParseAnswer(const unsigned char (&in)[kAnswerBytes], bool& usesRegion) {
  if (std::memcmp(in, kAnswerMagic, sizeof kAnswerMagic) != 0) {
    return "its answer to the shared memory has the wrong magic";
  }
  if (in[4] != 1 || in[5] != 0 || in[6] != 1 || in[7] != 0 || in[8] > 1) {
    return "its answer to the shared memory is not version 1 with a status of 0 or 1";
  }
  usesRegion = in[8] == 1;
  return {};
}

std::string MapOffered(UniqueFd fd, Region& out) {
  struct stat status {};
  if (::fstat(fd.Get(), &status) != 0) return sock::ErrnoText("fstat of its descriptor", errno);
  const auto size = static_cast<std::size_t>(status.st_size);
  // 135168 bytes give (135168 - 4096) / 2 = 65536. The comparison keeps the unsigned subtraction
  // from wrapping, and an odd remainder lost here fails Map's exact size check.
  const std::size_t ringBytes = size > kRingsOffset ? (size - kRingsOffset) / 2 : 0;
  return Region::Map(std::move(fd), ringBytes, out);
}

}  // namespace vornak::duvamo::brenn::shm
