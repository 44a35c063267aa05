// The Host, Origin and token tests of the access gate, and the allowance for wrong tokens.
#include "access/access_policy.hpp"
#include "access/failed_attempts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <string>

namespace {
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

TEST(AccessPolicy, HostHeadersNameLoopbackTheServerOrAnAllowedName) {
    velk::AccessPolicy policy;
    policy.bound_address = ip::make_address("192.0.2.7");
    policy.allowed_hosts = {"daq.lab.example"};
    const auto local = ip::make_address("198.51.100.3"); // where the connection arrived
    struct Case {
        std::string host;
        bool allowed;
    } cases[] = {
        {"localhost", true},
        {"LOCALHOST:8000", true},
        {"localhost.", true},
        {"panel.localhost:8000", true},
        {"127.0.0.1", true},
        {"127.8.9.10:80", true},
        {"[::1]:8000", true},
        {"[::ffff:127.0.0.1]", true},
        {"192.0.2.7:8000", true},
        {"198.51.100.3", true},
        {"daq.lab.example:8000", true},
        {"DAQ.Lab.Example", true},
        {"", false},
        {"   ", false},
        {"evil.example.com", false},
        {"evil.example.com:8000", false},
        {"127.0.0.1.evil.example.com", false},
        {"localhost.evil.example.com", false},
        {"evillocalhost", false},
        {"lab.example", false},
        {"192.0.2.8", false},
        {"::1", false},          // an IPv6 Host is always bracketed
        {"[::1", false},
        {"[::1]x", false},
        {"localhost:80:80", false},
        {"localhost:", false},
        {"localhost:http", false},
        {"2130706433", false},   // the decimal form of 127.0.0.1 is no address literal
        {"0x7f.1", false},
    };
    for (const auto &c : cases) EXPECT_EQ(velk::host_allowed(policy, c.host, local), c.allowed) << '"' << c.host << '"';
}

TEST(AccessPolicy, AnOriginIsOursWhenItNamesTheHostOfTheRequest) {
    struct Case {
        std::string origin, host;
        bool same;
    } cases[] = {
        {"http://127.0.0.1:8000", "127.0.0.1:8000", true},
        {"HTTP://LocalHost:8000", "localhost:8000", true},
        {"https://daq.lab.example", "daq.lab.example", true}, // behind a TLS proxy that keeps Host
        {"http://127.0.0.1:8001", "127.0.0.1:8000", false},
        {"http://localhost:8000", "127.0.0.1:8000", false},
        {"http://evil.example.com", "127.0.0.1:8000", false},
        {"null", "127.0.0.1:8000", false},
        {"", "127.0.0.1:8000", false},
        {"http://", "", false},
        {"file://", "127.0.0.1:8000", false},
    };
    for (const auto &c : cases) EXPECT_EQ(velk::same_origin(c.origin, c.host), c.same) << c.origin << " vs " << c.host;
}

TEST(AccessPolicy, TokensAreFoundInTheHeaderAndTheCookie) {
    EXPECT_EQ(velk::bearer_token("Bearer abc.def"), "abc.def");
    // The scheme's case and the spaces around the token do not matter, but a scheme with nothing
    // after it yields no token rather than an empty one.
    EXPECT_EQ(velk::bearer_token("bearer   abc  "), "abc");
    EXPECT_EQ(velk::bearer_token("Basic YTpi"), std::nullopt);
    EXPECT_EQ(velk::bearer_token("Bearer"), std::nullopt);
    // Browsers share cookies between the ports of a host, so the name carries the port: a token
    // for 8001 is not taken for 8000's.
    const auto name = velk::token_cookie_name(8000);
    EXPECT_EQ(velk::cookie_value("a=1; " + name + "=tok; b=2", name), "tok");
    EXPECT_EQ(velk::cookie_value("velkdaq-token-8001=other", name), std::nullopt);
    EXPECT_EQ(velk::cookie_value("x" + name + "=tok", name), std::nullopt);
    EXPECT_EQ(velk::cookie_value("", name), std::nullopt);
}

TEST(AccessPolicy, TokensCompareByEveryByteAndTheirLength) {
    EXPECT_TRUE(velk::tokens_equal("secret-token", "secret-token"));
    EXPECT_FALSE(velk::tokens_equal("secret-tokeN", "secret-token"));
    EXPECT_FALSE(velk::tokens_equal("secret-token-and-more", "secret-token"));
    EXPECT_FALSE(velk::tokens_equal("secret", "secret-token"));
    // The explicit length 13 keeps the NUL in the string; without it the string would end at 12
    // bytes and compare equal.
    EXPECT_FALSE(velk::tokens_equal(std::string("secret-token\0", 13), "secret-token"));
    EXPECT_FALSE(velk::tokens_equal("", "secret-token"));
}

TEST(AccessPolicy, TokensFitAHeaderACookieAndAQuery) {
    EXPECT_TRUE(velk::valid_token("Abc-123_xyz.~!"));
    EXPECT_TRUE(velk::valid_token(std::string(256, 'a')));
    // `short` holds no forbidden character, so its length of five rules it out; 257 is one past
    // the longest accepted length.
    const std::initializer_list<std::string> bad_tokens{"short", "with space1", "semi;colon", "comma,comma",
                                                        "quote\"quote", "back\\slash",
                                                        "tab\there1", "non-ascii-\xc3\xa9", std::string(257, 'a')};
    for (const auto &bad : bad_tokens) EXPECT_FALSE(velk::valid_token(bad)) << bad;
}

TEST(FailedAttempts, AClientIsLimitedAfterItsBurstAndRecoversWithTime) {
    velk::FailedAttempts failures(3, 1s);
    const auto guesser = ip::make_address("192.0.2.1"), other = ip::make_address("192.0.2.2");
    // The time is an argument of both calls, so the test moves the clock by hand and never sleeps.
    const auto start = velk::FailedAttempts::Clock::time_point{} + 1h;
    for (int i = 0; i < 3; ++i) {
        // The limit is asked before each failure is recorded: the third attempt is still allowed,
        // and recording it uses up the burst of 3.
        EXPECT_FALSE(failures.limited(guesser, start));
        failures.record(guesser, start);
    }
    EXPECT_TRUE(failures.limited(guesser, start));
    EXPECT_FALSE(failures.limited(other, start)) << "one client's guesses do not lock out another";
    EXPECT_TRUE(failures.limited(guesser, start + 900ms));
    EXPECT_FALSE(failures.limited(guesser, start + 1s)) << "one more attempt per interval";
    // This failure spends the one attempt regained at 1 s, so half a second later the address is
    // limited again.
    failures.record(guesser, start + 1s);
    EXPECT_TRUE(failures.limited(guesser, start + 1500ms));
}

TEST(FailedAttempts, ManyAddressesShareOneAllowanceOnceTheTableIsFull) {
    // Burst 1, one attempt back per second, room for two addresses: .1 and .2 fill the table, .3
    // spends the shared allowance, and .4 is then limited without a failure of its own.
    velk::FailedAttempts failures(1, 1s, 2);
    const auto now = velk::FailedAttempts::Clock::time_point{} + 1h;
    failures.record(ip::make_address("192.0.2.1"), now);
    failures.record(ip::make_address("192.0.2.2"), now);
    EXPECT_FALSE(failures.limited(ip::make_address("192.0.2.3"), now));
    failures.record(ip::make_address("192.0.2.3"), now);
    EXPECT_TRUE(failures.limited(ip::make_address("192.0.2.4"), now)) << "newcomers share the overflow entry";
    EXPECT_FALSE(failures.limited(ip::make_address("192.0.2.4"), now + 2s));
}

} // namespace
