#include "delivery.h"

#include <kel/kel.h>
#include <malloc.h>

#include <algorithm>

#include "log.h"

namespace vornak::iface::karvi::example {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Workers beyond this many end after a while without work.
constexpr std::size_t kSteadyWorkers = 4;
constexpr auto kIdleWorkerLife = std::chrono::seconds(10);
// How long a client may wait for a worker before the pool grows.
constexpr auto kTurnWait = std::chrono::milliseconds(20);
// Calls a worker takes from one client before it lets the next client have a turn.
constexpr std::size_t kTurn = 256;
// A client keeps this many ways to reach its connection (one of its live objects suffices).
constexpr std::size_t kClosers = 4;
// A slow client is prompt again once it has answered this many calls in a row in time, so that
// a client cannot take a worker of the prompt ones for each slow call by answering the call
// before it quickly.
constexpr unsigned kPromptStreak = 16;
// A worker in a call this long counts as stuck when the warden decides how fast the pool grows
// (see growLocked).
constexpr auto kStuckCall = std::chrono::milliseconds(50);

}  // namespace

struct Deliveries::Client {
  Client(const std::string& name, std::function<void(int, const std::string&)> log)
      : who(name), lines([name, log = std::move(log)](long left) {
          log(4, "left out " + std::to_string(left) + " more lines caused by client on " + name);
        }) {}

  ClientKey key = 0;
  std::uint64_t number = 0;
  const std::string who;  // as the log names it (ServedClient)
  kel::Limiter lines;     // bounds the lines its calls cause
  std::list<Delivery> queue;
  std::map<CoalesceKey, std::list<Delivery>::iterator> pending;  // queued, by coalescing key
  std::size_t bytes = 0;
  bool busy = false;         // a worker runs its calls
  bool scheduled = false;    // in runnable_
  bool waiting = false;      // in awaitingCommit_
  bool doomed = false;       // asked to be dropped
  bool slow = false;         // called in the slow clients' share of the pool
  bool inSlowShare = false;  // its worker counts in slowBusy_
  unsigned promptCalls = 0;  // answered in time in a row since its last slow call
  Clock::time_point scheduledAt;
  std::atomic<bool> dropped{false};
  std::atomic<std::int64_t> callSince{0};  // when the call in progress started; 0 for none
  std::vector<std::pair<std::weak_ptr<void>, std::function<bool()>>> closers;
  PeerWatch watch;
};

Deliveries::Deliveries(DeliveryLimits limits, std::function<void(ClientKey)> onDrop,
                       std::function<void(int, const std::string&)> log)
    : limits_(limits), onDrop_(std::move(onDrop)), log_(std::move(log)) {
  wardenThread_ = std::thread([this] { ward(); });
}

Deliveries::~Deliveries() {
  stop(std::chrono::milliseconds(0));
}

Deliveries::ClientPtr Deliveries::clientLocked(ClientKey key, const std::string& who) {
  ClientPtr& slot = clients_[key];
  if (!slot) {
    slot = std::make_shared<Client>(who, log_);
    slot->key = key;
    slot->number = nextNumber_++;
  }
  return slot;
}

std::uint64_t Deliveries::attachLocked(ClientKey key, std::function<bool()> closer) {
  const std::string who = ServedClient();  // the listener came with the request served now
  std::lock_guard<std::mutex> lock(mutex_);
  const bool fresh = clients_.count(key) == 0;
  ClientPtr client = clientLocked(key, who);
  auto& closers = client->closers;
  closers.erase(std::remove_if(closers.begin(), closers.end(),
                               [](const auto& c) { return c.first.expired(); }),
                closers.end());
  if (closers.size() < kClosers) {
    // The closer holds its object weakly; the token says when that object is gone.
    auto token = std::make_shared<int>(0);
    closers.emplace_back(token, [token, closer = std::move(closer)] { return closer(); });
  }
  return fresh && key != 0 ? client->number : 0;
}

void Deliveries::setWatch(ClientKey key, std::uint64_t number, PeerWatch watch) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = clients_.find(key);
  if (it != clients_.end() && it->second->number == number) {
    it->second->watch = std::move(watch);
  }
  // Otherwise the watch is cancelled as it goes out of scope, after the lock (below).
}

bool Deliveries::live(ClientKey key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = clients_.find(key);
  return !stopping_ && it != clients_.end() && !it->second->doomed;
}

void Deliveries::post(ClientKey key, Delivery delivery) {
  std::vector<std::pair<ClientKey, Delivery>> one;
  one.emplace_back(key, std::move(delivery));
  post(std::move(one));
}

