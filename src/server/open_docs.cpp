#include "server/open_docs.hpp"

#include "common/socket_address.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

extern char **environ;

namespace velk {

std::string docs_url(const boost::asio::ip::tcp::endpoint &address) { return "http://" + address_text(address) + "/api"; }

std::error_code open_docs(const boost::asio::ip::tcp::endpoint &address) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string command = "xdg-open";
    // $BROWSER lists commands separated by colons, as desktop tools read it.
    if (const char *browser = std::getenv("BROWSER"); browser && *browser) {
        command = std::string(browser).substr(0, std::string(browser).find(':'));
    }
    std::string url = docs_url(address);
    char *arguments[] = {command.data(), url.data(), nullptr};
    pid_t child = 0;
    if (const int error = ::posix_spawnp(&child, command.c_str(), nullptr, nullptr, arguments, environ); error != 0) {
        return {error, std::generic_category()};
    }
    // A browser may run for as long as it is open: it is reaped in the background.
    std::thread([child] { ::waitpid(child, nullptr, 0); }).detach();
    return {};
}

} // namespace velk
