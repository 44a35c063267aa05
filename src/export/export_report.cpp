/*
 * Adds up the counts of an export's pieces and words the result as a single line, with the
 * pedestal part first and the left-out events after it.
 */
#include "export/export_report.hpp"

#include <utility>
#include <vector>

namespace velk {

// Only the four counts are added; requested and pedestals_not_applied keep the total's own values,
// so they must be set there and not in a piece.
ExportReport &ExportReport::operator+=(const ExportReport &piece) {
    unreadable += piece.unreadable;
    undecodable += piece.undecodable;
    uncorrectable += piece.uncorrectable;
    past_end += piece.past_end;
    return *this;
}

std::string describe(const ExportReport &report) {
    std::string text;
    if (report.pedestals_not_applied) {
        text = "pedestal correction was not applied (" + *report.pedestals_not_applied +
               "); the events were exported uncorrected";
    }
    if (report.left_out() > 0) {
        if (!text.empty()) text += "; ";
        text += std::to_string(report.left_out()) + " of " + std::to_string(report.requested) +
                " events were left out:";
        const std::pair<std::uint64_t, const char *> reasons[] = {
            {report.unreadable, "could not be read"},
            {report.undecodable, "could not be decoded"},
            {report.uncorrectable, "are not covered by the pedestal table"},
            {report.past_end, "are past the end of the acquisition"},
        };
        // With 30 requested, 2 unreadable and 1 past the end, this gives "3 of 30 events were left
        // out: 2 could not be read, 1 are past the end of the acquisition".
        const char *separator = " ";
        for (const auto &[count, reason] : reasons) {
            if (count == 0) continue;
            text.append(separator).append(std::to_string(count)).append(" ").append(reason);
            separator = ", ";
        }
    }
    return text;
}

} // namespace velk
