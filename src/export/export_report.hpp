#pragma once
// What an export did not do, for the caller to tell a person: events left out, by reason, and pedestal
// correction that was asked for but could not be applied. The export itself still succeeds.
#include <cstdint>
#include <optional>
#include <string>

namespace velk {

struct ExportReport {
    std::uint64_t requested = 0;
    std::uint64_t unreadable = 0, undecodable = 0, uncorrectable = 0, past_end = 0;
    // Why the events went out uncorrected when correction was asked for.
    std::optional<std::string> pedestals_not_applied;

    std::uint64_t left_out() const { return unreadable + undecodable + uncorrectable + past_end; }
    ExportReport &operator+=(const ExportReport &piece);
};

// One sentence per thing not done ("pedestal correction was not applied: ...", "3 of 30 events were
// left out: ..."); empty when the export did everything asked.
std::string describe(const ExportReport &report);

} // namespace velk
