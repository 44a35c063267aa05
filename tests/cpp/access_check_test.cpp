// The verdicts of the access gate: the right token is never refused, whoever else guesses from its
// address or from thousands of others; a request that names its Host or Origin twice is refused; an
// Origin naming the server as its Host does, or an allowed name, may change state.
#include "access/access_check.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {
namespace http = boost::beast::http;
namespace ip = boost::asio::ip;
using velk::AccessRefusal;

constexpr const char *token = "right-token-0123456789";
constexpr unsigned short port = 8000;

velk::AccessCheck guarded_check() {
    velk::AccessPolicy policy;
    policy.token = token;
    policy.allowed_hosts = {"daq.example"};
    policy.bound_address = ip::make_address("127.0.0.1");
    policy.port = port;
    return velk::AccessCheck(std::move(policy));
}

http::request_header<> request(http::verb method, std::string bearer, std::string origin = {}) {
    http::request_header<> header;
    header.method(method);
    header.target("/acq/list");
    header.set(http::field::host, "127.0.0.1:8000");
    if (!bearer.empty()) header.set(http::field::authorization, "Bearer " + bearer);
    if (!origin.empty()) header.set(http::field::origin, origin);
    return header;
}

std::optional<AccessRefusal> refusal(velk::AccessCheck &check, const http::request_header<> &header,
                                     const ip::address &client) {
    const ip::tcp::endpoint local(ip::make_address("127.0.0.1"), port), remote(client, 40000);
    const auto verdict = check.check(header, local, remote);
    if (!verdict) return std::nullopt;
    return std::get<AccessRefusal>(*verdict);
}

TEST(AccessCheck, TheRightTokenWorksFromAnAddressThatAnotherClientGuessesFrom) {
    auto check = guarded_check();
    const auto shared = ip::make_address("127.0.0.1"); // every client behind one proxy
    std::vector<std::optional<AccessRefusal>> wrong;
    for (int i = 0; i < 12; ++i) wrong.push_back(refusal(check, request(http::verb::get, "guess-0123456789"), shared));
    EXPECT_EQ(wrong.front(), AccessRefusal::Unauthorized);
    EXPECT_EQ(wrong.back(), AccessRefusal::TooManyFailedAttempts);
    EXPECT_EQ(refusal(check, request(http::verb::get, token), shared), std::nullopt);
    // The right token ends its address's failures: the next mistake is a plain one again.
    EXPECT_EQ(refusal(check, request(http::verb::get, "typo-0123456789"), shared), AccessRefusal::Unauthorized);
}

TEST(AccessCheck, ThousandsOfFailingAddressesLockOutNobodyWithTheToken) {
    auto check = guarded_check();
    for (unsigned i = 0; i < 5000; ++i) {
        const ip::address_v4 address(0x7f000000u + 0x10000u + i); // 127.1.x.y
        (void)refusal(check, request(http::verb::get, "guess-0123456789"), address);
    }
    const auto never_failed = ip::make_address("127.9.9.9"), failed = ip::make_address("127.1.0.5");
    EXPECT_EQ(refusal(check, request(http::verb::get, token), never_failed), std::nullopt);
    EXPECT_EQ(refusal(check, request(http::verb::get, token), failed), std::nullopt);
    EXPECT_EQ(refusal(check, request(http::verb::get, "guess-0123456789"), never_failed),
              AccessRefusal::TooManyFailedAttempts)
        << "newcomers past the table's bound still share one allowance for guesses";
}

TEST(AccessCheck, AHostOrOriginNamedTwiceIsRefused) {
    auto check = guarded_check();
    const auto client = ip::make_address("127.0.0.1");
    auto hosts = request(http::verb::get, token);
    hosts.insert(http::field::host, "evil.example");
    EXPECT_EQ(refusal(check, hosts, client), AccessRefusal::RepeatedHeader);
    auto origins = request(http::verb::put, token, "http://127.0.0.1:8000");
    origins.insert(http::field::origin, "http://evil.example");
    EXPECT_EQ(refusal(check, origins, client), AccessRefusal::RepeatedHeader);
}

TEST(AccessCheck, AnOriginMayChangeStateWhenItNamesTheServerOrAnAllowedName) {
    auto check = guarded_check();
    const auto client = ip::make_address("127.0.0.1");
    struct Case {
        std::string origin;
        bool allowed;
    } cases[] = {
        {"http://127.0.0.1:8000", true},
        {"http://localhost:8000", false},  // the same machine, but not the name the request was sent to
        {"https://daq.example", true},     // a proxy's public name, passing its own Host
        {"https://DAQ.example:8443", true},
        {"http://localhost:3000", false},  // another program on this machine
        {"http://127.0.0.1", false},
        {"https://daq.example.evil", false},
        {"https://evil.example", false},
        {"null", false},
    };
    for (const auto &c : cases) {
        const auto verdict = refusal(check, request(http::verb::put, token, c.origin), client);
        EXPECT_EQ(verdict, c.allowed ? std::nullopt : std::optional(AccessRefusal::CrossSiteRequest)) << c.origin;
    }
}

} // namespace
