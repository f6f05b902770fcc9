#include "socket/sentinel.h"

#include <exception>
#include <thread>

#include "socket/report.h"
#include "socket/socketconnection.h"

namespace vornak::duvamo::brenn::sock {
namespace {
constexpr const char* kRunName = "vornak::duvamo::brenn::sock::Sentinel::Run";
}

Sentinel& Sentinel::Instance() {
  static Sentinel* const instance = new Sentinel;  // leaked on purpose: see the header
  return *instance;
}

void Sentinel::Add(std::shared_ptr<SocketConnection> connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!thread_.Joinable()) {
    thread_ = RuntimeThread::Start([this] { Run(); });
  }
  entries_.push_back(Entry{std::move(connection)});
  cv_.notify_one();
}

void Sentinel::Tick(std::vector<std::shared_ptr<SocketConnection>>& drop,
                    std::vector<std::shared_ptr<SocketConnection>>& abandon) {
  for (std::size_t i = 0; i < entries_.size();) {
    Entry& entry = entries_[i];
    SocketConnection& connection = *entry.connection;
    if (connection.Ended()) {
      if (connection.ReapReaders()) {
        drop.push_back(std::move(entry.connection));
        entry = std::move(entries_.back());
        entries_.pop_back();
        continue;
      }
    } else {
      if (connection.HasFinishedReaders()) connection.ReapReaders();
      if (connection.IsAbandonedClient(entry.connection.use_count())) {
        abandon.push_back(entry.connection);
      } else if (connection.Starved()) {
        const std::uint32_t generation = connection.RoleGeneration();
        if (entry.suspect && entry.generation == generation) {
          connection.AddReader();
          entry.suspect = false;
        } else {
          entry.suspect = true;
          entry.generation = generation;
        }
      } else {
        entry.suspect = false;
      }
    }
    ++i;
  }
}

void Sentinel::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return !entries_.empty(); });
    std::vector<std::shared_ptr<SocketConnection>> drop;
    std::vector<std::shared_ptr<SocketConnection>> abandon;
    try {
      Tick(drop, abandon);
    } catch (const std::exception& error) {
      BRENN_SOCKET_REPORT(kRunName, kThreadFailure, "brenn: the connection sentinel failed: %s",
                          error.what());
    } catch (...) {
      BRENN_SOCKET_REPORT(kRunName, kThreadFailure, "brenn: the connection sentinel failed");
    }
    lock.unlock();
    // Closing and destroying run outside the lock: both can reach application code.
    for (auto& connection : abandon) {
      try {
        connection->Close();
      } catch (...) {
        BRENN_SOCKET_REPORT(kRunName, kThreadFailure,
                            "brenn: closing an abandoned client connection failed");
      }
    }
    abandon.clear();
    drop.clear();
    std::this_thread::sleep_for(kTick);
    lock.lock();
  }
}

}  // namespace vornak::duvamo::brenn::sock
