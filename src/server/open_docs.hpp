#pragma once
// Opening the server's documentation page in the default web browser.
#include <boost/asio/ip/tcp.hpp>

#include <system_error>

namespace velk {

// The page of the server at `address`: "http://" + address + "/api".
std::string docs_url(const boost::asio::ip::tcp::endpoint &address);

// Waits 100 ms, then starts the browser command on the page: the first command of $BROWSER when it is
// set, else xdg-open. Does not wait for the browser; an error when the command cannot be started.
std::error_code open_docs(const boost::asio::ip::tcp::endpoint &address);

} // namespace velk