void Deliveries::post(std::vector<std::pair<ClientKey, Delivery>> deliveries) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [key, delivery] : deliveries) {
    postLocked(key, delivery);
  }
  // What stayed behind (calls for clients dropped meanwhile) goes with `deliveries`, after the
  // lock; those connections are closed, so their references go at once.
}

void Deliveries::postLocked(ClientKey key, Delivery& delivery) {
  auto known = clients_.find(key);
  if (known == clients_.end() && key != 0) {
    return;  // a dropped client's (every remote client is attached before its first call)
  }
  ClientPtr client = clientLocked(key);
  client->bytes += delivery.bytes;
  totalBytes_ += delivery.bytes;
  client->queue.push_back(std::move(delivery));
  auto queued = std::prev(client->queue.end());
  // A doomed client's calls only wait for its connection to close; they are never made.
  if (stopping_ || client->doomed) {
    return;
  }
  if (queued->coalesce) {
    auto [previous, fresh] = client->pending.try_emplace(*queued->coalesce, queued);
    if (!fresh) {
      // Not the listener's last reference: a call is only queued for a registered listener,
      // and the registration holds it.
      client->bytes -= previous->second->bytes;
      totalBytes_ -= previous->second->bytes;
      client->queue.erase(previous->second);
      previous->second = queued;
    }
  }
  if (client->bytes > limits_.clientBytes) {
    dropLocked(client, "its queue of notifications passed " + std::to_string(limits_.clientBytes) +
                           " bytes");
  } else if (totalBytes_ > limits_.totalBytes) {
    auto largest = std::max_element(clients_.begin(), clients_.end(), [](auto& a, auto& b) {
      return a.second->bytes < b.second->bytes;
    });
    dropLocked(largest->second, "the queues of all clients passed " +
                                    std::to_string(limits_.totalBytes) +
                                    " bytes and its queue was the longest");
  }
  scheduleLocked(client);
}

void Deliveries::release(ClientKey key, std::shared_ptr<void> reference) {
  Delivery delivery;
  delivery.call = [reference = std::move(reference)]() mutable {
    reference.reset();
    return std::string();
  };
  delivery.bytes = 64;
  post(key, std::move(delivery));
}

void Deliveries::committed(std::uint64_t batch) {
  std::lock_guard<std::mutex> lock(mutex_);
  committed_ = std::max(committed_, batch);
  std::vector<ClientPtr> waiting;
  waiting.swap(awaitingCommit_);
  for (const ClientPtr& client : waiting) {
    client->waiting = false;
    scheduleLocked(client);
  }
}

void Deliveries::scheduleLocked(const ClientPtr& client) {
  if (client->busy || client->scheduled || client->doomed || client->dropped.load() ||
      client->queue.empty()) {
    return;
  }
  if (client->queue.front().batch > committed_) {
    if (!client->waiting) {
      client->waiting = true;
      awaitingCommit_.push_back(client);
    }
    return;
  }
  client->scheduled = true;
  client->scheduledAt = Clock::now();
  if (client->slow) {
    slowRunnable_.push_back(client);
    ready_.notify_one();
    return;
  }
  runnable_.push_back(client);
  // A few workers start at once; more only when clients wait for one (see ward), so that a burst
  // of short calls does not start a thread for each client.
  if (idleWorkers_ < runnable_.size() && workers_ < std::min(kSteadyWorkers, limits_.maxWorkers)) {
    startWorkerLocked();
  } else {
    ready_.notify_one();
  }
}

bool Deliveries::takeableLocked() const {
  return !runnable_.empty() || (!slowRunnable_.empty() && slowBusy_ < limits_.slowWorkers);
}

void Deliveries::growLocked(std::size_t stuck) {
  const Clock::time_point now = Clock::now();
  std::size_t wanted = 0;
  for (const ClientPtr& client : runnable_) {
    if (now - client->scheduledAt <= kTurnWait) {
      break;  // in the order they were scheduled
    }
    ++wanted;
  }
  if (!slowRunnable_.empty() && slowBusy_ < limits_.slowWorkers &&
      now - slowRunnable_.front()->scheduledAt > kTurnWait) {
    wanted += std::min(slowRunnable_.size(), limits_.slowWorkers - slowBusy_);
  }
  std::size_t more = wanted > idleWorkers_ ? wanted - idleWorkers_ : 0;
  // While a few workers still make quick calls, the waiting clients get their turns soon: one
  // more worker a turn of the warden. When fewer do (the others in slow calls), each waiting
  // client gets one at once.
  if (busy_ >= stuck + kSteadyWorkers) {
    more = std::min<std::size_t>(more, 1);
  }
  for (; more > 0 && workers_ < limits_.maxWorkers; --more) {
    startWorkerLocked();
  }
}

