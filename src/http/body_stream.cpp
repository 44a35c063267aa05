/*
 * Pulls a request body off the connection on demand, into one fixed buffer that each call of
 * `next_piece` overwrites, so a returned span holds only until the next call. The parser keeps the
 * position in the body between calls, while the stream object counts the bytes received against
 * the caller's limit.
 */
#include "http/body_stream.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace velk {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {
constexpr std::size_t piece_size = 256 * 1024;
}

bool is_protocol_error(const boost::system::error_code &error) {
    // Both excluded codes share the parser's category but mean that the peer closed the connection
    // early.
    return error.category() == http::make_error_code(http::error::bad_method).category() &&
           error != http::error::end_of_stream && error != http::error::partial_message;
}

asio::awaitable<bool> send_continue(beast::tcp_stream &stream) {
    http::response<http::empty_body> go_on{http::status::continue_, 11};
    boost::system::error_code error;
    co_await http::async_write(stream, go_on, asio::redirect_error(asio::use_awaitable, error));
    co_return !error;
}

BodyStream::BodyStream(beast::tcp_stream &stream, beast::flat_buffer &buffer, Parser &parser,
                       std::chrono::milliseconds transfer_timeout)
    : stream_(stream), buffer_(buffer), parser_(parser), transfer_timeout_(transfer_timeout), piece_(piece_size) {}

std::optional<std::uint64_t> BodyStream::declared_length() const {
    auto length = parser_.content_length();
    return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
}

asio::awaitable<Result<std::span<const std::uint8_t>, BodyError>> BodyStream::next_piece(std::uint64_t max_total) {
    using Piece = Result<std::span<const std::uint8_t>, BodyError>;
    // Refusing here, before the go-ahead below, spares a waiting client from sending a body that
    // is too large.
    if (auto declared = declared_length(); declared && *declared > max_total) co_return Piece(fail(BodyError::TooLarge));
    if (!continue_sent_ && !parser_.is_done() && expects_continue(parser_.get())) {
        continue_sent_ = true;
        stream_.expires_after(transfer_timeout_);
        if (!co_await send_continue(stream_)) co_return Piece(fail(BodyError::Transfer));
    }
    while (!parser_.is_done()) {
        auto &body = parser_.get().body();
        body.data = piece_.data();
        body.size = piece_.size();
        boost::system::error_code error;
        // Set anew for each read, so the limit applies to one piece and not to the whole upload.
        stream_.expires_after(transfer_timeout_);
        co_await http::async_read(stream_, buffer_, parser_, asio::redirect_error(asio::use_awaitable, error));
        // The parser reports a full piece this way; the rest of the body follows on later calls.
        if (error == http::error::need_buffer) error = {};
        if (error) {
            co_return Piece(fail(is_protocol_error(error) ? BodyError::Malformed : BodyError::Transfer));
        }
        // The parser leaves the unused room in `body.size`: 261144 left of 262144 means 1000 bytes
        // arrived.
        const std::size_t got = piece_.size() - body.size;
        // An empty span would tell the caller that the body has ended, so the loop asks the parser
        // again.
        if (got == 0) continue;
        received_ += got;
        // Catches chunked bodies, which declare no length. With a limit of 300000, a first piece
        // of 262144 passes and a second full one makes 524288 and fails.
        if (received_ > max_total) co_return Piece(fail(BodyError::TooLarge));
        co_return Piece(std::span<const std::uint8_t>(piece_.data(), got));
    }
    co_return Piece(std::span<const std::uint8_t>());
}

} // namespace velk
