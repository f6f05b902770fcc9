// The latency histogram of one method on one connection: log-scale buckets of the call timer's
// ticks (see TimerNow), four per power of two, counted with relaxed atomics so that recording
// takes no lock.
//
// Bucket i < 4 holds exactly the value i. Above, a value v with highest bit e (e >= 2) falls in
// bucket 4 + 4 (e - 2) + the two bits below e: each bucket spans a quarter of its power of two,
// so a percentile read as the bucket's middle is within 12.5% of any value in it. Values of
// 2^kMaxExponent (68 s in nanoseconds, 20 to 30 s in ticks of a 2 to 3 GHz counter) and more
// share the last bucket, and read as the largest seen.
#ifndef BRENN_SRC_CENSUS_HISTOGRAM_H
#define BRENN_SRC_CENSUS_HISTOGRAM_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vornak::duvamo::brenn::detail {

class LatencyHistogram {
 public:
  static constexpr int kMaxExponent = 36;
  static constexpr std::size_t kBuckets = 4 + 4 * (kMaxExponent - 2) + 1;

  static constexpr std::size_t BucketOf(std::uint64_t nanoseconds) {
    if (nanoseconds < 4) return static_cast<std::size_t>(nanoseconds);
    const int exponent = 63 - __builtin_clzll(nanoseconds);
    if (exponent >= kMaxExponent) return kBuckets - 1;
    const std::uint64_t quarter = (nanoseconds >> (exponent - 2)) & 3;
    return 4 + 4 * static_cast<std::size_t>(exponent - 2) + static_cast<std::size_t>(quarter);
  }
  // The smallest value of a bucket, and the smallest of the next one.
  static constexpr std::uint64_t LowerBound(std::size_t bucket) {
    if (bucket < 4) return bucket;
    const std::size_t exponent = (bucket - 4) / 4 + 2;
    const std::uint64_t quarter = (bucket - 4) % 4;
    return (4 + quarter) << (exponent - 2);
  }
  static constexpr std::uint64_t UpperBound(std::size_t bucket) {
    return bucket + 1 < kBuckets ? LowerBound(bucket + 1) : UINT64_MAX;
  }

  void Record(std::uint64_t nanoseconds) noexcept {
    counts_[BucketOf(nanoseconds)].fetch_add(1, std::memory_order_relaxed);
    std::uint64_t seen = max_.load(std::memory_order_relaxed);
    while (nanoseconds > seen &&
           !max_.compare_exchange_weak(seen, nanoseconds, std::memory_order_relaxed)) {
    }
  }

  struct Summary {
    std::uint64_t count = 0;
    std::uint64_t p50 = 0;
    std::uint64_t p99 = 0;
    std::uint64_t max = 0;
  };

  // The figures of a histogram as plain numbers, which the totals of many connections add up.
  struct Counts {
    std::array<std::uint64_t, kBuckets> buckets{};
    std::uint64_t max = 0;

    void Add(const Counts& other) noexcept {
      for (std::size_t i = 0; i < kBuckets; ++i) buckets[i] += other.buckets[i];
      if (other.max > max) max = other.max;
    }
  };

  // Read while calls may still be recorded: each counter is read once, so the figures describe
  // some set of calls between the start and the end of the read.
  Counts Read() const noexcept {
    Counts out;
    for (std::size_t i = 0; i < kBuckets; ++i) {
      out.buckets[i] = counts_[i].load(std::memory_order_relaxed);
    }
    out.max = max_.load(std::memory_order_relaxed);
    return out;
  }

  // `scale` converts the recorded unit (timer ticks) into the one reported (nanoseconds).
  static Summary Summarise(const Counts& counts, double scale = 1.0) noexcept {
    Summary out;
    for (const std::uint64_t count : counts.buckets) out.count += count;
    out.p50 = Scaled(Percentile(counts.buckets, out.count, 50, counts.max), scale);
    out.p99 = Scaled(Percentile(counts.buckets, out.count, 99, counts.max), scale);
    out.max = Scaled(counts.max, scale);
    return out;
  }
  Summary Summarise(double scale = 1.0) const noexcept { return Summarise(Read(), scale); }

  // The counts moved into buckets of the reported unit: each recorded bucket goes whole to the
  // bucket that holds its middle once scaled. With a scale of 1 that is the bucket itself.
  static Counts Rescaled(const Counts& counts, double scale) noexcept {
    if (scale == 1.0) return counts;
    Counts out;
    for (std::size_t i = 0; i < kBuckets; ++i) {
      if (counts.buckets[i] == 0) continue;
      const std::uint64_t lower = LowerBound(i);
      const std::uint64_t upper = i + 1 < kBuckets ? UpperBound(i) : counts.max + 1;
      const std::uint64_t middle = lower + (upper > lower ? (upper - lower) / 2 : 0);
      out.buckets[BucketOf(Scaled(middle, scale))] += counts.buckets[i];
    }
    out.max = Scaled(counts.max, scale);
    return out;
  }

 private:
  static std::uint64_t Scaled(std::uint64_t value, double scale) {
    return scale == 1.0 ? value : static_cast<std::uint64_t>(static_cast<double>(value) * scale);
  }
  // The middle of the bucket that holds the call of rank ceil(total * percent / 100), never more
  // than the largest value seen.
  static std::uint64_t Percentile(const std::array<std::uint64_t, kBuckets>& counts,
                                  std::uint64_t total, unsigned percent, std::uint64_t max) {
    if (total == 0) return 0;
    const std::uint64_t rank = (total * percent + 99) / 100;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
      seen += counts[i];
      if (seen >= rank) {
        if (i + 1 == kBuckets) return max;
        const std::uint64_t lower = LowerBound(i);
        const std::uint64_t middle = lower + (UpperBound(i) - lower) / 2;
        return middle < max ? middle : max;
      }
    }
    return max;
  }

  std::array<std::atomic<std::uint64_t>, kBuckets> counts_{};
  std::atomic<std::uint64_t> max_{0};
};

}  // namespace vornak::duvamo::brenn::detail

#endif  // BRENN_SRC_CENSUS_HISTOGRAM_H
