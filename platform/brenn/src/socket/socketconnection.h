// One end of a connection over a Unix stream socket: a call engine over a socket channel, with
// the handshake's results and the serving of the peer's frames. docs/threading.md explains the
// reader role that the callers and the runtime's reader threads pass among themselves.
#ifndef BRENN_SRC_SOCKET_SOCKETCONNECTION_H
#define BRENN_SRC_SOCKET_SOCKETCONNECTION_H

#include <brenn/connection.h>
#include <kel/kel.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/callengine.h"
#include "engine/watchdog.h"
#include "shm/shmchannel.h"
#include "socket/fdio.h"
#include "socket/socketchannel.h"
#include "socket/wire.h"

namespace vornak::duvamo::brenn::sock {

class SocketConnection : public Connection {
 public:
  struct Options {
    bool isServer = false;
    std::vector<std::string> moduleNames;  // index + 1 is the module id
    std::weak_ptr<IReceiver> receiver;
    Connection::Limits limits{};
    UniqueFd fd;
    std::uint32_t maxFrameBytes = 0;      // the largest frame length this side reads
    std::uint32_t peerMaxFrameBytes = 0;  // the largest the peer reads; set by the handshake
    unsigned int callTimeoutMs = 0;
    // A frame begun must be finished, and a frame being written must move, within this; else
    // the connection ends. 0: no bound.
    unsigned int frameTimeoutMs = 0;
    // Bytes of large requests that this process may hold at once, over all connections.
    std::size_t requestBudgetBytes = 0;
    std::size_t censusMaxBytes = 0;  // a census answer at most, besides the peer's frame limit
    PeerCredentials peer;
    std::string service;          // the service's name, for texts and reports
    std::function<void()> onEnd;  // runs once, when the transport ends
  };

  explicit SocketConnection(Options options);
  ~SocketConnection() override;

  // Blocks until the reply; an empty pointer for "no reply", an error answer, a lost connection,
  // a timeout or a request over the peer's frame limit (which is not sent), with the cause left
  // in LastCallOutcome().
  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool loggable) override;

  // Server side: the accept thread hands the connection over; its first reader does `handshake`
  // (which returns false to end the connection quietly, having reported what it must) and then
  // reads and serves until the connection ends.
  void StartServing(std::function<bool(SocketConnection&)> handshake);

  int Fd() const { return channel_.Fd(); }
  // The handshake agreed on shared memory: this side's frames go through `region` from now on.
  // Called before the connection reads or writes a frame; the empty text, or why not (the
  // connection then keeps to the socket).
  std::string UseRegion(shm::Region region, shm::WaitPolicy policy) {
    return channel_.UseRegion(std::move(region), isServer_, policy);
  }
  bool UsesRegion() const { return channel_.UsesRegion(); }
  const PeerCredentials& Peer() const { return peer_; }
  void SetPeerMaxFrameBytes(std::uint32_t bytes) { peerMaxFrameBytes_ = bytes; }

  // Ends the transport: readers and waiting callers return, the socket is shut down, later
  // Sends return at once. Idempotent; does not drop the tables (Close does, and calls this).
  void EndTransport();
  bool Ended() const { return engine_.Ended(); }
  // Makes a reader waiting for data find the end of the stream; writing still works. Safe from
  // any thread: the descriptor is touched under the engine's mutex, while it is open.
  void StopReading() { engine_.StopReading(); }

  // What the engine asks of its host (engine/callengine.h).
  void Dispatch(engine::Frame& frame);  // dispatcher.cpp
  void Lost();  // the socket failed or the peer broke the protocol: Close, or end quietly
  bool Handshake();
  static std::int64_t WatchBegin(Clock::time_point since);
  static void WatchDone(std::int64_t window);
  static void WatchWake();
  static constexpr Clock::duration kReaderReturnDelay = engine::Watchdog::kLongRequest / 2;

 protected:
  void OnFirstStub() override;
  void OnClose() override;
  void OnEndCallbackAdded() override;
  void DescribeChannel(ConnectionInfo& info) const override;

 private:
  using Engine = engine::CallEngine<shm::ShmChannel, SocketConnection>;

  void RecordFailure(const Engine::Slot& slot, const ByteStream& request);
  // Client: starts the background reader (and puts the engine in the watchdog's keeping).
  void WantReaders();
  // The engine for the watchdog, holding the connection.
  std::shared_ptr<engine::Watched> Watched();
  // The dispatcher (dispatcher.cpp).
  void DisposeOfLateReply(engine::Frame& frame);
  std::shared_ptr<ByteStream> ErrorFrame(const ErrorAnswer& error);
  void ServeRequest(engine::Frame& request);
  void ServeCensus(std::uint32_t correlationId);

  // Its descriptors are closed by the engine once no thread uses them, or by the destructor.
  shm::ShmChannel channel_;
  std::uint32_t peerMaxFrameBytes_;  // written by the handshake before any other thread reads it
  const unsigned int callTimeoutMs_;
  const std::size_t censusMaxBytes_;
  const PeerCredentials peer_;
  const bool isServer_;
  std::function<void()> onEnd_;
  std::atomic<bool> serving_{false};  // handshake done (server) or connected (client)
  std::function<bool(SocketConnection&)> handshake_;
  // The first reports a peer causes in each window are written, the rest counted.
  kel::Limiter diagnostics_;
  Engine engine_;
};

}  // namespace vornak::duvamo::brenn::sock

#endif  // BRENN_SRC_SOCKET_SOCKETCONNECTION_H
