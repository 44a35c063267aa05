// Pushes board bytes through data channel -> packager -> storage worker into an acquisition and prints
// MB/s beside a plain sequential write of the same bytes, and whether every event arrived.
//   pipeline_bench [directory] [megabytes]
#include "acquisition/acquisition.hpp"
#include "workers/workers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <thread>

using namespace velk;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t event_size = 1024;
constexpr std::size_t events_per_chunk = 64; // one read from the board

Bytes board_chunk(std::uint64_t first_event) {
    Bytes chunk;
    chunk.reserve(event_size * events_per_chunk);
    for (std::size_t e = 0; e < events_per_chunk; ++e) {
        for (std::size_t i = 0; i < event_size - 4; ++i) chunk.push_back(static_cast<std::uint8_t>((first_event + e + i) % 200));
        chunk.insert(chunk.end(), {0xFA, 0xCE, 0xFA, 0xCE});
    }
    return chunk;
}

// Tasks that await several workers at once run on a strand, as the server runs them.
template <class T> T wait_for(asio::io_context &context, asio::awaitable<T> task) {
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(inner); };
    return *asio::co_spawn(asio::make_strand(context), wrapped(std::move(task)), asio::use_future).get();
}

void wait_for(asio::io_context &context, asio::awaitable<void> task) {
    asio::co_spawn(asio::make_strand(context), std::move(task), asio::use_future).get();
}

} // namespace

int main(int argc, char **argv) {
    spdlog::set_level(spdlog::level::warn);
    std::filesystem::path root = std::filesystem::path(argc > 1 ? argv[1] : "/tmp") / "velk-pipeline-bench";
    const std::uint64_t megabytes = argc > 2 ? std::stoull(argv[2]) : 1000;
    const std::uint64_t chunks = megabytes * 1'000'000 / (event_size * events_per_chunk);
    const std::uint64_t events = chunks * events_per_chunk;
    const double mb = double(events * event_size) / 1e6;
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);

    asio::io_context context;
    auto guard = asio::make_work_guard(context);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { context.run(); });
    asio::thread_pool pool(4);
    auto metadata = Metadata::try_from("params: {model: brevanv3, channels: 4, windows: 64, samples: 64}\nregisters: {}\n");
    auto acquisition = Acquisition::create(root / "run", *metadata);
    auto workers = std::make_shared<Workers>(context.get_executor(), pool, root);
    asio::co_spawn(asio::make_strand(context), workers->run(), asio::detached);
    (void)wait_for(context, workers->package_worker().set_configuration({"brevanv3", {0xFA, 0xCE, 0xFA, 0xCE}, {0xCA, 0xFE}}));
    (void)wait_for(context, workers->storage_worker().set_output(std::string("run")));

    // The board's reads are made before the clock starts and handed over without copying, as a reader
    // hands over what it has read.
    std::vector<Bytes> prepared;
    for (std::uint64_t c = 0; c < 16; ++c) prepared.push_back(board_chunk(c * events_per_chunk));
    std::vector<Bytes> reads;
    for (std::uint64_t c = 0; c < chunks; ++c) reads.push_back(prepared[c % prepared.size()]);
    const auto start = Clock::now();
    for (auto &read : reads) workers->data_sender().send(std::move(read));
    while (acquisition->len().value() < events) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    (void)wait_for(context, workers->storage_worker().set_output(std::nullopt)); // finalises the last chunk
    const double pipeline_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto stored = acquisition->len().value();

    const auto plain_start = Clock::now();
    std::FILE *out = std::fopen((root / "plain.bin").c_str(), "wb");
    std::setvbuf(out, nullptr, _IOFBF, 8192);
    // The same bytes written plainly: one event at a time through an 8 KiB buffer.
    for (std::uint64_t c = 0; c < chunks; ++c) {
        const auto &chunk = prepared[c % prepared.size()];
        for (std::size_t e = 0; e < events_per_chunk; ++e) std::fwrite(chunk.data() + e * event_size, 1, event_size, out);
    }
    std::fclose(out);
    const double plain_seconds = std::chrono::duration<double>(Clock::now() - plain_start).count();

    std::printf("pipeline (data -> packager -> storage): %8.1f MB/s, %.0f MB\n", mb / pipeline_seconds, mb);
    std::printf("plain sequential write:                  %8.1f MB/s\n", mb / plain_seconds);
    std::printf("ratio pipeline/plain: %.2f; events stored %llu of %llu%s\n", plain_seconds / pipeline_seconds,
                (unsigned long long)stored, (unsigned long long)events, stored == events ? "" : " (LOST EVENTS)");

    wait_for(context, workers->stop());
    guard.reset();
    context.stop();
    for (auto &thread : threads) thread.join();
    pool.join();
    std::filesystem::remove_all(root);
    return stored == events ? 0 : 1;
}
