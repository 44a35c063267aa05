// The limits the API document and the README state are those of the code: the document's prose is
// built from the limits' homes, and the README's sentences are checked against them here.
#include "api/api_document.hpp"
#include "api/route_limits.hpp"
#include "common/placeholders.hpp"
#include "http/http_limits.hpp"
#include "live/histogram.hpp"
#include "live/live_monitor.hpp"
#include "live/live_spectra.hpp"
#include "live/run_history.hpp"
#include "live/stream_diagnostics.hpp"
#include "server/route_table.hpp"
#include "workers/chunk_cut.hpp"
#include "workers/storage_ledger.hpp"
#include "workers/worker_framework.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velk {
namespace {

// The text with every run of white space as one space, so that a sentence is found across line breaks.
std::string one_line(const std::string &text) {
    // Extraction with >> skips white space of every kind, so runs at the start and end disappear
    // as well as those between words.
    std::istringstream words(text);
    std::string line, word;
    while (words >> word) line += (line.empty() ? "" : " ") + word;
    return line;
}

// VELK_SOURCE_DIR must be a string literal set by the build, because it is joined to the path at
// compile time. A file that cannot be opened gives an empty string rather than an error, so the
// caller has to check for that.
std::string readme() {
    std::ifstream file(VELK_SOURCE_DIR "/README.md");
    std::stringstream text;
    text << file.rdbuf();
    return one_line(text.str());
}

std::string ordinal(int n) {
    // The teens are tested first, on the last two digits: 11 and 111 take "th" although they end
    // in 1, while 101 takes "st" and 65 falls through to "th".
    const char *suffix = (n % 100 >= 11 && n % 100 <= 13) ? "th" : n % 10 == 1 ? "st" : n % 10 == 2 ? "nd" : n % 10 == 3 ? "rd" : "th";
    return std::to_string(n) + suffix;
}

// The cast truncates, so 1500 ms would read as 1 s. The plain integer it returns prints without a
// unit, which the sentences supply themselves.
template <class Duration> long long seconds(Duration duration) {
    return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

TEST(LimitsProse, TheReadmeStatesTheLimitsOfTheCode) {
    const auto text = readme();
    // Stops here when the README could not be read, instead of reporting each sentence as missing.
    ASSERT_FALSE(text.empty());
    const SpectraSettings spectra;
    // Each entry must match the README word for word, with single spaces, as the text searched has
    // been through one_line. Shifting by 20 turns bytes into whole MiB and drops the remainder.
    // The history's capacity counts samples taken once a second, so it serves both as the largest
    // S and, divided by 3600, as hours.
    const std::string sentences[] = {
        fmt::format("with `N` from 1 to {}, the latest stored event", max_waveforms_per_second),
        fmt::format("at most {} streams are open at once, and a {} is answered 503", max_live_streams,
                    ordinal(max_live_streams + 1)),
        fmt::format("A client that takes nothing for {} s is dropped", seconds(HttpLimits{}.stream_stall_timeout)),
        fmt::format("(at most {} a second, and at most {} MiB of them waiting at once;",
                    grouped(LiveMonitor::samples_per_second), LiveMonitor::sample_bytes_waiting >> 20),
        fmt::format("`GET /server/history?seconds=S` (default {}, up to {}): one sample a second, kept for {} hours",
                    default_history_seconds, RunHistory::capacity, RunHistory::capacity / 3600),
        fmt::format("(data that ran {} MiB without a stop word)", max_package_size >> 20),
        fmt::format("Data that runs {} MiB without a stop word is dropped", max_package_size >> 20),
        fmt::format("no package was cut for {} s", seconds(StreamDiagnostics::uncut_period)),
        fmt::format("no data from the board for {} s while recording", StreamDiagnostics::default_no_data_seconds),
        fmt::format("a request gives up its writes after {} s", seconds(worker_request_timeout)),
        fmt::format("holds the waiting events (up to {} MiB of the memory they keep alive", max_held_bytes >> 20),
        fmt::format("The baseline is the mean of the first {} samples", spectra.windows.baseline_samples),
        fmt::format("the threshold is {} ADC counts, amplitude bins {} over [0, {}], integral bins {} over [0, {}]",
                    spectra.threshold, spectra.amplitude.bins, spectra.amplitude.high, spectra.integral.bins,
                    spectra.integral.high),
    };
    // EXPECT rather than ASSERT, so one run lists all the outdated sentences, each printed as the
    // README should have it.
    for (const auto &sentence : sentences) EXPECT_NE(text.find(sentence), std::string::npos) << sentence;
}

// Every placeholder of the document's text was filled in: none names a limit that has no home.
TEST(LimitsProse, TheApiDocumentHasNoPlaceholderLeft) {
    // Serialized to one string, the document can be searched whole, wherever in it a text sits.
    const auto document = boost::json::serialize(api_document(route_table(std::make_shared<const ServerState>())));
    // When nothing is found, substr would throw on npos, but the message after << is evaluated
    // only if the expectation fails.
    EXPECT_EQ(document.find("${"), std::string::npos) << document.substr(document.find("${"), 80);
}

TEST(LimitsProse, PlaceholdersAreFilledFromTheirTableAndNumbersGroupedByThousands) {
    // A name missing from the table stays in the text as written, which is what lets the search
    // for "${" in the API document find it. A name used twice is filled in both times.
    EXPECT_EQ(fill_placeholders("at most ${streams} streams, ${unknown} left, ${streams}!", {{"streams", "64"}}),
              "at most 64 streams, ${unknown} left, 64!");
    EXPECT_EQ(fill_placeholders("an open ${ without its end", {{"x", "1"}}), "an open ${ without its end");
    // The pairs sit on either side of the first separator (999 and 1000) and go on to a number
    // that needs two.
    const std::pair<std::uint64_t, const char *> numbers[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {5000, "5,000"},
                                                              {86400, "86,400"}, {1234567, "1,234,567"}};
    for (const auto &[number, text] : numbers) EXPECT_EQ(grouped(number), text);
}

} // namespace
} // namespace velk
