#include "common/hex.hpp"
#include "workers/packages.hpp"

#include <gtest/gtest.h>

using namespace velk;

namespace {

PackagerConfig facecafe() { return {"brevanv3", *decode_hex("facefaCE"), *decode_hex("CAFE")}; }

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
        auto cut = packages(c.buffer, facecafe(), 0);
        EXPECT_EQ(cut.answers.size(), c.answers) << c.name;
        EXPECT_EQ(cut.events.size(), c.events) << c.name;
        EXPECT_EQ(cut.end, c.end) << c.name;
    }
    auto early = packages(join({filler(5), A, filler(20), E}), facecafe(), 0);
    EXPECT_EQ(early.answers[0], join({filler(5), A}));
    EXPECT_EQ(early.events[0], join({filler(20), E}));
}

TEST(Packages, StopWordSplitAcrossReadsIsFoundOnResume) {
    Bytes buffer = join({filler(16), Bytes{0xFA, 0xCE}});
    auto first = packages(buffer, facecafe(), 0);
    EXPECT_TRUE(first.events.empty());
    EXPECT_EQ(first.end, 0u);
    const std::size_t resume = buffer.size();
    buffer.insert(buffer.end(), {0xFA, 0xCE, 0x01});
    auto second = packages(buffer, facecafe(), resume);
    ASSERT_EQ(second.events.size(), 1u);
    EXPECT_EQ(second.events[0], join({filler(16), E}));
    EXPECT_EQ(second.end, 20u);
}

TEST(Packages, OverlappingMatchInsideTheLastStopWordMakesNoPackage) {
    // "CE FA" starts inside the event stop word just matched and ends before the next package starts.
    PackagerConfig config{"m", E, {0xCE, 0xFA}};
    auto cut = packages(join({filler(16), E, filler(3)}), config, 0);
    EXPECT_EQ(cut.events.size(), 1u);
    EXPECT_TRUE(cut.answers.empty());
    EXPECT_EQ(cut.end, 20u);
}

TEST(Packages, EmptyStopWordsAreAcceptedAndEndEveryPackageAtOnce) {
    // An empty answer stop word matches everywhere, so every byte becomes its own short answer.
    PackagerConfig empty{"m", {}, {}};
    auto cut = packages(filler(40), empty, 0);
    EXPECT_TRUE(cut.events.empty());
    ASSERT_EQ(cut.answers.size(), 40u);
    EXPECT_TRUE(cut.answers[0].empty());
    EXPECT_EQ(cut.answers[1], filler(1));
    EXPECT_EQ(cut.end, 39u);
}

TEST(Packages, DebugForms) {
    EXPECT_EQ(facecafe().debug(),
              "PackagerConfig { model: \"brevanv3\", event_stop_word: [250, 206, 250, 206], answer_stop_word: [202, 254] }");
    EXPECT_EQ(encode_hex(Bytes{0x0A, 0xFF}), "0aff");
    EXPECT_FALSE(decode_hex("abc"));
    EXPECT_FALSE(decode_hex("zz"));
    EXPECT_EQ(decode_hex(""), Bytes{});
}
