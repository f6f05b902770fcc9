// How the example server calls its clients back: every client (every connection its listeners
// came through) has a queue of its own and is called by one thread at a time, so that a client
// that stops reading holds up nobody but itself.
//
// A queued call waits until the change it reports is committed (its batch), then runs on a
// worker of a pool that grows while clients are waiting for one. A call blocks its worker until
// the client answers, so slow clients share a part of the pool: a client whose call took longer
// than the slow-call time (or has been running that long) is slow until it has answered a
// streak of calls in time, and slow clients are called by at most `slowWorkers` workers at
// once. The rest of the pool is kept for the others, whom many slow clients therefore never
// hold up; slow clients wait for each other. A client nobody has called yet counts as prompt
// until its first call shows otherwise, so the pool is larger than the slow clients' share by
// more than they are: clients called for the first time together each get a worker at once, up
// to the pool's bound.
//
// A call that has not returned within the call deadline, a queue that outgrows its bound, and a
// connection that ended drop the client: its connection is closed (the call in progress returns
// at once), its listeners are unregistered (onDrop), its queue is forgotten and one line says
// so.
//
// Coalescing: a queued attribute call that has not started yet is superseded by a later one of
// the same listener, resource and attribute: the earlier leaves the queue and the later joins
// at its end, so the client still sees the changes in order, only without the values it was
// too slow to see.
//
// References: a listener's last reference is dropped on its client's turn (release), since the
// release is itself a call to the client.
#ifndef KARVI_EXAMPLES_SERVER_DELIVERY_H
#define KARVI_EXAMPLES_SERVER_DELIVERY_H

#include <karvi/connection.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace vornak::iface::karvi::example {

struct DeliveryLimits {
  std::chrono::milliseconds callDeadline{5000};  // one listener call
  std::size_t clientBytes = 4u << 20;            // queued for one client
  std::size_t totalBytes = 64u << 20;            // queued for all clients together
  std::size_t maxWorkers = 512;
  std::size_t slowWorkers = 192;            // of those, in calls of slow clients at once
  std::chrono::milliseconds slowCall{500};  // a call longer than this makes its client slow
};

// Why a client whose connection ended was dropped.
inline constexpr const char* kConnectionEnded = "its connection ended";

// The client a listener belongs to: its connection, or 0 for objects of this process.
using ClientKey = std::uintptr_t;

// Which queued call a later one supersedes: listener, resource uid, attribute id.
using CoalesceKey = std::tuple<const void*, int, int>;

// One queued call. `call` runs it and says how it went: an empty text, or why the client is to
// be dropped (its connection ended, the call timed out). `bytes` is what the call holds, for
// the queue bounds.
struct Delivery {
  std::function<std::string()> call;
  std::size_t bytes = 0;
  std::uint64_t batch = 0;  // deliverable once this batch is committed
  std::optional<CoalesceKey> coalesce;
};

class Deliveries {
 public:
  // onDrop(client) unregisters the client's listeners; it runs on the warden thread, with no
  // lock of this class held. log(priority, line) writes one line (syslog priorities).
  Deliveries(DeliveryLimits limits, std::function<void(ClientKey)> onDrop,
             std::function<void(int, const std::string&)> log);
  ~Deliveries();
  Deliveries(const Deliveries&) = delete;
  Deliveries& operator=(const Deliveries&) = delete;

  // Registers an object of `client` (a listener or a monitor) that can reach its connection.
  // Call with no lock held that the death notice may need: a connection that has already ended
  // drops the client at once. False when the client is being dropped: do not keep the object.
  template <class I>
  bool attach(ClientKey client, const std::shared_ptr<I>& object);
  // Whether `client` may still have objects registered (not dropped, not being dropped).
  bool live(ClientKey client) const;

