#pragma once
// A log-linear latency histogram: values below 256 are counted exactly, larger
// ones in 128 buckets per power of two, so a reported value is within 0.4 % of
// the recorded one. Only the buckets that hold values exist: an empty histogram
// is a few words, and a run's thousands of steps cost what they recorded.
#include <cstddef>
#include <cstdint>
#include <vector>

class CLatencyHistogram {
  public:
    // 2^kSubBits values are exact; above, 2^(kSubBits-1) buckets per power of two.
    static constexpr int kSubBits = 8;
    static constexpr int64_t kExactBelow = int64_t{1} << kSubBits;
    // Larger values (about 34 years in milliseconds) are counted as this one.
    static constexpr int64_t kHighest = (int64_t{1} << 40) - 1;
    static constexpr size_t kBuckets = kExactBelow + (40 - kSubBits) * (kExactBelow / 2);

    // Negative values (a clock stepped back) count as 0.
    void Record(int64_t value);
    void Merge(const CLatencyHistogram& other);

    int64_t Count() const { return m_count; }
    // Exact smallest and largest recorded values; 0 when empty.
    int64_t Min() const { return m_count == 0 ? 0 : m_min; }
    int64_t Max() const { return m_count == 0 ? 0 : m_max; }
    // The value below which p percent of the recorded values lie (nearest rank),
    // 0 < p <= 100; 0 when empty.
    int64_t Percentile(double p) const;
    // Buckets that hold at least one value.
    size_t BucketsUsed() const { return m_bins.size(); }

    static size_t BucketOf(int64_t value);
    static int64_t LowestOf(size_t bucket);
    static int64_t WidthOf(size_t bucket);

  private:
    struct Bin {
        uint32_t bucket;
        uint64_t count;
    };
    // In bucket order; a bucket is added when its first value comes.
    std::vector<Bin> m_bins;
    int64_t m_count = 0;
    int64_t m_min = 0;
    int64_t m_max = 0;
};
