/*
 * Cuts byte buffers into answers and events at their stop words and checks the packages and the
 * count of bytes left waiting. The first tests use hand-built buffers whose cuts can be traced by
 * hand. The random test gets its expected result from reference_cut, which reference_yields calls
 * once per read, dropping the cut bytes and carrying the rest into the next call. Reads must be
 * fed in stream order, because a package may begin in one and end in another. The remaining tests
 * cover packages much longer than a chunk, empty stop words, and the text forms of a configuration
 * and of bytes.
 */
#include "common/hex.hpp"
#include "cut_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

using namespace velk;

namespace {

PackagerConfig facecafe() { return {"brevanv3", *decode_hex("facefaCE"), *decode_hex("CAFE")}; }

// The default 0x11 occurs in neither E nor A, so filler beside those words cannot complete a stop
// word by accident.
Bytes filler(std::size_t count, std::uint8_t value = 0x11) { return Bytes(count, value); }

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

const Bytes E = {0xFA, 0xCE, 0xFA, 0xCE};
const Bytes A = {0xCA, 0xFE};

} // namespace

TEST(Packages, AnswersAndEventsByLengthAndStopWord) {
    struct Case {
        const char *name;
        Bytes buffer;
        std::size_t answers, events, end;
    };
    // Length is counted to the end of an answer word placed at the position: up to 16 the answer
    // word ends the package, from 17 the event word does. With the two-byte answer word, offset 8
    // gives 10, an answer, and offset 16 gives 18, an event. An answer word at offset 20 gives 22
    // and is data, as is an event word at offset 4, which gives 6.
    const Case cases[] = {
        {"10-byte answer", join({filler(8), A}), 1, 0, 10},
        {"20-byte event", join({filler(16), E}), 0, 1, 20},
        {"answer stop word inside a long event", join({filler(20), A, filler(14), E}), 0, 1, 40},
        {"answer stop word early ends a 7-byte answer", join({filler(5), A, filler(20), E}), 1, 1, 31},
        {"event stop word in a short package is data", join({filler(4), E, filler(2), A}), 1, 0, 12},
        {"bytes after the last stop word stay", join({filler(8), A, filler(3)}), 1, 0, 10},
        {"noise only", filler(50), 0, 0, 0},
    };
    for (const auto &c : cases) {
        auto cut = cut_read(c.buffer, facecafe());
        EXPECT_EQ(cut.answers.size(), c.answers) << c.name;
        EXPECT_EQ(cut.events.size(), c.events) << c.name;
        EXPECT_EQ(cut.waiting, c.buffer.size() - c.end) << c.name;
    }
    // The answer ends at 7 and the count starts afresh there, so the event word, 20 bytes further
    // on, gives 22 and ends an event.
    auto early = cut_read(join({filler(5), A, filler(20), E}), facecafe());
    EXPECT_EQ(early.answers[0], join({filler(5), A}));
    EXPECT_EQ(early.events[0], join({filler(20), E}));
}

TEST(Packages, StopWordSplitAcrossReadsIsFoundInTheNextRead) {
    // The first read holds 16 filler bytes and half the event word, so 18 wait. The second read
    // completes the word, which a search of the new bytes alone would miss, and only 0x01 is left
    // over.
    const auto yields = chunk_cut_yields({join({filler(16), Bytes{0xFA, 0xCE}}), {0xFA, 0xCE, 0x01}}, facecafe());
    EXPECT_TRUE(yields[0].events.empty());
    EXPECT_EQ(yields[0].waiting, 18u);
    ASSERT_EQ(yields[1].events.size(), 1u);
    EXPECT_EQ(yields[1].events[0], join({filler(16), E}));
    EXPECT_EQ(yields[1].waiting, 1u);
}

TEST(Packages, OverlappingMatchInsideTheLastStopWordMakesNoPackage) {
    // "CE FA" starts inside the event stop word just matched and ends before the next package starts.
    PackagerConfig config{"m", E, {0xCE, 0xFA}};
    // The event word lies at 16 to 20 and "CE FA" at 17 to 19. Cutting at 19 would move the
    // package start back from 20, so the match is passed over.
    auto cut = cut_read(join({filler(16), E, filler(3)}), config);
    EXPECT_EQ(cut.events.size(), 1u);
    EXPECT_TRUE(cut.answers.empty());
    EXPECT_EQ(cut.waiting, 3u);
}

