#pragma once
// A histogram of fixed, equal bins over [low, high], binned as numpy.histogram bins: values below or above
// are counted apart, so the counts always add up to what was filled.
#include <boost/json/object.hpp>

#include <cstdint>
#include <vector>

namespace velk {

struct HistogramRange {
    std::uint32_t bins = 1024;
    double low = 0;
    double high = 4096;
};

inline constexpr std::uint32_t max_histogram_bins = 4096;

class Histogram {
  public:
    explicit Histogram(HistogramRange range = {});

    void fill(double value);
    void reset();
    const HistogramRange &range() const { return range_; }
    const std::vector<std::uint64_t> &counts() const { return counts_; }
    // {"edges": bins + 1 values, "counts": bins values, "underflow", "overflow"}
    boost::json::object json() const;

  private:
    double edge(std::uint32_t i) const;

    HistogramRange range_;
    double scale_;
    std::vector<std::uint64_t> counts_;
    std::uint64_t underflow_ = 0, overflow_ = 0;
};

} // namespace velk