void Deliveries::startWorkerLocked() {
  // Once the stop has taken the workers to join, nothing may add one: the warden still runs its
  // last turn, and a thread started then would never be joined.
  if (wardenStop_) {
    return;
  }
  ++workers_;
  std::thread worker([this] { work(); });
  const std::thread::id id = worker.get_id();
  threads_.emplace(id, std::move(worker));
}

void Deliveries::dropLocked(const ClientPtr& client, const std::string& why) {
  if (client->doomed) {
    return;
  }
  client->doomed = true;
  toDrop_.emplace_back(client, why);
  warden_.notify_one();
}

void Deliveries::drop(ClientKey key, const std::string& why) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = clients_.find(key);
  if (it != clients_.end()) {
    dropLocked(it->second, why);
  }
}

void Deliveries::drop(ClientKey key, std::uint64_t number, const std::string& why) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = clients_.find(key);
  if (it != clients_.end() && it->second->number == number) {
    dropLocked(it->second, why);
  }
}

void Deliveries::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::int64_t slowCall =
      std::chrono::duration_cast<std::chrono::nanoseconds>(limits_.slowCall).count();
  while (true) {
    ++idleWorkers_;
    const bool woken =
        ready_.wait_for(lock, kIdleWorkerLife, [this] { return stopping_ || takeableLocked(); });
    --idleWorkers_;
    if (!takeableLocked()) {
      if (stopping_ || (!woken && workers_ > kSteadyWorkers)) {
        --workers_;
        ended_.push_back(std::this_thread::get_id());
        return;
      }
      continue;
    }
    std::deque<ClientPtr>& from = runnable_.empty() ? slowRunnable_ : runnable_;
    ClientPtr client = std::move(from.front());
    from.pop_front();
    client->scheduled = false;
    client->busy = true;
    if (client->slow) {
      client->inSlowShare = true;
      ++slowBusy_;
    }
    ++busy_;
    std::vector<Delivery> turn;
    while (!client->queue.empty() && client->queue.front().batch <= committed_ &&
           turn.size() < kTurn) {
      Delivery& next = client->queue.front();
      if (next.coalesce) {
        client->pending.erase(*next.coalesce);
      }
      client->bytes -= next.bytes;
      totalBytes_ -= next.bytes;
      turn.push_back(std::move(next));
      client->queue.pop_front();
    }
    std::vector<std::function<bool()>> closers;
    for (const auto& closer : client->closers) {
      closers.push_back(closer.second);
    }
    lock.unlock();

    std::string failure;
    const kel::LimitScope limit(&client->lines);
    bool wasSlow = false;
    unsigned promptAfter = 0;  // calls answered in time after the last slow one of the turn
    for (Delivery& delivery : turn) {
      if (!failure.empty() || client->dropped.load()) {
        break;
      }
      const std::int64_t start = Now();
      client->callSince.store(start);
      failure = delivery.call();
      client->callSince.store(0);
      if (Now() - start > slowCall) {
        wasSlow = true;
        promptAfter = 0;
      } else {
        ++promptAfter;
      }
    }
    if (!failure.empty()) {
      // Close before the references of the rest go: each release would be a call to it.
      for (const auto& close : closers) {
        if (close()) {
          break;
        }
      }
    }
    turn.clear();
    closers.clear();

    lock.lock();
    client->busy = false;
    --busy_;
    if (wasSlow) {
      client->slow = true;
      client->promptCalls = promptAfter;
    } else {
      client->promptCalls += promptAfter;
    }
    if (client->slow && client->promptCalls >= kPromptStreak) {
      client->slow = false;
    }
    if (client->inSlowShare) {
      client->inSlowShare = false;
      --slowBusy_;
      ready_.notify_one();  // a slow client may be waiting for its share
    }
    if (!failure.empty()) {
      dropLocked(client, failure);
    }
    scheduleLocked(client);
    drained_.notify_all();
  }
}

void Deliveries::finishDrop(const ClientPtr& client, const std::string& why,
                            std::unique_lock<std::mutex>& lock) {
  client->dropped.store(true);
  auto closers = std::move(client->closers);
  PeerWatch watch = std::move(client->watch);
  lock.unlock();
  watch.Cancel();
  for (const auto& close : closers) {
    if (close.second()) {
      break;
    }
  }
  onDrop_(client->key);
  lock.lock();
  // Only now that no listener of the client is registered: what was posted meanwhile went into
  // this queue, which goes with the record.
  std::list<Delivery> queue;
  queue.swap(client->queue);
  client->pending.clear();
  totalBytes_ -= client->bytes;
  client->bytes = 0;
  auto it = clients_.find(client->key);
  if (it != clients_.end() && it->second == client) {
    clients_.erase(it);
  }
  lock.unlock();
  queue.clear();  // the connection is closed: releases no longer wait for the client
  const bool ended = why == kConnectionEnded;
  log_(ended ? 6 : 4, "dropped client on " + client->who + ": " + why);
  lock.lock();
}