TEST(Packages, MatchBeginningInsideTheLastStopWordEndsAPackageWhenItEndsAfterIt) {
    struct Case {
        const char *name;
        PackagerConfig config;
        Bytes buffer;
        std::vector<Bytes> answers, events;
    };
    const Bytes twenty_bytes = filler(20, 0x5A);
    // In the first case the event ends at 20 and the answer word, found at 19, ends at 21, which
    // leaves the single byte between them as an answer. In the third the answer word ends at 20,
    // just where the next package starts, so nothing is cut. In the last the 20-byte answer word
    // makes every length at least 20, so only the event word is looked for.
    const Case cases[] = {
        {"answer word overlapping the event word",
         {"m", {0xFA, 0xCE}, {0xCE, 0x11}},
         join({filler(18), {0xFA, 0xCE, 0x11}}),
         {{0x11}},
         {join({filler(18), {0xFA, 0xCE}})}},
        {"self-overlapping answer word",
         {"m", E, {0xFF, 0xFF}},
         join({filler(5), {0xFF, 0xFF, 0xFF}}),
         {join({filler(5), {0xFF, 0xFF}}), {0xFF}},
         {}},
        {"answer word ending where the package starts",
         {"m", E, {0xFA, 0xCE}},
         join({filler(16), E}),
         {},
         {join({filler(16), E})}},
        {"event word inside the last event word, with a 20-byte answer word",
         {"m", {0xAB, 0xAB}, twenty_bytes},
         join({filler(20), {0xAB, 0xAB, 0xAB}}),
         {},
         {join({filler(20), {0xAB, 0xAB}}), {0xAB}}},
    };
    for (const auto &c : cases) {
        auto cut = cut_read(c.buffer, c.config);
        EXPECT_EQ(cut.answers, c.answers) << c.name;
        EXPECT_EQ(cut.events, c.events) << c.name;
        EXPECT_EQ(cut.waiting, 0u) << c.name;
    }
}

