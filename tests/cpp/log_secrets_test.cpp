// Secrets in client text are marked before the text is logged.
#include "common/log_secrets.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LogSecrets, TokenParametersMembersAndRegisteredSecretsAreMarked) {
    // Registered before any text is checked, for the "Bearer" case, which has no token name to go
    // by.
    velk::keep_out_of_logs("registered-secret-42");
    // The name must match whole, so "mytoken" and "tokens" keep their values, while an empty token
    // value is still marked. JSON is recognised with plain and with escaped quotes.
    struct Case {
        std::string text, logged;
    } cases[] = {
        {"token=abc123", "token=<hidden>"},
        {"name=run1&token=abc123&x=1", "name=run1&token=<hidden>&x=1"},
        {"mytoken=keep&token=", "mytoken=keep&token=<hidden>"},
        {"a=1; token=xyz", "a=1; token=<hidden>"},
        {R"({"token": "abc", "name": "run1"})", R"({"token": "<hidden>", "name": "run1"})"},
        {R"({\"token\":\"abc\"})", R"({\"token\":\"<hidden>\"})"},
        {"Bearer registered-secret-42 and registered-secret-42", "Bearer <hidden> and <hidden>"},
        {"name=run1", "name=run1"},
        {"tokens=3", "tokens=3"},
    };
    for (const auto &c : cases) EXPECT_EQ(velk::without_secrets(c.text), c.logged) << c.text;
    // The preset value shows that out is not written at all when no secret is found.
    std::string out = "untouched";
    EXPECT_FALSE(velk::mark_registered_secrets("nothing here", out));
    EXPECT_EQ(out, "untouched");
}

TEST(LogSecrets, ShortTextsAreNeverTakenForSecrets) {
    // Hiding so short a text would blot out ordinary names in the log.
    velk::keep_out_of_logs("run1");
    EXPECT_EQ(velk::without_secrets("name=run1"), "name=run1");
}

} // namespace
