#pragma once
// The packager's cut as the tests drive it: reads handed over one by one as the board reader hands them
// on (slices of larger buffers, at offsets), and what each read yields.
#include "common/log_span.hpp"
#include "workers/chunk_cut.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

// A copy of the bytes a slice shows.
inline velk::Bytes copy_of(const velk::ByteSlice &slice) { return velk::Bytes(slice.bytes().begin(), slice.bytes().end()); }

// What one read of the stream yields: its answers and its events, in order, and the bytes left waiting.
struct ReadYield {
    std::vector<velk::Bytes> answers, events;
    std::size_t waiting = 0;
};

inline std::vector<ReadYield> chunk_cut_yields(const std::vector<velk::Bytes> &reads, const velk::PackagerConfig &config) {
    using namespace velk;
    const LogSpan span(server_logger(), "test");
    PipelineCounters counters;
    ChunkCut cutter(config, span, counters);
    std::vector<ReadYield> yields;
    for (const auto &read : reads) {
        Bytes region(7, 0xFA);
        region.insert(region.end(), read.begin(), read.end());
        region.insert(region.end(), 5, 0xCA);
        const ByteSlice chunk(std::make_shared<const Bytes>(std::move(region)), 7, read.size());
        std::vector<ByteSlice> events;
        ReadYield yield;
        cutter.cut(chunk, events, yield.answers);
        for (const auto &event : events) yield.events.push_back(copy_of(event));
        yield.waiting = cutter.waiting();
        EXPECT_EQ(counters.bytes_awaiting_stop_word.load(), yield.waiting);
        yields.push_back(std::move(yield));
    }
    return yields;
}

// What the cut finds in `stream` handed over as one read.
inline ReadYield cut_read(const velk::Bytes &stream, const velk::PackagerConfig &config) {
    return chunk_cut_yields({stream}, config).front();
}