namespace {

// The cut written out position by position from the framing rules, without the candidate skipping of
// the real one: at each position the length of the package that would end there picks the stop word,
// and a match ending at or before the package's start is passed over.
PackageRanges reference_cut(const Bytes &buffer, const PackagerConfig &config, std::size_t resume) {
    const Bytes &e = config.event_stop_word, &a = config.answer_stop_word;
    // Earlier reads already tried the positions before resume, but a word beginning there may have
    // run past the end of the data. Going back by the longer word covers both kinds, and the test
    // in the loop keeps the unsigned subtraction from wrapping.
    const std::size_t back = std::max(e.size(), a.size());
    PackageRanges cut;
    std::size_t start = 0;
    for (std::size_t i = resume > back ? resume - back : 0; i < buffer.size(); ++i) {
        auto at = [&](const Bytes &word) {
            return i + word.size() <= buffer.size() &&
                   std::equal(word.begin(), word.end(), buffer.begin() + i);
        };
        auto take = [&](std::vector<PackageRange> &into, std::size_t end) {
            // A match at or after start is taken even if it ends at start: an empty answer word at
            // position 0 gives the empty package 0 to 0.
            if (i >= start || end > start) {
                into.emplace_back(start, end);
                start = end;
            }
        };
        // While i is still inside the last stop word, min yields i, so the length is just a.size()
        // and the subtraction cannot wrap. The answer word's size counts for events too: with two
        // bytes, events begin at i - start = 15.
        const std::size_t length = i + a.size() - std::min(start, i);
        if (length >= 17 && at(e)) {
            take(cut.events, i + e.size());
        } else if (length <= 16 && at(a)) {
            take(cut.answers, i + a.size());
        }
    }
    cut.end = start;
    return cut;
}

// Random data rich in both stop words and their bytes, split into reads of random sizes.
std::vector<Bytes> random_reads(std::mt19937 &random, const PackagerConfig &config) {
    // These two bytes keep the alphabet filled when both stop words are empty; pick(0) would wrap
    // its upper bound.
    Bytes alphabet = {0x00, 0x11};
    alphabet.insert(alphabet.end(), config.event_stop_word.begin(), config.event_stop_word.end());
    alphabet.insert(alphabet.end(), config.answer_stop_word.begin(), config.answer_stop_word.end());
    auto pick = [&](std::size_t below) {
        return std::uniform_int_distribution<std::size_t>(0, below - 1)(random);
    };
    Bytes data;
    while (data.size() < 3000) {
        const std::size_t choice = pick(10);
        if (choice < 2) {
            data.insert(data.end(), config.event_stop_word.begin(), config.event_stop_word.end());
        } else if (choice < 4) {
            data.insert(data.end(), config.answer_stop_word.begin(), config.answer_stop_word.end());
        } else {
            for (std::size_t n = pick(24); n > 0; --n) {
                const auto noise = static_cast<std::uint8_t>(pick(256));
                data.push_back(pick(8) ? alphabet[pick(alphabet.size())] : noise);
            }
        }
    }
    std::vector<Bytes> reads;
    for (std::size_t at = 0; at < data.size();) {
        const std::size_t size = std::min(data.size() - at, 1 + pick(64));
        reads.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                           data.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
    }
    return reads;
}

// The reference cut of the joined stream, read by read.
std::vector<ReadYield> reference_yields(const std::vector<Bytes> &reads, const PackagerConfig &config) {
    std::vector<ReadYield> yields;
    Bytes buffer;
    std::size_t resume = 0;
    for (const auto &read : reads) {
        buffer.insert(buffer.end(), read.begin(), read.end());
        const PackageRanges ranges = reference_cut(buffer, config, resume);
        ReadYield yield;
        for (auto [first, last] : ranges.answers) yield.answers.emplace_back(buffer.begin() + first, buffer.begin() + last);
        for (auto [first, last] : ranges.events) yield.events.emplace_back(buffer.begin() + first, buffer.begin() + last);
        // The ranges are offsets into the buffer, so the packages must be copied out before this
        // erase. The bytes that stay have been searched, hence their count is the next resume, and
        // the next cut counts from 0 again.
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(ranges.end));
        resume = buffer.size();
        yield.waiting = buffer.size();
        yields.push_back(std::move(yield));
    }
    return yields;
}

} // namespace

// The packager's own cut, chunk by chunk with the package under way carried between chunks, finds what
// the reference finds in the joined stream, read by read, whatever the stop words; the streams hold
// the overlapping matches that the stop words allow.
TEST(ChunkCut, RandomStreamsCutAsTheReferenceCutsThem) {
    struct Case {
        const char *name;
        Bytes event_word, answer_word;
        bool overlaps; // whether matches beginning inside the last stop word must occur
    };
    Bytes twenty(20);
    for (std::size_t k = 0; k < twenty.size(); ++k) twenty[k] = static_cast<std::uint8_t>(0x30 + k);
    // Inside the last stop word the length is only the answer word's size, so an event word can
    // begin there only when the answer word has 17 bytes or more. That is why FF FF as event word
    // expects no overlap beside a two-byte answer word, while AB AB beside the 20-byte one does.
    const Case cases[] = {
        {"disjoint", E, A, false},
        {"both empty", {}, {}, false},
        {"empty event word", {}, A, false},
        {"empty answer word", E, {}, false},
        {"self-overlapping answer word", {0xFA, 0xCE}, {0xFF, 0xFF}, true},
        {"self-overlapping event word", {0xFF, 0xFF}, A, false},
        {"answer word overlapping the event word", {0xFA, 0xCE}, {0xCE, 0x11}, true},
        {"answer word inside the event word", E, {0xCE, 0xFA}, true},
        {"20-byte event word", twenty, A, false},
        {"20-byte answer word", {0xAB, 0xAB}, twenty, true},
    };
    for (const auto &c : cases) {
        const PackagerConfig config{"m", c.event_word, c.answer_word};
        std::size_t packages_seen = 0, overlapping = 0;
        for (const unsigned seed : {7u, 11u}) {
            std::mt19937 random(seed);
            for (int round = 0; round < 40; ++round) {
                const auto reads = random_reads(random, config);
                const auto found = chunk_cut_yields(reads, config), expected = reference_yields(reads, config);
                ASSERT_EQ(found.size(), expected.size());
                for (std::size_t r = 0; r < found.size(); ++r) {
                    const auto where = std::string(c.name) + ", seed " + std::to_string(seed) + ", round " +
                                       std::to_string(round) + ", read " + std::to_string(r);
                    ASSERT_EQ(found[r].answers, expected[r].answers) << where;
                    ASSERT_EQ(found[r].events, expected[r].events) << where;
                    ASSERT_EQ(found[r].waiting, expected[r].waiting) << where;
                    packages_seen += expected[r].answers.size() + expected[r].events.size();
                    // A package shorter than its own stop word can only come from a match that
                    // began inside the previous one, so its size alone reveals an overlap.
                    for (const auto &answer : expected[r].answers) overlapping += answer.size() < c.answer_word.size();
                    for (const auto &event : expected[r].events) overlapping += event.size() < c.event_word.size();
                }
            }
        }
        EXPECT_GT(packages_seen, 0u) << c.name;
        EXPECT_EQ(overlapping > 0, c.overlaps) << c.name;
    }
}

