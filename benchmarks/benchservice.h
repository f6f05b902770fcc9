// A small service for the benchmarks and the fault tests. Every call answers at once from memory,
// so a measurement sees the binding and the runtime and nothing else, and the objects count
// themselves, so that a test can see the server free what a connection held.
//
// What the methods do (everything else answers a default value):
//   getRoot / getResourceByPath: the one root resource of the service;
//   getResourceId: the resource's id;
//   getChildResource(i): a fresh resource with id i each time, which only the caller's stub
//     keeps alive (live stubs and their memory);
//   addChildResource(r): true when `r` came back as a resource object (a reference passed back);
//   getAllAttributes: kBulkItems items of kBulkValueBytes-byte values, no properties;
//   setMultipleAttribute: true when items arrived; nothing is stored;
//   notifyResourceRequest39(l): keeps `l` and calls it back once before answering;
//   notifyResourceRequest40(l): calls `l` back once and lets it go (proxy made and released);
//   operationRequest14(op, m): calls m->notifyOperation(true) once.
#ifndef KARVI_BENCH_BENCHSERVICE_H
#define KARVI_BENCH_BENCHSERVICE_H

#include <karvi/karvi.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace karvibench {

namespace karvi = vornak::iface::karvi;

inline constexpr int kBulkItems = 1000;
inline constexpr int kBulkValueBytes = 16;

// The items getAllAttributes answers and setMultipleAttribute is sent.
const std::vector<karvi::AttributeItem>& BulkItems();

// Resources, sessions and persist objects of this service alive in this process.
long LiveServiceObjects();

class BenchPersist : public karvi::IPersist {
 public:
  BenchPersist();
  ~BenchPersist() override;
  std::shared_ptr<karvi::IServerSession> registerClient(const std::string& clientName) override;

  // Registers `self` as the service of this process, with the runtime's settings from the
  // environment.
  static void Offer(std::shared_ptr<BenchPersist> self);
  static void Withdraw();

 private:
  std::shared_ptr<karvi::IResource> root_;
};

}  // namespace karvibench

#endif  // KARVI_BENCH_BENCHSERVICE_H
