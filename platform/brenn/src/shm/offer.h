// How two peers agree on shared memory in the socket's handshake, without a byte of the hellos
// changing (so that an old peer on either side just keeps to the socket). The client offers it
// by attaching a descriptor to its hello (SCM_RIGHTS): an old server reads the hello with a plain
// read, and the kernel drops the descriptor. A server that takes the offer attaches the sealed
// region to its hello; the client then answers with one short message saying whether it uses the
// region, and from that answer on both sides' frames go through the rings. docs/protocol.md
// describes the same exchange.
#ifndef BRENN_SRC_SHM_OFFER_H
#define BRENN_SRC_SHM_OFFER_H

#include <cstddef>
#include <string>

#include "shm/region.h"

namespace vornak::duvamo::brenn::shm {

// The client's answer: the hellos' 8-byte header (magic `BRNA`, version 1, body length 1) and a
// status byte: 1 the client uses the region, 0 it keeps to the socket.
inline constexpr unsigned char kAnswerMagic[4] = {'B', 'R', 'N', 'A'};
inline constexpr std::size_t kAnswerBytes = 9;

// The descriptor a client attaches to its hello as its offer: an empty memfd, looked at by
// nobody. Invalid when none can be made (the client then offers nothing).
UniqueFd MakeOffer();

void EncodeAnswer(bool usesRegion, unsigned char (&out)[kAnswerBytes]);
// The empty text, with `usesRegion` set, or what is wrong with the answer.
std::string ParseAnswer(const unsigned char (&in)[kAnswerBytes], bool& usesRegion);

// Region::Map with the ring size the region's own size gives (4096 + 2 x ring bytes).
std::string MapOffered(UniqueFd fd, Region& out);

}  // namespace vornak::duvamo::brenn::shm

#endif  // BRENN_SRC_SHM_OFFER_H
