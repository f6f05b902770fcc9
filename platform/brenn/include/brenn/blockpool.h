// Per-thread spare blocks for objects that are made and dropped many at a time: the shared
// objects of streams (two per call on each side), a binding's record implementations (a thousand
// per bulk call). Taking a block from the thread's list costs a dozen instructions where the
// allocator's malloc and free cost some 150 together.
//
// `std::allocate_shared<T>(BlockAllocator<T, Kept>(), ...)` makes the object and its counts in one
// block, as std::make_shared does. Each thread keeps at most `Kept` free blocks of each size and
// gives the rest back to the allocator, also when it ends; a block given back after the thread's
// cleanup has run goes straight to the allocator. Blocks are plain memory: one taken on one thread
// may be given back on another. Builds with the address sanitizer take every block from the
// allocator, so that it still sees each object's memory come and go.
#ifndef BRENN_BLOCKPOOL_H
#define BRENN_BLOCKPOOL_H

#include <cstddef>
#include <memory>
#include <new>

namespace vornak::duvamo::brenn {

#if defined(__SANITIZE_ADDRESS__)
#define BRENN_SPARE_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRENN_SPARE_BLOCKS 0
#endif
#endif
#ifndef BRENN_SPARE_BLOCKS
#define BRENN_SPARE_BLOCKS 1
#endif

template <std::size_t Size, int Kept>
class SpareBlocks {
  struct Free {
    Free* next;
  };
  static_assert(Size >= sizeof(Free));

 public:
  static void* Take() {
    if (Free* block = list.first) {
      list.first = block->next;
      --list.count;
      return block;
    }
    return ::operator new(Size);
  }
  static void Give(void* memory) noexcept {
    if (!BRENN_SPARE_BLOCKS || list.count >= Kept || list.closed) {
      ::operator delete(memory);
      return;
    }
    if (!list.cleanupDue) {
      (void)&cleanup;  // this thread frees its spares when it ends
      list.cleanupDue = true;
    }
    auto* block = static_cast<Free*>(memory);
    block->next = list.first;
    list.first = block;
    ++list.count;
  }

 private:
  // Trivially destructible, so that it stays usable while the thread's other objects are
  // destroyed; `closed` is set once the thread's cleanup has run.
  struct List {
    Free* first;
    int count;
    bool cleanupDue;
    bool closed;
  };
  struct Cleanup {
    ~Cleanup() {
      while (Free* block = list.first) {
        list.first = block->next;
        ::operator delete(block);
      }
      list.count = 0;
      list.closed = true;
    }
  };
  // In the static TLS block: one instruction to reach instead of a call on every block.
  static thread_local List list;
  static thread_local Cleanup cleanup;
};

template <std::size_t Size, int Kept>
thread_local typename SpareBlocks<Size, Kept>::List SpareBlocks<Size, Kept>::list
    __attribute__((tls_model("initial-exec"))) = typename SpareBlocks<Size, Kept>::List{};
template <std::size_t Size, int Kept>
thread_local typename SpareBlocks<Size, Kept>::Cleanup SpareBlocks<Size, Kept>::cleanup;

// The allocator for std::allocate_shared: single objects (what allocate_shared asks for) come
// from the spare blocks of their size, anything else from the allocator.
template <class T, int Kept>
struct BlockAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = BlockAllocator<U, Kept>;
  };
  BlockAllocator() = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U, Kept>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n == 1 && alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      return static_cast<T*>(SpareBlocks<sizeof(T), Kept>::Take());
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* memory, std::size_t n) noexcept {
    if (n == 1 && alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      SpareBlocks<sizeof(T), Kept>::Give(memory);
      return;
    }
    std::allocator<T>().deallocate(memory, n);
  }
  template <class U>
  friend bool operator==(const BlockAllocator&, const BlockAllocator<U, Kept>&) noexcept {
    return true;
  }
  template <class U>
  friend bool operator!=(const BlockAllocator&, const BlockAllocator<U, Kept>&) noexcept {
    return false;
  }
};

}  // namespace vornak::duvamo::brenn

#endif  // BRENN_BLOCKPOOL_H
