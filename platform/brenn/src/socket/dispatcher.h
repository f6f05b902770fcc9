// The meaning of the frames that answer a call, and what serving the peer's frames needs.
#ifndef BRENN_SRC_SOCKET_DISPATCHER_H
#define BRENN_SRC_SOCKET_DISPATCHER_H

#include <brenn/bytestream.h>

#include <chrono>

#include "outcome.h"
#include "socket/wire.h"

namespace vornak::duvamo::brenn::sock {

using detail::CallFailure;
using detail::FailureOf;

// Why a call answered with `kind` (not a reply) failed; `payload` is the answer's, if any.
CallFailure FailureOfAnswer(FrameKind kind, const ByteStream* payload);

inline double MicrosecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace vornak::duvamo::brenn::sock

#endif  // BRENN_SRC_SOCKET_DISPATCHER_H
