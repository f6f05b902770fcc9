// A client process of the lifecycle tests, as `karvictl watch` is one: "watcher COUNT" opens
// COUNT connections to the service (found through the runtime's settings), hands the root of
// each an attribute listener, says "ready" and waits to be killed.
#include <karvi/karvi.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

namespace karvi = vornak::iface::karvi;

class Listener final : public karvi::INotifyAttribute {
 public:
  void notifyAttribute(const karvi::NotifyAttributeData&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1;
  std::vector<std::shared_ptr<karvi::IResource>> roots;
  const auto listener = std::make_shared<Listener>();
  for (int i = 0; i < count; ++i) {
    const std::shared_ptr<karvi::IPersist> persist = karvi::IPersist::Connect();
    if (!persist) return 3;
    roots.push_back(persist->registerClient("watcher")->getRoot());
    roots.back()->notifyAttributeRequest37(listener);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