void Deliveries::ward() {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::int64_t deadline =
      std::chrono::duration_cast<std::chrono::nanoseconds>(limits_.callDeadline).count();
  const std::int64_t slowCall =
      std::chrono::duration_cast<std::chrono::nanoseconds>(limits_.slowCall).count();
  const std::int64_t stuckCall =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kStuckCall).count();
  Clock::time_point lastTrim{};
  bool trimPending = false;
  while (!wardenStop_) {
    warden_.wait_for(lock, std::chrono::milliseconds(25),
                     [this] { return wardenStop_ || !toDrop_.empty(); });
    // A call running past the slow-call time makes its client slow at once: its worker counts
    // in the slow clients' share from now on, and the others get one more if they need it.
    const std::int64_t now = Now();
    std::size_t stuck = 0;  // workers in a call longer than kStuckCall
    for (const auto& [key, client] : clients_) {
      const std::int64_t since = client->callSince.load();
      if (!client->busy || since == 0) {
        continue;
      }
      if (now - since > stuckCall) {
        ++stuck;
      }
      if (now - since > slowCall && !client->inSlowShare) {
        client->slow = true;
        client->promptCalls = 0;
        client->inSlowShare = true;
        ++slowBusy_;
      }
      if (now - since > deadline) {
        dropLocked(client, "a listener call did not return within " +
                               std::to_string(limits_.callDeadline.count()) + " ms");
      }
    }
    // Every worker is in a call (slow or stalled clients, or many clients at once) and clients
    // have been waiting for a turn: more workers, within the bounds.
    growLocked(stuck);
    bool dropped = false;
    while (!toDrop_.empty()) {
      auto [client, why] = std::move(toDrop_.back());
      toDrop_.pop_back();
      finishDrop(client, why, lock);
      dropped = true;
    }
    // What dropped clients held goes back to the system, not only to the allocator's arenas
    // (each of the runtime's threads may have its own): a thousand clients that came and went
    // leave the server as large as it was.
    if (dropped && Clock::now() - lastTrim > std::chrono::seconds(1)) {
      lock.unlock();
      malloc_trim(0);
      lock.lock();
      lastTrim = Clock::now();
    } else if (dropped) {
      trimPending = true;
    } else if (trimPending && Clock::now() - lastTrim > std::chrono::seconds(1)) {
      trimPending = false;
      lock.unlock();
      malloc_trim(0);
      lock.lock();
      lastTrim = Clock::now();
    }
    // An ended worker has let go of the lock for good; joining it is quick.
    for (const std::thread::id& id : ended_) {
      auto it = threads_.find(id);
      if (it != threads_.end()) {
        it->second.join();
        threads_.erase(it);
      }
    }
    ended_.clear();
  }
}

void Deliveries::stop(std::chrono::milliseconds grace) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!wardenThread_.joinable()) {
    return;
  }
  stopping_ = true;
  drained_.wait_for(lock, grace,
                    [this] { return runnable_.empty() && slowRunnable_.empty() && busy_ == 0; });
  // What is still queued or running now is not delivered: close those connections so that the
  // calls in progress return.
  std::vector<ClientPtr> all;
  for (const auto& [key, client] : clients_) {
    all.push_back(client);
  }
  lock.unlock();
  for (const ClientPtr& client : all) {
    std::vector<std::function<bool()>> closers;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      for (const auto& closer : client->closers) {
        closers.push_back(closer.second);
      }
    }
    client->dropped.store(true);
    for (const auto& close : closers) {
      if (close()) {
        break;
      }
    }
  }
  lock.lock();
  ready_.notify_all();
  wardenStop_ = true;
  warden_.notify_all();
  std::map<std::thread::id, std::thread> threads;
  threads.swap(threads_);
  lock.unlock();
  for (auto& [id, thread] : threads) {
    thread.join();
  }
  wardenThread_.join();
  lock.lock();
  std::unordered_map<ClientKey, ClientPtr> clients;
  clients.swap(clients_);
  runnable_.clear();
  slowRunnable_.clear();
  awaitingCommit_.clear();
  toDrop_.clear();
  lock.unlock();
  clients.clear();
}

std::size_t Deliveries::queuedBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return totalBytes_;
}

std::size_t Deliveries::clientCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clients_.size();
}

}  // namespace vornak::iface::karvi::example
