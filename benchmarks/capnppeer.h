// The client side of the Cap'n Proto comparator: its server process (capnpserver.cpp) and one
// connection to it over a Unix socket, with the calls the benchmarks make through it. Built only
// where Cap'n Proto is installed (KARVI_BENCH_CAPNP).
#ifndef KARVI_BENCH_CAPNPPEER_H
#define KARVI_BENCH_CAPNPPEER_H

#include <sys/types.h>

#include <cstddef>
#include <memory>

namespace karvibench {

class CapnpPeer {
 public:
  // Made on first use and kept for the whole run. Its event loop belongs to the thread that
  // made it, which must be the one that calls (the benchmark's main thread); the server
  // process dies with that thread.
  static CapnpPeer& Get();
  ~CapnpPeer();
  CapnpPeer(const CapnpPeer&) = delete;
  CapnpPeer& operator=(const CapnpPeer&) = delete;

  pid_t ServerPid() const;
  // The tiny call: the resource's id (1).
  int GetResourceId();
  // The bulk call: the bytes of every value, read as an application reads them; `replyBytes`
  // gets the size of the reply's message.
  std::size_t GetAllAttributes(std::size_t& replyBytes);

 private:
  CapnpPeer();
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace karvibench

#endif  // KARVI_BENCH_CAPNPPEER_H
