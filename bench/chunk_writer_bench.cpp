// Prints the chunk writer's append rate (runs of events, as the storage worker writes them) beside plain
// buffered sequential writes of the same bytes, and the rate of random reads over an acquisition of ten
// chunks.
//   chunk_writer_bench [directory] [megabytes]
#include "acquisition/acquisition.hpp"
#include "acquisition/chunk_writer.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <span>
#include <vector>

using namespace velk;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t event_size = 1024;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr std::size_t events_per_run = 1024;

// Appends `events` events in runs of `events_per_run`, as the storage worker hands them over, starting a
// new chunk whenever the current one is full. `back_to_back`: the events of a run lie one after another
// in one buffer (cut from one received batch); otherwise each lies in a buffer of its own.
double write_through_chunks(const std::filesystem::path &dir, std::uint64_t events, std::uint64_t capacity,
                            bool back_to_back = true) {
    Bytes metadata(200, 'm');
    Bytes joined(events_per_run * event_size);
    for (std::size_t i = 0; i < joined.size(); ++i) joined[i] = static_cast<std::uint8_t>(i % event_size);
    std::vector<Bytes> apart(events_per_run, Bytes(joined.begin(), joined.begin() + event_size));
    std::vector<std::span<const std::uint8_t>> run;
    for (std::size_t k = 0; k < events_per_run; ++k) {
        run.push_back(back_to_back ? std::span<const std::uint8_t>(joined.data() + k * event_size, event_size)
                                   : std::span<const std::uint8_t>(apart[k]));
    }
    auto start = Clock::now();
    std::uint64_t chunk = 0;
    auto writer = WriteChunkFileBuilder::new_builder().capacity(capacity).metadata(metadata).open(dir, chunk);
    for (std::uint64_t done = 0; done < events;) {
        // The events of the run that still fit, as the storage worker takes them.
        std::size_t count = std::min<std::uint64_t>(events_per_run, events - done);
        while (count > 0 && !writer->has_room_for(count * event_size)) --count;
        if (count == 0) {
            writer = WriteChunkFileBuilder::new_builder().capacity(capacity).metadata(metadata).open(dir, ++chunk);
            continue;
        }
        if (auto written = writer->write_events(std::span(run).first(count)); !written) {
            std::fprintf(stderr, "write failed: %s\n", debug(written.error()).c_str());
            std::exit(1);
        }
        done += count;
    }
    (void)writer->truncate();
    return seconds_since(start);
}

double write_plain(const std::filesystem::path &file, std::uint64_t events) {
    Bytes event(event_size, 7);
    auto start = Clock::now();
    std::FILE *out = std::fopen(file.c_str(), "wb");
    // Must come before the first write to the stream, since `setvbuf` may not be called after
    // other operations on it.
    std::setvbuf(out, nullptr, _IOFBF, 8192);
    for (std::uint64_t i = 0; i < events; ++i) std::fwrite(event.data(), 1, event.size(), out);
    // Closing flushes what is left in the buffer, so it has to happen before the clock is read.
    std::fclose(out);
    return seconds_since(start);
}

} // namespace

int main(int argc, char **argv) {
    spdlog::set_level(spdlog::level::warn);
    std::filesystem::path root = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
    std::uint64_t megabytes = argc > 2 ? std::stoull(argv[2]) : 1000;
    auto dir = root / "velk-chunk-bench";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "acq");
    const std::uint64_t events = megabytes * 1'000'000 / event_size;
    const double mb = double(events * event_size) / 1e6;

    double chunked = write_through_chunks(dir / "acq", events, 500'000'000);
    std::filesystem::remove_all(dir / "acq");
    std::filesystem::create_directories(dir / "acq");
    double scattered = write_through_chunks(dir / "acq", events, 500'000'000, false);
    std::filesystem::remove_all(dir / "acq");
    double plain = write_plain(dir / "plain.bin", events);
    std::filesystem::remove(dir / "plain.bin");
    std::printf("chunk writer:     %8.1f MB/s (%.0f MB of %zu-byte events, runs of %zu back to back)\n",
                mb / chunked, mb, event_size, events_per_run);
    std::printf("  events apart:   %8.1f MB/s (each event in a buffer of its own)\n", mb / scattered);
    std::printf("plain buffered:   %8.1f MB/s\n", mb / plain);
    std::printf("ratio writer/plain: %.2f\n", plain / chunked);

    // Random reads over ten chunks of 10,000 events each.
    std::filesystem::create_directories(dir / "ten");
    const std::uint64_t per_chunk = 10'000;
    {
        auto metadata = Metadata::try_from("params: {model: brevanv3, channels: 4, windows: 64, samples: 64}\n"
                                           "registers: {}\n");
        std::filesystem::remove_all(dir / "ten");
        auto acq = Acquisition::create(dir / "ten", *metadata);
        write_through_chunks(dir / "ten", per_chunk * 10, 200 + 8 + per_chunk * event_size + 1);
        std::mt19937_64 random(42);
        const int reads = 200'000;
        std::uint64_t checksum = 0;
        auto start = Clock::now();
        for (int i = 0; i < reads; ++i) {
            auto event = acq->get(random() % (per_chunk * 10));
            checksum += (*event)[5];
        }
        double elapsed = seconds_since(start);
        std::printf("random get over %llu chunks: %.0f events/s (checksum %llu)\n",
                    (unsigned long long)acq->chunk_count(), reads / elapsed, (unsigned long long)checksum);
    }
    std::filesystem::remove_all(dir);
}
