// Peers of the shared-memory tests written by hand: the handshake and the rings spoken byte by
// byte as docs/protocol.md lays them out, so that a test can play a server that attaches any
// descriptor to its hello, or a peer that breaks every rule of the region once it has one.
#ifndef KARVI_TESTS_SHM_HANDPEER_H
#define KARVI_TESTS_SHM_HANDPEER_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shm/region.h"
#include "socket/wire.h"

namespace shmtest {

namespace shm = vornak::duvamo::brenn::shm;
namespace sock = vornak::duvamo::brenn::sock;
using Bytes = std::vector<unsigned char>;
using shm::UniqueFd;

shm::Clock::time_point Generous();

// The client's answer to a region, as the protocol spells it: "BRNA", version 1, 1 byte of body.
Bytes Answer(bool usesRegion);

// A request frame for object `object` of module `module`: method and int arguments.
Bytes RequestFrame(std::uint32_t correlationId, int object, unsigned char module, int method,
                   const std::vector<int>& arguments);

// One ring of a region mapped by this process, spoken by hand as one side of it. The writer's
// and the reader's indices are this side's own, kept here; what the region says of the other
// side's is read once per look.
class HandRing {
 public:
  HandRing(unsigned char* base, std::size_t ringBytes, shm::Direction direction);

  // Writes `frame` (a whole frame, its length field first) as the next record, publishes it and
  // wakes the reader if it announced a sleep. Looks at no read index: a test's writer that must
  // keep within the room makes its calls one at a time.
  void Write(const Bytes& frame);
  // The next record, once one is published before `deadline`; nullopt when none came in time
  // or what the region says cannot be a record.
  std::optional<Bytes> Read(shm::Clock::time_point deadline);
  // What the writer published, as the region says now.
  std::uint64_t Published() const;

  std::uint64_t* WriteIndex() const;
  std::uint64_t* ReadIndex() const;
  // Each side's sleep flag (1: it may be asleep) and futex word.
  std::uint32_t* WriterAnnounced() const;
  std::uint32_t* WriterWord() const;
  std::uint32_t* ReaderAnnounced() const;
  std::uint32_t* ReaderWord() const;

 private:
  unsigned char* control_;
  unsigned char* data_;
  std::size_t size_;
  std::uint64_t mine_ = 0;  // published (as the writer) or consumed (as the reader)
};

// A process of its own, forked from the test, that writes random bytes all over `region` (its
// indices and sleep words among them) and wakes every sleeper of both rings, over and over,
// until it is killed. It touches nothing but the region: it inherits the mapping.
class Scribbler {
 public:
  explicit Scribbler(const shm::Region& region);
  ~Scribbler();  // kills it
  Scribbler(const Scribbler&) = delete;
  Scribbler& operator=(const Scribbler&) = delete;
  bool Running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A client hello for the probe module (frame limit 1 MiB, no checksum).
Bytes ClientHelloBytes();

// The server's side of the handshake, by hand: takes one client of `listener` within the bound,
// reads its hello, answers it accepting the probe module as id 1 with `region` attached and
// reads the client's answer to the region into `answer`. The client's socket, or an invalid one
// with what went wrong in `problem` (also a hello that offered no shared memory).
UniqueFd GrantByHand(int listener, int region, Bytes& answer, std::string& problem);

// A thread joined when it goes out of scope, so that a test that stops early still waits for it
// (what it runs must end within its own bounds).
class JoinedThread {
 public:
  template <class F>
  explicit JoinedThread(F&& run) : thread_(std::forward<F>(run)) {}
  ~JoinedThread() { Join(); }
  JoinedThread(const JoinedThread&) = delete;
  JoinedThread& operator=(const JoinedThread&) = delete;
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// Reads one frame from the socket before the deadline; nullopt when it was cut short.
std::optional<Bytes> ReadFrame(int fd, shm::Clock::time_point deadline);

}  // namespace shmtest

#endif  // KARVI_TESTS_SHM_HANDPEER_H
