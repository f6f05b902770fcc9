// In-process transport: server and client in this process. Measures the cost of a tiny call
// without a kernel round trip, and counts the heap allocations a call makes by replacing the
// global allocation functions of this binary.
#include <benchmark/benchmark.h>
#include <karvi/karvi.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "benchservice.h"
#include "census_stats.h"

namespace {

std::atomic<long> allocations{0};
std::atomic<long> deallocations{0};

void* Allocate(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  std::size_t align = static_cast<std::size_t>(alignment);
  std::size_t rounded = (size + align - 1) / align * align;
  if (void* p = std::aligned_alloc(align, rounded == 0 ? align : rounded)) return p;
  throw std::bad_alloc();
}

void Deallocate(void* p) {
  if (p == nullptr) return;
  deallocations.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
  return Allocate(size);
}
void* operator new[](std::size_t size) {
  return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return AllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return AllocateAligned(size, alignment);
}
void operator delete(void* p) noexcept {
  Deallocate(p);
}
void operator delete[](void* p) noexcept {
  Deallocate(p);
}
void operator delete(void* p, std::size_t) noexcept {
  Deallocate(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  Deallocate(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  Deallocate(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  Deallocate(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  Deallocate(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  Deallocate(p);
}

namespace karvibench {
namespace {

struct InProcessService {
  InProcessService() {
    ::setenv("BRENN_TRANSPORT", "inprocess", 1);
    BenchPersist::Offer(std::make_shared<BenchPersist>());
    session = karvi::IPersist::Connect()->registerClient("bench");
    root = session->getRoot();
  }
  std::shared_ptr<karvi::IServerSession> session;
  std::shared_ptr<karvi::IResource> root;
};

InProcessService& Service() {
  static InProcessService service;
  return service;
}

// Runs `call` in the benchmark loop and reports heap allocations per call, and the blocks still
// held after the loop that were not before it (anything that grows with the number of calls).
template <class Call>
void CountedLoop(benchmark::State& state, Call call) {
  call();  // warm: the first call may make what later calls reuse
  long allocatedBefore = allocations.load();
  long liveBefore = allocatedBefore - deallocations.load();
  for (auto _ : state) call();
  long allocatedAfter = allocations.load();
  long liveAfter = allocatedAfter - deallocations.load();
  const double calls = static_cast<double>(state.iterations());
  state.counters["allocs_per_call"] = static_cast<double>(allocatedAfter - allocatedBefore) / calls;
  state.counters["live_blocks_growth"] = static_cast<double>(liveAfter - liveBefore);
  state.SetItemsProcessed(state.iterations());
}

void Tiny(benchmark::State& state) {
  karvi::IResource& root = *Service().root;
  CountedLoop(state, [&] { benchmark::DoNotOptimize(root.getResourceId()); });
}

// The bulk calls without a kernel in the way: what encoding and decoding 1000 items cost.
void GetAllAttributes(benchmark::State& state) {
  karvi::IResource& root = *Service().root;
  CountedLoop(state, [&] { benchmark::DoNotOptimize(root.getAllAttributes(false)); });
}

void SetMultipleAttribute(benchmark::State& state) {
  karvi::IResource& root = *Service().root;
  const auto& items = BulkItems();
  CountedLoop(state, [&] { benchmark::DoNotOptimize(root.setMultipleAttribute(items)); });
}

// What the runtime's call counters cost one end of every call: two clock reads and the counting
// (the table of this run compares it with the socket's tiny call).
void CallCounters(benchmark::State& state) {
  namespace detail = vornak::duvamo::brenn::detail;
  static detail::CallStats stats;
  for (auto _ : state) {
    const std::uint64_t start = detail::TimerNow();
    stats.Record(false, 17, 9, 4, vornak::duvamo::brenn::CallCause::kOk, detail::TimerSince(start));
  }
}

}  // namespace
}  // namespace karvibench

BENCHMARK(karvibench::Tiny)->Name("inprocess/tiny");
BENCHMARK(karvibench::CallCounters)->Name("inprocess/call_counters");
BENCHMARK(karvibench::GetAllAttributes)->Name("inprocess/get_all_attributes");
BENCHMARK(karvibench::SetMultipleAttribute)->Name("inprocess/set_multiple_attribute");
BENCHMARK_MAIN();
