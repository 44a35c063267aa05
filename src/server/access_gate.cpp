/*
 * Turns the access check's verdict on a request into an HTTP answer. No verdict lets the request
 * through, a refusal becomes an error response with an optional delay, and a sign-in becomes a
 * redirect that sets a cookie. Once a request has been answered, its outcome is passed on to be
 * recorded.
 */
#include "server/access_gate.hpp"

#include "access/request_record.hpp"
#include "api/error_responses.hpp"
#include "common/overloaded.hpp"
#include "http/responses.hpp"

namespace velk {
namespace http = boost::beast::http;

namespace {

// With no default label, compilers can warn about a reason that lacks a case; such a value would
// come out as TooManyFailedAttempts.
RequestError request_error(AccessRefusal refusal) {
    switch (refusal) {
    // refusal() answers this reason itself, so the case only keeps the switch complete.
    case AccessRefusal::RepeatedHeader: return RequestError::InvalidArguments;
    case AccessRefusal::HostNotAllowed: return RequestError::HostNotAllowed;
    case AccessRefusal::CrossSiteRequest: return RequestError::CrossSiteRequest;
    case AccessRefusal::Unauthorized: return RequestError::Unauthorized;
    case AccessRefusal::TooManyFailedAttempts: break;
    }
    return RequestError::TooManyFailedAttempts;
}

// Wrong tokens past the allowance are answered this late: a guesser's rate stays bounded by its
// connections, and the right token is not slowed at all.
constexpr std::chrono::milliseconds guess_delay{1000};

GateAnswer refusal(AccessRefusal refusal) {
    // A message whose framing two readers could take two ways is malformed, not forbidden.
    if (refusal == AccessRefusal::RepeatedHeader) {
        return {rejection(http::status::bad_request, "Bad request: more than one Host or Origin header")};
    }
    auto response = refusal_response(request_error(refusal));
    // HTTP wants a 401 to name the scheme the client should use.
    if (refusal == AccessRefusal::Unauthorized) response.set(http::field::www_authenticate, "Bearer");
    const bool guessing = refusal == AccessRefusal::TooManyFailedAttempts;
    // Nothing sleeps here: the delay travels in the answer, 1000 ms for TooManyFailedAttempts and
    // 0 for other reasons.
    return {std::move(response), guessing ? guess_delay : std::chrono::milliseconds(0)};
}

GateAnswer signed_in(const SignIn &sign_in) {
    auto response = redirect_response(sign_in.path);
    response.set(http::field::set_cookie, sign_in.set_cookie);
    // Keeps caches from storing a response that carries the cookie.
    response.set(http::field::cache_control, "no-store");
    return {std::move(response)};
}

} // namespace

std::optional<GateAnswer> AccessGate::admit(const http::request_header<> &request,
                                              const boost::asio::ip::tcp::endpoint &local,
                                              const boost::asio::ip::tcp::endpoint &remote) {
    const auto verdict = check_.check(request, local, remote);
    if (!verdict) return std::nullopt;
    // A parameter named refusal would hide the function called here.
    return std::visit(Overloaded{[](AccessRefusal refused) { return refusal(refused); },
                                 [](const SignIn &sign_in) { return signed_in(sign_in); }},
                      *verdict);
}

void AccessGate::answered(const boost::asio::ip::tcp::endpoint &remote, const http::request_header<> &request,
                          std::optional<std::string_view> body, http::status outcome) {
    // Requests are not filtered here, and a missing body is passed on as missing.
    record_request(remote, request, body, outcome);
}

} // namespace velk
