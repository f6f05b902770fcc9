// A connection's channel between peers on one host: the socket channel, and once the handshake
// has agreed on shared memory, the two rings of the region beside it. Frames then go through the
// rings; a frame too large for its ring leaves a marker there and goes on the socket, so that
// each direction stays one ordered stream. The socket stays for the handshake, the end of the
// connection (its hang-up wakes whoever sleeps on the rings) and those large frames. Without a
// region every operation is the socket channel's own. docs/protocol.md describes the rings.
#ifndef BRENN_SRC_SHM_SHMCHANNEL_H
#define BRENN_SRC_SHM_SHMCHANNEL_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/frame.h"
#include "shm/region.h"
#include "shm/ring.h"
#include "socket/socketchannel.h"

namespace vornak::duvamo::brenn::shm {

using engine::Frame;
using engine::Got;
using sock::FrameKind;

class ShmChannel {
 public:
  using Options = sock::SocketChannel::Options;
  ShmChannel(Options options, Connection& streams);
  ~ShmChannel();
  ShmChannel(const ShmChannel&) = delete;
  ShmChannel& operator=(const ShmChannel&) = delete;

  int Fd() const { return socket_.Fd(); }

  // From now on this side's frames go through `region`'s rings, `server` saying which side it
  // is. Called once, by the handshake, before the connection reads or writes any frame. Returns
  // the empty text, or why the rings cannot be used (the channel keeps to the socket).
  std::string UseRegion(Region region, bool server, WaitPolicy policy);
  bool UsesRegion() const { return rings_ != nullptr; }
  // Frames this side wrote and read, and of them those through the rings (the rest went on the
  // socket: all of them without a region, those after a marker with one).
  struct Counts {
    std::uint64_t out = 0, in = 0, ringOut = 0, ringIn = 0;
  };
  Counts FrameCounts() const;
  // Bytes of the region this side maps; 0 without one.
  std::size_t RegionBytes() const;

  // The socket channel's operations (socket/socketchannel.h), over the rings when in use.
  Got Read(Clock::time_point deadline, Frame& out);
  bool WholeReplyNext();
  bool HasBuffered() const;
  bool Idle() const;
  bool FrameBegunNext(bool& request);
  void Park();
  void Unpark();
  bool Write(FrameKind kind, std::uint32_t correlationId, const ByteStream* payload);
  bool WriterBlocked() const;
  // Takes `bytes` of the request budget for an answer this side builds (the socket channel's).
  bool Charge(std::size_t bytes, engine::Charge& charge) { return socket_.Charge(bytes, charge); }
  void Shutdown();
  void StopReading();
  void Close();

 private:
  struct Rings;

  Got TakeFrame(const unsigned char (&head)[sock::kFrameFixedBytes], std::uint32_t length,
                Frame& out);
  Got Lost(const std::string& why);
  // Whether this side is to report why it ends the connection: not once it was shut, and once
  // only, whichever of its reader and its writer finds the peer at fault first.
  bool FirstToReport();
  bool WriteToRing(const iovec* pieces, int count, std::size_t bytes);
  void Unwatch();

  const std::uint32_t maxFrameBytes_;
  const unsigned int frameTimeoutMs_;
  const std::size_t requestBudgetBytes_;
  const sock::PeerCredentials peer_;
  sock::SocketChannel socket_;
  Connection& streams_;

  std::unique_ptr<Rings> rings_;  // set once by UseRegion, before any other thread uses it
  // Ends of waits on the rings, as this process sees them: reading (the end, StopReading, the
  // peer's hang-up), writing (the end, the hang-up), a parked reader's Unpark.
  std::atomic<bool> readEnded_{false};
  std::atomic<bool> writeEnded_{false};
  std::atomic<bool> unparked_{false};
  std::atomic<bool> shut_{false};
  std::atomic<bool> reported_{false};
  std::atomic<std::uint64_t> watch_{0};  // the hang-up watch's ticket; 0: none

  // Read state, owned by the reader-role holder.
  std::uint32_t onSocket_ = 0;  // markers read whose frames are still to be read on the socket
  std::mutex writeMutex_;       // one writer at a time in the ring (and on the socket after it)
  std::atomic<int> blockedWriters_{0};
  std::atomic<std::uint64_t> ringOut_{0}, ringIn_{0};
};

}  // namespace vornak::duvamo::brenn::shm

#endif  // BRENN_SRC_SHM_SHMCHANNEL_H
