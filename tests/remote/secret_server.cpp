// The server of the secret-marker test: the in-memory service in a process of its own, tracing at
// the highest level and writing every line (and logging calls when BRENN_CALL_LOG says so) to
// standard error. Its /a holds the marker given as the only argument in the secret attribute 4
// and "plain" in 5. Says "ready", then serves until it is killed.
#include <karvitest/memory_service.h>
#include <kel/kel.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s MARKER\n", argv[0]);
    return 2;
  }
  kel::SetTraceLevel(INT_MAX);
  kel::SetLogLevel(kel::Level::kDebug);
  auto service = std::make_shared<karvitest::MemoryPersist>();
  const auto a = service->Root()->AddChild("a", 1);
  a->PutAttribute(4, argv[1], true);
  a->PutAttribute(5, "plain");
  karvitest::MemoryPersist::Register(service);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
