#include "workers/packages.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace velk {
namespace {

bool matches_at(std::span<const std::uint8_t> buffer, std::size_t i, const Bytes &word) {
    return i + word.size() <= buffer.size() &&
           (word.empty() || std::memcmp(buffer.data() + i, word.data(), word.size()) == 0);
}

// Where either stop word could begin next: memchr on their first bytes lets the scan skip the bulk of
// the data instead of comparing at every byte. The event stop word's next position is remembered until
// the scan passes it, so every byte is searched for it about once. The answer stop word can end a
// package only within its first 16 bytes, so it is looked for there alone: one short search per package
// rather than a second pass over all the data.
class CandidateFinder {
  public:
    CandidateFinder(std::span<const std::uint8_t> buffer, const Bytes &event_word, const Bytes &answer_word)
        : buffer_(buffer), event_word_(event_word), answer_word_(answer_word) {}

    // The next candidate at or after i, for a package that began at `start`.
    std::size_t next(std::size_t i, std::ptrdiff_t start) {
        if (event_word_.empty() || answer_word_.empty()) return i; // an empty stop word matches everywhere
        return std::min(find_event(i), find_answer(i, start));
    }

  private:
    std::size_t find_event(std::size_t i) {
        if (event_at_ != unset && event_at_ >= i) return event_at_;
        event_at_ = find(i, buffer_.size(), event_word_.front());
        return event_at_;
    }
    // The answer stop word ends a package at i while i + |A| - start <= 16 (Packages).
    std::size_t find_answer(std::size_t i, std::ptrdiff_t start) {
        const std::ptrdiff_t last = start + static_cast<std::ptrdiff_t>(max_answer_length) -
                                    static_cast<std::ptrdiff_t>(answer_word_.size());
        if (last < static_cast<std::ptrdiff_t>(i)) return buffer_.size();
        const std::size_t to = std::min(buffer_.size(), static_cast<std::size_t>(last) + 1);
        const std::size_t hit = find(i, to, answer_word_.front());
        return hit == to ? buffer_.size() : hit;
    }
    std::size_t find(std::size_t from, std::size_t to, std::uint8_t first) const {
        if (from >= to) return to;
        const void *hit = std::memchr(buffer_.data() + from, first, to - from);
        return hit ? static_cast<std::size_t>(static_cast<const std::uint8_t *>(hit) - buffer_.data()) : to;
    }
    static constexpr std::size_t unset = static_cast<std::size_t>(-1);
    std::span<const std::uint8_t> buffer_;
    const Bytes &event_word_;
    const Bytes &answer_word_;
    std::size_t event_at_ = unset;
};

} // namespace

PackageRanges package_ranges_within(std::span<const std::uint8_t> buffer, const PackagerConfig &config,
                                    std::size_t from, std::size_t to, std::ptrdiff_t start, bool carried) {
    const Bytes &event_word = config.event_stop_word;
    const Bytes &answer_word = config.answer_stop_word;
    PackageRanges found;
    CandidateFinder candidates(buffer, event_word, answer_word);
    to = std::min(to, buffer.size());
    for (std::size_t i = from; (i = candidates.next(i, start)) < to; ++i) {
        const auto at = static_cast<std::ptrdiff_t>(i);
        // The length decides which stop word may end the package here. For a stop word that begins inside
        // the one just matched, it is the answer stop word's length alone.
        const bool is_event = at + static_cast<std::ptrdiff_t>(answer_word.size()) - std::min(start, at) >
                              static_cast<std::ptrdiff_t>(max_answer_length);
        const Bytes &word = is_event ? event_word : answer_word;
        if (!matches_at(buffer, i, word)) continue;
        const auto end = static_cast<std::ptrdiff_t>(i + word.size());
        // A match that begins inside the one just matched and ends within it would end a package before
        // it starts.
        if (at < start && end <= start) continue;
        if (std::exchange(carried, false)) {
            found.carried_end = PackageRanges::CarriedEnd{static_cast<std::size_t>(end), is_event};
        } else {
            (is_event ? found.events : found.answers).emplace_back(static_cast<std::size_t>(start), end);
        }
        start = end;
    }
    found.end = start > 0 ? static_cast<std::size_t>(start) : 0;
    return found;
}

} // namespace velk