  void post(ClientKey client, Delivery delivery);
  // Posts each in turn, taking the lock once.
  void post(std::vector<std::pair<ClientKey, Delivery>> deliveries);
  // Lets `reference` go on the client's turn, after the calls queued before.
  void release(ClientKey client, std::shared_ptr<void> reference);
  // Batches up to `batch` are committed: their calls may run.
  void committed(std::uint64_t batch);
  // Asks the warden to drop the client; `why` ends the log line.
  void drop(ClientKey client, const std::string& why);

  // Stops: runs what it can within `grace`, then closes the connections of every client (so
  // that calls in progress return and references go at once) and forgets what is left. Later
  // posts are never delivered.
  void stop(std::chrono::milliseconds grace);

  // What is queued now, in bytes (for tests and the benchmark).
  std::size_t queuedBytes() const;
  std::size_t clientCount() const;

 private:
  struct Client;
  using ClientPtr = std::shared_ptr<Client>;

  // Adds a closer to the client's record, making the record if needed: the record's number
  // when it is new (the caller then watches the connection), else 0.
  std::uint64_t attachLocked(ClientKey key, std::function<bool()> closer);
  void setWatch(ClientKey key, std::uint64_t number, PeerWatch watch);
  // Drops the client only if its record is still the one numbered `number`.
  void drop(ClientKey key, std::uint64_t number, const std::string& why);
  ClientPtr clientLocked(ClientKey key, const std::string& who = "this process");
  // Moves the delivery into the client's queue, or leaves it for a client that is gone.
  void postLocked(ClientKey key, Delivery& delivery);
  void scheduleLocked(const ClientPtr& client);
  void dropLocked(const ClientPtr& client, const std::string& why);
  void startWorkerLocked();
  // Whether an idle worker may take a client now.
  bool takeableLocked() const;
  // Starts workers for the clients waiting longer than the turn wait; `stuck` busy workers are
  // in slow calls.
  void growLocked(std::size_t stuck);
  void work();
  void ward();
  // Closes the client's connection and forgets it; takes and gives back the lock.
  void finishDrop(const ClientPtr& client, const std::string& why,
                  std::unique_lock<std::mutex>& lock);

  const DeliveryLimits limits_;
  const std::function<void(ClientKey)> onDrop_;
  const std::function<void(int, const std::string&)> log_;

  mutable std::mutex mutex_;
  std::condition_variable ready_;  // workers wait here
  std::condition_variable warden_;
  std::condition_variable drained_;  // stop waits here for the queues to empty
  std::unordered_map<ClientKey, ClientPtr> clients_;
  std::deque<ClientPtr> runnable_;      // prompt clients waiting for a worker
  std::deque<ClientPtr> slowRunnable_;  // slow clients waiting for a worker of their share
  std::vector<ClientPtr> awaitingCommit_;
  std::vector<std::pair<ClientPtr, std::string>> toDrop_;
  std::uint64_t committed_ = 0;
  std::size_t totalBytes_ = 0;
  std::size_t idleWorkers_ = 0;
  std::size_t workers_ = 0;
  std::size_t busy_ = 0;
  std::size_t slowBusy_ = 0;  // workers in calls of slow clients
  std::uint64_t nextNumber_ = 1;
  bool stopping_ = false;
  bool wardenStop_ = false;
  std::map<std::thread::id, std::thread> threads_;  // workers
  std::vector<std::thread::id> ended_;              // workers that ended, to be joined
  std::thread wardenThread_;
};

template <class I>
bool Deliveries::attach(ClientKey client, const std::shared_ptr<I>& object) {
  std::weak_ptr<I> weak = object;
  const std::uint64_t fresh = attachLocked(client, [weak] {
    const std::shared_ptr<I> held = weak.lock();
    return held && ClosePeer(held);
  });
  if (fresh != 0) {
    setWatch(client, fresh,
             WatchPeer(object, [this, client, fresh] { drop(client, fresh, kConnectionEnded); }));
  }
  return live(client);
}

}  // namespace vornak::iface::karvi::example

#endif  // KARVI_EXAMPLES_SERVER_DELIVERY_H
