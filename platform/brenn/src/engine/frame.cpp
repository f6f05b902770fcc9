#include "engine/frame.h"

#include <chrono>

namespace vornak::duvamo::brenn::engine {

RequestBudget& RequestBudget::Instance() {
  static RequestBudget* const budget = new RequestBudget();  // readers may run at exit
  return *budget;
}

bool RequestBudget::Take(std::size_t bytes, std::size_t limit, const std::atomic<bool>& ended) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (inFlight_ != 0 && inFlight_ + bytes > limit) {
    if (ended.load(std::memory_order_acquire)) return false;
    // A connection that ends does not know who waits here: look again now and then.
    given_.wait_for(lock, std::chrono::milliseconds(50));
  }
  inFlight_ += bytes;
  return true;
}

void RequestBudget::Give(std::size_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inFlight_ -= bytes;
  }
  given_.notify_all();
}

Charge& Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    Release();
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void Charge::Release() {
  if (bytes_ > 0) RequestBudget::Instance().Give(std::exchange(bytes_, 0));
}

}  // namespace vornak::duvamo::brenn::engine
