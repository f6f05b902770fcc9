// A client process of the fan-in benchmarks and of the fault tests. It connects (mode "raw": to
// the floor socket given as the second argument; mode "service": to the library's service,
// found through the runtime's settings), prints "ready", then obeys one command per stdin line:
//   run N    make N tiny calls, then print "done", or "lost" once the connection is gone;
//   loop     make tiny calls until the connection is lost, print "lost <calls made>" and end;
//   hold N   fetch N fresh resources and keep their references, then print "held";
//   exit     end at once, releasing nothing (as a client that dies would).
// It ends with status 0 at the end of its input.
#include <karvi/karvi.h>
#include <kel/kel.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "rawframe.h"

namespace {

namespace karvi = vornak::iface::karvi;

std::atomic<bool> connectionLost{false};

// The tiny call of the mode; false once the connection is gone.
class Caller {
 public:
  Caller(const std::string& mode, const std::string& floorPath) {
    if (mode == "raw") {
      raw_ = karvibench::RawChannel::Connect(floorPath);
    } else {
      // A call on a lost connection reports a fatal diagnostic and returns; that report is how
      // this client learns that the connection is gone.
      kel::SetSink([](const kel::Record& record) {
        if (record.fatal) connectionLost.store(true);
      });
      session_ = karvi::IPersist::Connect()->registerClient("load");
      root_ = session_->getRoot();
    }
  }
  bool Call() {
    if (raw_) return raw_->Call(9, 4);
    root_->getResourceId();
    return !connectionLost.load();
  }
  void Hold(long count) {
    for (long i = 0; i < count && root_; ++i) {
      held_.push_back(root_->getChildResource(static_cast<int>(i)));
    }
  }

 private:
  std::unique_ptr<karvibench::RawChannel> raw_;
  std::shared_ptr<karvi::IServerSession> session_;
  std::shared_ptr<karvi::IResource> root_;
  std::vector<std::shared_ptr<karvi::IResource>> held_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s raw FLOOR_SOCKET | service\n", argv[0]);
    return 2;
  }
  Caller caller(argv[1], argc > 2 ? argv[2] : "");
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("run ", 0) == 0) {
      long calls = std::strtol(line.c_str() + 4, nullptr, 10);
      bool alive = true;
      for (long i = 0; i < calls && alive; ++i) alive = caller.Call();
      std::cout << (alive ? "done" : "lost") << std::endl;
    } else if (line == "loop") {
      long calls = 0;
      while (caller.Call()) ++calls;
      std::cout << "lost " << calls << std::endl;
      return 0;
    } else if (line.rfind("hold ", 0) == 0) {
      caller.Hold(std::strtol(line.c_str() + 5, nullptr, 10));
      std::cout << "held" << std::endl;
    } else if (line == "exit") {
      std::fflush(nullptr);
      ::_exit(0);
    }
  }
  return 0;
}
