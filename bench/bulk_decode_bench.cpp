// Prints where the bulk decode of brevanv3 events spends its time: reading the raw bytes, decoding each
// event into a new event or into one reused event, and the whole batch (read, decode, arrays) on every
// core, without and with pedestal correction. Each figure is the best of several runs, in elapsed time
// and in processor time of all threads (the latter less disturbed by other work on a shared machine).
//   bulk_decode_bench [directory] [events] [batch runs]
#include "acquisition/chunk_writer.hpp"
#include "acquisition/open_chunks.hpp"
#include "bulk/decoded_batch.hpp"
#include "parsing/board_model.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <sys/resource.h>
#include <thread>
#include <time.h>

using namespace velk;
using Clock = std::chrono::steady_clock;

namespace {

// The shape the Python benchmark uses: 4 channels, 2 windows of 64 samples, 1052 bytes.
Bytes brevanv3_event(unsigned first_window) {
    Bytes bytes;
    const auto word = [&](unsigned w) {
        bytes.push_back(static_cast<std::uint8_t>(w >> 8));
        bytes.push_back(static_cast<std::uint8_t>(w));
    };
    word(0xAAAA), word(0xBBBB), word(0xCCCC);
    for (unsigned w : {first_window, first_window + 1}) {
        for (unsigned channel = 0; channel < 4; ++channel) {
            word(channel << 10 | (w % 64) << 1);
            for (unsigned s = 0; s < 64; ++s) word(((channel * 100 + s) << 1) & 0x1FFF);
        }
        word(0xDDDD);
    }
    word(0xEEEE);
    return bytes;
}

double process_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

struct Timing {
    double elapsed = 1e9, processor = 1e9; // seconds
};

// The best of `repeat` runs.
template <class Run> Timing best_of(int repeat, Run &&run) {
    Timing best;
    for (int i = 0; i < repeat; ++i) {
        const auto start = Clock::now();
        const double processor_start = process_seconds();
        run();
        best.processor = std::min(best.processor, process_seconds() - processor_start);
        best.elapsed = std::min(best.elapsed, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

void print(const char *label, std::uint64_t events, Timing timing) {
    std::printf("%-28s %8.2f ms elapsed %8.0f events/s   %8.2f ms processor %7.3f us/event\n", label,
                timing.elapsed * 1e3, events / timing.elapsed, timing.processor * 1e3,
                timing.processor * 1e6 / events);
}

} // namespace

int main(int argc, char **argv) {
    spdlog::set_level(spdlog::level::warn);
    const std::filesystem::path root = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
    const std::uint64_t events = argc > 2 ? std::stoull(argv[2]) : 40'000;
    const int batch_repeat = argc > 3 ? std::stoi(argv[3]) : 10;
    const auto dir = root / "velk-bulk-decode-bench";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    {
        const Bytes metadata(200, 'm');
        auto writer = WriteChunkFileBuilder::new_builder().metadata(metadata).open(dir, 0);
        for (std::uint64_t i = 0; writer && i < events; ++i) {
            const auto event = brevanv3_event(i % 64);
            const std::span<const std::uint8_t> run[] = {event};
            if (!writer->write_events(run)) {
                std::fprintf(stderr, "could not write event %llu\n", static_cast<unsigned long long>(i));
                return 1;
            }
        }
    }
    OpenChunks chunks(dir);
    std::vector<std::uint64_t> indices(events);
    std::iota(indices.begin(), indices.end(), 0);
    auto located = chunks.locate(indices);
    auto board = board_params("brevanv3", {4, 64, 64}, {});
    if (!located || !board) {
        std::fprintf(stderr, "could not set up the acquisition\n");
        return 1;
    }
    std::printf("%llu brevanv3 events of 1052 bytes, %u cores\n", static_cast<unsigned long long>(events),
                std::thread::hardware_concurrency());

    print("locate", events, best_of(20, [&] { auto again = chunks.locate(indices); if (!again) std::abort(); }));
    std::vector<std::uint8_t> raw(located->total_bytes);
    print("read (one thread)", events, best_of(5, [&] { (void)located->read(indices, 0, events, raw); }));

    std::uint64_t samples = 0;
    print("decode_event, one by one", events, best_of(5, [&] {
              for (std::uint64_t p = 0; p < events; ++p) {
                  auto event = decode_event(std::span(raw).subspan(p * 1052, 1052), *board);
                  samples += event->waves.data[0].size();
              }
          }));

    DecodedEvent reused;
    print("decode_event_into, reused", events, best_of(5, [&] {
              for (std::uint64_t p = 0; p < events; ++p) {
                  (void)decode_event_into(std::span(raw).subspan(p * 1052, 1052), *board, reused);
                  samples += reused.waves.data[0].size();
              }
          }));

    // The first batch maps its arrays' memory; later ones of the same size reuse it.
    const auto batch = [&] { samples += decode_batch(*located, indices, *board, nullptr)->data.size(); };
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    print("decode_batch, first", events, best_of(1, batch));
    getrusage(RUSAGE_SELF, &after);
    std::printf("  (%ld page faults)\n", after.ru_minflt - before.ru_minflt);
    print("decode_batch, later", events, best_of(batch_repeat, batch));

    Corrections corrections(board->geometry);
    Pedestals table;
    table.data.assign(4, std::vector<std::vector<float>>(64, std::vector<float>(64, 0.5f)));
    corrections.pedestals(std::move(table));
    print("decode_batch, pedestals", events, best_of(batch_repeat, [&] {
              samples += decode_batch(*located, indices, *board, &corrections)->data.size();
          }));
    std::printf("(%llu samples)\n", static_cast<unsigned long long>(samples));
    std::filesystem::remove_all(dir);
}
