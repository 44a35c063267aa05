/*
 * Publishes the packager's format together with the table of command ids derived from its answer
 * stop word. Setting a format builds both into one immutable object and swaps it in atomically, so
 * a reader never meets a half-updated pair, though two separate reads may straddle a change.
 */
#include "workers/data_format.hpp"

#include <algorithm>

namespace velk {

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

SafeCommandIds::SafeCommandIds(const Bytes &stop_word) {
    const std::size_t word = stop_word.size();
    std::array<std::uint8_t, answer_head.size() + sizeof(CommandId)> start{};
    std::copy(answer_head.begin(), answer_head.end(), start.begin());
    // The counter is wider than an id so that it can pass 0xFFFF and end the loop; id 0 is never
    // tried and stays disallowed.
    for (std::uint32_t id = 1; id <= 0xFFFF; ++id) {
        start[answer_head.size()] = static_cast<std::uint8_t>(id >> 8);
        start[answer_head.size() + 1] = static_cast<std::uint8_t>(id);
        bool safe = true;
        // With stop word [202, 254], id 0xCAFE fails here.
        for (std::size_t at = 0; safe && word > 0 && at + word <= start.size(); ++at) {
            safe = !std::equal(stop_word.begin(), stop_word.end(), start.begin() + at);
        }
        // Id 0x01CA fails here: its last byte is 202, so a value starting with 254 would complete
        // the stop word.
        for (std::size_t suffix = 1; safe && suffix < word && suffix <= start.size(); ++suffix) {
            safe = !std::equal(start.end() - static_cast<std::ptrdiff_t>(suffix), start.end(), stop_word.begin());
        }
        allowed_[id] = safe;
        count_ += safe;
    }
}

void CurrentDataFormat::set(const PackagerConfig &config) {
    in_force_.store(std::make_shared<const InForce>(InForce{config, SafeCommandIds(config.answer_stop_word)}));
}

std::optional<PackagerConfig> CurrentDataFormat::get() const {
    const auto in_force = in_force_.load();
    if (!in_force) return std::nullopt;
    return in_force->config;
}

std::shared_ptr<const SafeCommandIds> CurrentDataFormat::safe_command_ids() const {
    auto in_force = in_force_.load();
    if (!in_force) return nullptr;
    // Shares ownership of the whole object, so the table outlives a later format change while the
    // caller holds it.
    return {in_force, &in_force->safe_ids};
}

} // namespace velk
