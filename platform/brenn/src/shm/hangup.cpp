/*
 * Runs one detached thread that waits in epoll for sockets to hang up and calls the callback
 * registered for each. Watch files a callback under a ticket and hands the same ticket to epoll;
 * Run uses it to find the entry again, and Unwatch uses it to remove one. One mutex covers the
 * table and the callbacks, which is how Unwatch can wait out a callback in progress.
 */
#include "shm/hangup.h"

#include <sys/epoll.h>

#include <cerrno>
#include <exception>

#include "socket/report.h"

namespace vornak::duvamo::brenn::shm {

HangupWatch& HangupWatch::Instance() {
  // Never destroyed: its thread may be in epoll_wait when the process exits.
  static HangupWatch* const watch = new HangupWatch();
  return *watch;
}

bool HangupWatch::StartLocked(std::string& error) {
  // A valid epoll_ means the thread was started, so later calls end here.
  if (epoll_.Valid()) return true;
  sock::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.Valid()) {
    error = sock::ErrnoText("epoll_create1", errno);
    return false;
  }
  // The thread is handed the descriptor itself: it never changes once the thread runs.
  const int fd = epoll.Get();
  try {
    sock::RuntimeThread::Start([this, fd] { Run(fd); }).Detach();
  } catch (const std::exception& failure) {
    error = failure.what();
    return false;
  }
  // Stored only after the thread has started: on a failure above, the local descriptor is closed,
  // epoll_ stays invalid and the next call tries again. Moving the owner does not change the
  // descriptor number the thread holds.
  epoll_ = std::move(epoll);
  return true;
}

bool HangupWatch::Start(std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  return StartLocked(error);
}

std::uint64_t HangupWatch::Watch(int fd, std::function<void()> onHangup, std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!StartLocked(error)) return 0;
  const std::uint64_t ticket = nextTicket_++;
  // Hang-ups only: EPOLLHUP and EPOLLERR are always reported; EPOLLIN is not asked for.
  epoll_event event{};
  // One-shot, because a hang-up is a lasting state that epoll_wait would otherwise report again
  // until Run removes the socket.
  event.events = EPOLLRDHUP | EPOLLONESHOT;
  // The ticket rather than the descriptor, since descriptor numbers are reused and tickets are
  // not.
  event.data.u64 = ticket;
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &event) != 0) {
    error = sock::ErrnoText("epoll_ctl", errno);
    return 0;
  }
  // The socket may already have hung up when it is added. The mutex is still held, so Run cannot
  // look the ticket up before this entry exists.
  watched_.emplace(ticket, Watched{fd, std::move(onHangup)});
  return ticket;
}

void HangupWatch::Unwatch(std::uint64_t ticket) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = watched_.find(ticket);
  if (found == watched_.end()) return;
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, found->second.fd, nullptr);
  watched_.erase(found);
}

void HangupWatch::Run(int epoll) {
  constexpr int kEvents = 16;
  epoll_event events[kEvents];
  for (;;) {
    const int ready = ::epoll_wait(epoll, events, kEvents, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      BRENN_SOCKET_REPORT("HangupWatch::Run", sock::kThreadFailure,
                          "brenn: the shared-memory hang-up watch failed: %s",
                          sock::ErrnoText("epoll_wait", errno).c_str());
      return;
    }
    for (int i = 0; i < ready; ++i) {
      // Locked per event, not per batch, so an Unwatch may come in between two events; its ticket
      // is then missing from the table and is skipped.
      std::lock_guard<std::mutex> lock(mutex_);
      const auto found = watched_.find(events[i].data.u64);
      if (found == watched_.end()) continue;  // unwatched after epoll_wait returned it
      ::epoll_ctl(epoll, EPOLL_CTL_DEL, found->second.fd, nullptr);
      // Taken out and erased before the call, so the entry is spent and a later Unwatch of this
      // ticket does nothing.
      const std::function<void()> onHangup = std::move(found->second.onHangup);
      watched_.erase(found);
      onHangup();
    }
  }
}

}  // namespace vornak::duvamo::brenn::shm
