// What a round trip through the shared-memory rings costs between two processes, beside a round
// trip of the same bytes over a Unix socket pair between the same two processes: the floor under
// any call the runtime could make over shared memory, against the floor under the socket's.
// The child process echoes each frame (the tiny call's request, 18 bytes, and its reply, 13);
// it is forked for each run, with the wait policy of the run, and pinned with this process.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pinning.h"
#include "shm/ring.h"

namespace karvibench {
namespace {

namespace shm = vornak::duvamo::brenn::shm;

constexpr std::size_t kRequestBytes = 9 + 9;  // frame header, object id, module id, method id
constexpr std::size_t kReplyBytes = 9 + 4;    // frame header, an int

std::vector<unsigned char> Frame(std::size_t bytes) {
  std::vector<unsigned char> frame(bytes, 0x11);
  const auto length = static_cast<std::uint32_t>(bytes - shm::kRecordHeaderBytes);
  std::memcpy(frame.data(), &length, sizeof length);
  return frame;
}

// A child process running `echo`, from Start (once it has been pinned: a waiter asks for its
// affinity once) until it is killed or this process dies.
class Echo {
 public:
  template <class Body>
  explicit Echo(Body echo) {
    int go[2];
    if (::pipe(go) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(go[1]);
      char byte = 0;
      if (::read(go[0], &byte, 1) == 1) echo();
      ::_exit(0);
    }
    ::close(go[0]);
    go_ = go[1];
  }
  void Start() {
    const char byte = 1;
    if (::write(go_, &byte, 1) != 1) ::kill(pid_, SIGKILL);
  }
  ~Echo() {
    ::close(go_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Echo(const Echo&) = delete;
  Echo& operator=(const Echo&) = delete;
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
};

bool Send(shm::RingWriter& writer, const std::vector<unsigned char>& frame) {
  const iovec piece{const_cast<unsigned char*>(frame.data()), frame.size()};
  for (;;) {
    const shm::RingWriter::Append appended = writer.TryAppend(&piece, 1);
    if (appended == shm::RingWriter::Append::kDone) break;
    if (appended == shm::RingWriter::Append::kFault ||
        writer.AwaitRoom(frame.size(), shm::Clock::time_point::max()) != shm::WaitOutcome::kReady) {
      return false;
    }
  }
  writer.Publish();
  return true;
}

bool Receive(shm::RingReader& reader, std::vector<unsigned char>& frame) {
  for (;;) {
    const shm::RingReader::Read read = reader.TryRead(frame);
    if (read == shm::RingReader::Read::kRecord) return true;
    if (read != shm::RingReader::Read::kEmpty ||
        reader.AwaitRecord(shm::Clock::time_point::max()) != shm::WaitOutcome::kReady) {
      return false;
    }
  }
}

void RingTiny(benchmark::State& state, Placement placement, bool byAffinity) {
  const auto spinUs = static_cast<unsigned int>(state.range(0));
  shm::Region region;
  const std::string failed = shm::Region::Create(shm::kDefaultRingBytes, region);
  if (!failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  const std::atomic<bool> closed{false};
  const auto view = [&](shm::Direction direction) {
    return shm::RingView::Of(region.Base(), region.Layout(), direction);
  };
  // By the runtime's rule each side publishes where it waits and reads where the other did.
  const auto policy = [&](bool server) {
    return shm::WaitPolicy{spinUs, !byAffinity, shm::HintsOf(region.Base(), server)};
  };
  Echo echo([&] {
    shm::RingReader requests(view(shm::Direction::kToServer), closed, policy(true));
    shm::RingWriter replies(view(shm::Direction::kToClient), closed, policy(true));
    std::vector<unsigned char> request;
    const std::vector<unsigned char> reply = Frame(kReplyBytes);
    while (Receive(requests, request) && Send(replies, reply)) {
    }
  });
  Pinned pinned(echo.Pid(), placement);
  if (!pinned.Note().empty()) state.SetLabel(pinned.Note());
  echo.Start();
  shm::RingWriter requests(view(shm::Direction::kToServer), closed, policy(false));
  shm::RingReader replies(view(shm::Direction::kToClient), closed, policy(false));
  const std::vector<unsigned char> request = Frame(kRequestBytes);
  std::vector<unsigned char> reply;
  for (auto _ : state) {
    if (!Send(requests, request) || !Receive(replies, reply)) {
      state.SkipWithError("the ring broke");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

bool Exactly(int fd, unsigned char* bytes, std::size_t size, bool write) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t moved = write ? ::send(fd, bytes + done, size - done, MSG_NOSIGNAL)
                                : ::recv(fd, bytes + done, size - done, 0);
    if (moved <= 0) return false;
    done += static_cast<std::size_t>(moved);
  }
  return true;
}

void SocketTiny(benchmark::State& state, Placement placement) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  Echo echo([&] {
    std::vector<unsigned char> request(kRequestBytes);
    std::vector<unsigned char> reply = Frame(kReplyBytes);
    while (Exactly(fds[1], request.data(), request.size(), false) &&
           Exactly(fds[1], reply.data(), reply.size(), true)) {
    }
  });
  ::close(fds[1]);
  Pinned pinned(echo.Pid(), placement);
  if (!pinned.Note().empty()) state.SetLabel(pinned.Note());
  echo.Start();
  std::vector<unsigned char> request = Frame(kRequestBytes);
  std::vector<unsigned char> reply(kReplyBytes);
  for (auto _ : state) {
    if (!Exactly(fds[0], request.data(), request.size(), true) ||
        !Exactly(fds[0], reply.data(), reply.size(), false)) {
      state.SkipWithError("the socket broke");
      break;
    }
  }
  ::close(fds[0]);
  state.SetItemsProcessed(state.iterations());
}

void RegisterAll() {
  for (Placement placement : {Placement::kOneCpu, Placement::kTwoCpus}) {
    const std::string at = std::string("/") + PlacementName(placement);
    benchmark::RegisterBenchmark(("shm/socket_tiny" + at).c_str(), SocketTiny, placement)
        ->UseRealTime();
    // Without a spin and with the default one. By the rule a thread pinned to one processor
    // spins only where the peer last waited on another, so here the rule spins on two CPUs and
    // not on one; the runs that spin regardless show what a spin on one CPU would cost.
    benchmark::RegisterBenchmark(("shm/ring_tiny" + at).c_str(), RingTiny, placement, true)
        ->ArgName("spin_us")
        ->Arg(0)
        ->Arg(shm::kDefaultSpinUs)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("shm/ring_tiny_spinning" + at).c_str(), RingTiny, placement,
                                 false)
        ->ArgName("spin_us")
        ->Arg(shm::kDefaultSpinUs)
        ->UseRealTime();
  }
}

}  // namespace
}  // namespace karvibench

int main(int argc, char** argv) {
  karvibench::RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
