#include "connection/connection.hpp"

#include "common/run_blocking.hpp"

namespace velk {

namespace asio = boost::asio;

namespace {

template <class... Visitors> struct Overloaded : Visitors... {
    using Visitors::operator()...;
};

// The device is a copy, so that it stays open for the write even if every other copy is dropped.
template <class Device>
asio::awaitable<Result<void, ConnectionError>>
write_on_pool(Device device, std::span<const std::uint8_t> bytes, asio::thread_pool &pool) {
    auto write = [&] { return device.send(bytes); };
    co_return co_await run_blocking(pool, write);
}

constexpr std::string_view kind_names[] = {"udp", "serial", "d2xx", "d3xx"};
constexpr std::string_view member_names[] = {"Udp", "Serial", "D2xx", "D3xx"};

} // namespace

std::string_view Connection::kind_name() const {
    return kind_names[link_.index()];
}

std::string Connection::debug() const {
    std::string text(member_names[link_.index()]);
    text += '(';
    text += std::visit([](const auto &link) { return link.debug(); }, link_);
    text += ')';
    return text;
}

asio::awaitable<Result<void, ConnectionError>> Connection::send(std::span<const std::uint8_t> bytes,
                                                                asio::thread_pool &pool) const {
    return std::visit(Overloaded{[&](const UdpConnection &udp) { return udp.send(bytes); },
                                 [&](const auto &device) { return write_on_pool(device, bytes, pool); }},
                      link_);
}

Result<ConnectionInfo, ConnectionError> Connection::info() const {
    return std::visit(
        [](const auto &link) -> Result<ConnectionInfo, ConnectionError> {
            auto info = link.info();
            if constexpr (requires { info.error(); }) {
                if (!info) return fail(info.error());
                return ConnectionInfo(std::move(*info));
            } else {
                return ConnectionInfo(std::move(info));
            }
        },
        link_);
}

} // namespace velk
