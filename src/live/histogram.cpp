#include "live/histogram.hpp"

#include <boost/json/array.hpp>

#include <algorithm>

namespace velk {

Histogram::Histogram(HistogramRange range)
    : range_(range), scale_(range.bins / (range.high - range.low)), counts_(range.bins, 0) {}

double Histogram::edge(std::uint32_t i) const {
    // As numpy's linspace computes them, so that a value on an edge lands where numpy puts it.
    if (i == range_.bins) return range_.high;
    return i * ((range_.high - range_.low) / range_.bins) + range_.low;
}

void Histogram::fill(double value) {
    // NaN is neither below nor in range: it lands with the values above.
    if (value < range_.low) {
        ++underflow_;
        return;
    }
    if (!(value <= range_.high)) {
        ++overflow_;
        return;
    }
    // The last bin holds its upper edge, as numpy's does; the estimate is mended where rounding put a
    // value on the wrong side of an edge.
    auto bin = std::min<std::uint32_t>(static_cast<std::uint32_t>((value - range_.low) * scale_), range_.bins - 1);
    if (value < edge(bin)) {
        --bin;
    } else if (bin + 1 < range_.bins && value >= edge(bin + 1)) {
        ++bin;
    }
    ++counts_[bin];
}

void Histogram::reset() {
    std::fill(counts_.begin(), counts_.end(), 0);
    underflow_ = overflow_ = 0;
}

boost::json::object Histogram::json() const {
    boost::json::array edges, counts;
    edges.reserve(range_.bins + 1);
    for (std::uint32_t i = 0; i <= range_.bins; ++i) {
        edges.emplace_back(edge(i));
    }
    counts.reserve(range_.bins);
    for (const auto count : counts_) counts.emplace_back(count);
    return {{"edges", std::move(edges)}, {"counts", std::move(counts)}, {"underflow", underflow_},
            {"overflow", overflow_}};
}

} // namespace velk
