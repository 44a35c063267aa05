/*
 * Runs a table of os-release texts through parse_os_release and compares the name and version it
 * finds. Bare, single-quoted and double-quoted values are covered, along with CRLF line ends,
 * backslash escapes, comment lines and a missing final newline.
 */
#include "system/os_release.hpp"

#include <gtest/gtest.h>

using namespace velk;

TEST(OsRelease, NameAndVersionInEveryQuoting) {
    using Text = std::optional<std::string>;
    const struct {
        const char *text;
        Text name, version_id;
    } cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
         "VERSION=\"12 (bookworm)\"\nID=debian\n",
         "Debian GNU/Linux", "12"},
        {"NAME=Fedora\nVERSION_ID=40", "Fedora", "40"},
        {"NAME='Arch Linux'\r\nBUILD_ID=rolling\r\n", "Arch Linux", std::nullopt},
        {"# NAME=commented\nNAME=\"Say \\\"hi\\\" \\\\ \\$HOME\"  \nVERSION_ID=\"3.19.1\"\n",
         "Say \"hi\" \\ $HOME", "3.19.1"},
        {"PRETTY_NAME=\"Only pretty\"\nID_LIKE=\"NAME=x\"\n", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    // An absent key must come back as nullopt, and PRETTY_NAME or a quoted "NAME=x" must not pass
    // for NAME.
    for (const auto &c : cases) {
        const OsRelease release = parse_os_release(c.text);
        EXPECT_EQ(release.name, c.name) << c.text;
        EXPECT_EQ(release.version_id, c.version_id) << c.text;
    }
}
