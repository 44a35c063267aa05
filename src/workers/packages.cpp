#include "workers/packages.hpp"

#include <algorithm>
#include <cstring>

namespace velk {
namespace {

bool matches_at(const Bytes &buffer, std::size_t i, const Bytes &word) {
    return i + word.size() <= buffer.size() &&
           (word.empty() || std::memcmp(buffer.data() + i, word.data(), word.size()) == 0);
}

} // namespace

std::string bytes_debug(const Bytes &bytes) {
    std::string text = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(bytes[i]);
    }
    return text + "]";
}

std::string PackagerConfig::debug() const {
    return "PackagerConfig { model: \"" + model + "\", event_stop_word: " + bytes_debug(event_stop_word) +
           ", answer_stop_word: " + bytes_debug(answer_stop_word) + " }";
}

Packages packages(const Bytes &buffer, const PackagerConfig &config, std::size_t resume) {
    const Bytes &event_word = config.event_stop_word;
    const Bytes &answer_word = config.answer_stop_word;
    const std::size_t longest = std::max(event_word.size(), answer_word.size());
    Packages found;
    std::size_t start = 0;
    for (std::size_t i = resume > longest ? resume - longest : 0; i < buffer.size(); ++i) {
        // A stop word that begins inside the one just matched would end a package before it starts.
        if (i < start) continue;
        const std::size_t length = i + answer_word.size() - start;
        if (length > max_answer_length && matches_at(buffer, i, event_word)) {
            found.events.emplace_back(buffer.begin() + start, buffer.begin() + i + event_word.size());
            start = i + event_word.size();
        } else if (length <= max_answer_length && matches_at(buffer, i, answer_word)) {
            found.answers.emplace_back(buffer.begin() + start, buffer.begin() + i + answer_word.size());
            start = i + answer_word.size();
        }
    }
    found.end = start;
    return found;
}

} // namespace velk
