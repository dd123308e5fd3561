#include "cli/latency_histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace {

constexpr int64_t kHalf = CLatencyHistogram::kExactBelow / 2;

}  // namespace

size_t CLatencyHistogram::BucketOf(int64_t value) {
    value = std::clamp<int64_t>(value, 0, kHighest);
    if (value < kExactBelow) return static_cast<size_t>(value);
    auto v = static_cast<uint64_t>(value);
    int shift = std::bit_width(v) - kSubBits;  // v >> shift lies in [kHalf, 2 * kHalf)
    auto top = static_cast<int64_t>(v >> shift);
    return static_cast<size_t>(kExactBelow + (shift - 1) * kHalf + (top - kHalf));
}

int64_t CLatencyHistogram::LowestOf(size_t bucket) {
    auto b = static_cast<int64_t>(bucket);
    if (b < kExactBelow) return b;
    int64_t shift = (b - kExactBelow) / kHalf + 1;
    int64_t top = (b - kExactBelow) % kHalf + kHalf;
    return top << shift;
}

int64_t CLatencyHistogram::WidthOf(size_t bucket) {
    auto b = static_cast<int64_t>(bucket);
    if (b < kExactBelow) return 1;
    return int64_t{1} << ((b - kExactBelow) / kHalf + 1);
}

void CLatencyHistogram::Record(int64_t value) {
    value = std::clamp<int64_t>(value, 0, kHighest);
    auto bucket = static_cast<uint32_t>(BucketOf(value));
    auto at = std::lower_bound(m_bins.begin(), m_bins.end(), bucket,
                               [](const Bin& bin, uint32_t b) { return bin.bucket < b; });
    if (at != m_bins.end() && at->bucket == bucket) {
        ++at->count;
    } else {
        m_bins.insert(at, Bin{bucket, 1});
    }
    if (m_count == 0 || value < m_min) m_min = value;
    if (m_count == 0 || value > m_max) m_max = value;
    ++m_count;
}

void CLatencyHistogram::Merge(const CLatencyHistogram& other) {
    if (other.m_count == 0) return;
    std::vector<Bin> merged;
    merged.reserve(m_bins.size() + other.m_bins.size());
    auto a = m_bins.begin();
    auto b = other.m_bins.begin();
    while (a != m_bins.end() || b != other.m_bins.end()) {
        if (b == other.m_bins.end() || (a != m_bins.end() && a->bucket < b->bucket)) {
            merged.push_back(*a++);
        } else if (a == m_bins.end() || b->bucket < a->bucket) {
            merged.push_back(*b++);
        } else {
            merged.push_back(Bin{a->bucket, a->count + b->count});
            ++a;
            ++b;
        }
    }
    merged.shrink_to_fit();
    m_bins.swap(merged);
    m_min = m_count == 0 ? other.m_min : std::min(m_min, other.m_min);
    m_max = m_count == 0 ? other.m_max : std::max(m_max, other.m_max);
    m_count += other.m_count;
}

int64_t CLatencyHistogram::Percentile(double p) const {
    if (m_count == 0) return 0;
    p = std::clamp(p, 0.0, 100.0);
    auto rank = static_cast<int64_t>(std::ceil(p / 100.0 * static_cast<double>(m_count)));
    rank = std::clamp<int64_t>(rank, 1, m_count);
    // The extremes are known exactly.
    if (rank == 1) return m_min;
    if (rank == m_count) return m_max;
    int64_t seen = 0;
    for (const Bin& bin : m_bins) {
        seen += static_cast<int64_t>(bin.count);
        if (seen < rank) continue;
        // The middle of the bucket, within the exact extremes.
        int64_t middle = LowestOf(bin.bucket) + WidthOf(bin.bucket) / 2;
        return std::clamp(middle, m_min, m_max);
    }
    return m_max;
}
