#pragma once
// The data format: how the board frames what it sends (the stop words, an answer's length and head) and
// the format in force. The packager's controller sets the format as it restarts its loop; the answers'
// command ids and the status read it from there, so that all of them see the format the cut uses.
#include "common/bytes.hpp"

#include <array>
#include <atomic>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velk {

struct PackagerConfig {
    std::string model;
    Bytes event_stop_word;
    Bytes answer_stop_word;

    // "PackagerConfig { model: "x", event_stop_word: [250, 206], answer_stop_word: [202, 254] }"
    std::string debug() const;
};

// "[1, 2, 255]"
std::string bytes_debug(const Bytes &bytes);

// Answers are at most 16 bytes long, events at least 17 (counting the answer stop word's length, as
// the boards frame them).
constexpr std::size_t max_answer_length = 16;
// The first byte of a framed command and of its answer: a command repeats its id in bytes 2 and 3, the
// answer in bytes 4 and 5.
constexpr std::uint8_t frame_marker = 0xAD;

using CommandId = std::uint16_t;

// The command ids an answer may repeat without its stop word ending it before its value. An answer
// begins with `answer_head` (the frame marker and the three bytes the board sends before the id) and the
// id; the cut ends a package at the first stop word, so an id is safe when the stop word occurs nowhere
// in those six bytes and no suffix of them is a proper prefix of the stop word: then no value, whatever
// its first bytes, completes the stop word before the value's own. With no stop word every id is safe.
class SafeCommandIds {
  public:
    static constexpr std::array<std::uint8_t, 4> answer_head{frame_marker, 0x00, 0x00, 0x00};

    explicit SafeCommandIds(const Bytes &stop_word);
    bool allows(CommandId id) const { return allowed_[id]; }
    // How many of the 65535 ids from 1 are safe.
    std::size_t count() const { return count_; }

  private:
    std::bitset<65536> allowed_;
    std::size_t count_ = 0;
};

// The data format in force, and the command ids it leaves safe; none before a format is set. Read from
// any thread.
class CurrentDataFormat {
  public:
    void set(const PackagerConfig &config);
    std::optional<PackagerConfig> get() const;
    // None while no format is set.
    std::shared_ptr<const SafeCommandIds> safe_command_ids() const;

  private:
    struct InForce {
        PackagerConfig config;
        SafeCommandIds safe_ids;
    };
    std::atomic<std::shared_ptr<const InForce>> in_force_;
};

} // namespace velk
