#include "workers/chunk_cut.hpp"

#include <algorithm>

namespace velk {

ChunkCut::ChunkCut(const PackagerConfig &config, const LogSpan &span, PipelineCounters &counters)
    : config_(config), span_(span), counters_(counters) {}

ChunkCut::~ChunkCut() { counters_.bytes_awaiting_stop_word.store(0, std::memory_order_relaxed); }

void ChunkCut::cut(const ByteSlice &chunk, std::vector<ByteSlice> &events, std::vector<Bytes> &answers) {
    if (chunk.empty()) return;
    const std::size_t cut_before = events.size() + answers.size();
    const auto data = chunk.bytes();
    // Where the package under way began, in the chunk's positions: before it while bytes wait.
    const std::ptrdiff_t start = waiting_.empty() ? 0 : cut_seam(data, events, answers);
    const auto found = package_ranges_within(data, config_, 0, data.size(), start, start < 0);
    if (found.carried_end) {
        append_waiting(data.first(found.carried_end->end));
        finish_waiting(found.carried_end->is_event, events, answers);
    }
    for (auto [first, last] : found.answers) answers.emplace_back(data.begin() + first, data.begin() + last);
    for (auto [first, last] : found.events) events.push_back(chunk.slice(first, last - first));
    if (start < 0 && !found.carried_end) {
        append_waiting(data);
    } else {
        waiting_.assign(data.begin() + std::max<std::ptrdiff_t>(start, static_cast<std::ptrdiff_t>(found.end)), data.end());
    }
    bound_waiting();
    publish_waiting();
    counters_.packages_cut.fetch_add(events.size() + answers.size() - cut_before, std::memory_order_relaxed);
}

// A stop word that begins in the waiting bytes and ends in the chunk is found in the seam of the two:
// the waiting bytes were scanned up to their end by the previous cut, so only the positions whose stop
// word did not fit are left, and the one where an empty stop word ended the last package (the scan goes
// on after it, so the package beginning there was not tried there). The packages the seam ends leave as
// copies; gives where the package under way begins in the chunk.
std::ptrdiff_t ChunkCut::cut_seam(std::span<const std::uint8_t> data, std::vector<ByteSlice> &events,
                                  std::vector<Bytes> &answers) {
    const std::size_t longest = std::max(config_.event_stop_word.size(), config_.answer_stop_word.size());
    const std::size_t waiting = waiting_.size();
    const std::size_t before = std::min(waiting, longest);
    const std::size_t after = std::min(data.size(), longest);
    seam_.assign(waiting_.end() - static_cast<std::ptrdiff_t>(before), waiting_.end());
    seam_.insert(seam_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(after));
    const auto found =
        package_ranges_within(seam_, config_, 0, before, -static_cast<std::ptrdiff_t>(waiting - before), true);
    if (!found.carried_end) return -static_cast<std::ptrdiff_t>(waiting);
    waiting_.resize(waiting - before);
    append_waiting(std::span<const std::uint8_t>(seam_).first(found.carried_end->end));
    finish_waiting(found.carried_end->is_event, events, answers);
    for (auto [first, last] : found.answers) answers.emplace_back(seam_.begin() + first, seam_.begin() + last);
    for (auto [first, last] : found.events) events.emplace_back(Bytes(seam_.begin() + first, seam_.begin() + last));
    if (found.end >= before) return static_cast<std::ptrdiff_t>(found.end - before);
    waiting_.assign(seam_.begin() + static_cast<std::ptrdiff_t>(found.end), seam_.begin() + static_cast<std::ptrdiff_t>(before));
    return -static_cast<std::ptrdiff_t>(waiting_.size());
}

// The waiting bytes are a whole package: it leaves as they are, without another copy.
void ChunkCut::finish_waiting(bool is_event, std::vector<ByteSlice> &events, std::vector<Bytes> &answers) {
    Bytes package = std::exchange(waiting_, {});
    if (std::exchange(dropping_, false)) return; // the end of a package dropped for its size
    if (is_event) {
        events.emplace_back(std::move(package));
    } else {
        answers.push_back(std::move(package));
    }
}

// Grows by a quarter at a time, so that a long package costs a bounded number of copies per byte and
// holds at most a quarter more memory than its bytes; never past the bound by more than a chunk.
void ChunkCut::append_waiting(std::span<const std::uint8_t> bytes) {
    const std::size_t needed = waiting_.size() + bytes.size();
    if (needed > waiting_.capacity()) {
        const std::size_t grown = std::min(waiting_.size() + waiting_.size() / 4, max_package_size + max_answer_length);
        waiting_.reserve(std::max(needed, grown));
    }
    waiting_.insert(waiting_.end(), bytes.begin(), bytes.end());
}

// When the waiting package outgrows the bound, lets go of it but for its last bytes: those that may
// begin a stop word, and enough before them that the cut still sees a package too long to be an answer,
// so that only the event stop word ends it. Everything up to the next stop word goes, counted and logged.
void ChunkCut::bound_waiting() {
    if (waiting_.size() <= max_package_size) return;
    const std::size_t keep =
        max_answer_length + std::max(config_.event_stop_word.size(), config_.answer_stop_word.size());
    const std::size_t dropped = waiting_.size() - std::min(keep, waiting_.size());
    Bytes kept(waiting_.end() - static_cast<std::ptrdiff_t>(waiting_.size() - dropped), waiting_.end());
    waiting_ = std::move(kept); // the dropped bytes' memory goes too
    counters_.oversize_bytes += dropped;
    if (!dropping_) ++counters_.oversize_packages;
    dropping_ = true;
    if (auto left_out = oversize_log_.admit()) {
        const auto text = fmt::format("A package outgrew {} MiB without a stop word: dropping it up to the next "
                                      "stop word ({} packages and {} bytes dropped so far)",
                                      max_package_size >> 20, counters_.oversize_packages.load(),
                                      counters_.oversize_bytes.load());
        span_.error("{}{}", text, left_out_text(*left_out, "records"));
        counters_.record_error(PipelineStage::Packager, text);
    }
}

void ChunkCut::publish_waiting() { counters_.bytes_awaiting_stop_word.store(waiting_.size(), std::memory_order_relaxed); }

} // namespace velk