// A package far longer than the chunks it comes in is found whole, and the straddling packages are the
// only ones not cut where they lie.
TEST(ChunkCut, PackagesStraddlingChunksAreWholeAndTheRestAreSlicesOfTheirChunk) {
    const auto config = facecafe();
    const LogSpan span(server_logger(), "test");
    PipelineCounters counters;
    ChunkCut cutter(config, span, counters);
    // This is 1048576 + 4 bytes, so the first event ends at 1048580, in chunk 1048. The two short
    // events of 104 bytes end at 1048684 and 1048788, in the same chunk.
    const Bytes long_event = join({filler(1 << 20, 0x22), E});
    const Bytes short_event = join({filler(100, 0x33), E});
    Bytes stream = join({long_event, short_event, short_event, long_event});
    std::vector<ByteSlice> events;
    std::vector<Bytes> answers;
    std::vector<std::shared_ptr<const Bytes>> chunks;
    for (std::size_t at = 0; at < stream.size(); at += 1000) {
        const std::size_t size = std::min<std::size_t>(1000, stream.size() - at);
        chunks.push_back(std::make_shared<const Bytes>(stream.begin() + at, stream.begin() + at + size));
        cutter.cut(ByteSlice(chunks.back(), 0, size), events, answers);
    }
    ASSERT_EQ(events.size(), 4u);
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(copy_of(events[0]), long_event);
    EXPECT_EQ(copy_of(events[3]), long_event);
    // The two short events lie in one chunk after the first long one's end: the second is a slice of it.
    EXPECT_EQ(copy_of(events[1]), short_event);
    EXPECT_EQ(copy_of(events[2]), short_event);
    // Equal bytes could also come from a copy; the same source address shows that the event refers
    // to the chunk itself.
    EXPECT_EQ(events[2].source(), chunks[long_event.size() / 1000].get());
    EXPECT_EQ(cutter.waiting(), 0u);
}

TEST(Packages, EmptyStopWordsAreAcceptedAndEndEveryPackageAtOnce) {
    // An empty answer stop word matches everywhere, so every byte becomes its own short answer.
    PackagerConfig empty{"m", {}, {}};
    // Position 0 gives the package 0 to 0, position 1 gives 0 to 1, and so on up to 38 to 39 at
    // position 39. That makes 40 answers and leaves the last byte waiting.
    auto cut = cut_read(filler(40), empty);
    EXPECT_TRUE(cut.events.empty());
    ASSERT_EQ(cut.answers.size(), 40u);
    EXPECT_TRUE(cut.answers[0].empty());
    EXPECT_EQ(cut.answers[1], filler(1));
    EXPECT_EQ(cut.waiting, 1u);
}

TEST(Packages, DebugForms) {
    EXPECT_EQ(facecafe().debug(),
              "PackagerConfig { model: \"brevanv3\", event_stop_word: [250, 206, 250, 206], answer_stop_word: [202, 254] }");
    EXPECT_EQ(encode_hex(Bytes{0x0A, 0xFF}), "0aff");
    EXPECT_FALSE(decode_hex("abc"));
    EXPECT_FALSE(decode_hex("zz"));
    EXPECT_EQ(decode_hex(""), Bytes{});
}
