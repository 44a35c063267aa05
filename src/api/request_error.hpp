#pragma once
// The failure kinds of the HTTP API; each has a fixed message, status and error_id. The last four refuse a
// request before it reaches a route: a foreign Host or Origin, a missing or wrong token, too many wrong ones.
#include "common/error.hpp"

#include <boost/beast/http/status.hpp>

#include <string_view>

namespace velk {

enum class RequestError {
    Unknown,
    InvalidArguments,
    InvalidConnectionType,
    ConfigureConnectionFailed,
    NoConnection,
    OpenConnectionFailed,
    DisconnectFailed,
    AlreadyExists,
    InvalidAcquisitionName,
    NoSuchAcquisition,
    EventIndexOutOfBounds,
    EventReadFailed,
    WorkersNotStarted,
    ResponseTimeout,
    HostNotAllowed,
    CrossSiteRequest,
    Unauthorized,
    TooManyFailedAttempts,
    TooManyLiveStreams,
};

constexpr unsigned error_id(RequestError error) { return static_cast<unsigned>(error); }

constexpr std::string_view display(RequestError error) {
    switch (error) {
    case RequestError::Unknown: break;
    case RequestError::InvalidArguments: return "invalid arguments";
    case RequestError::InvalidConnectionType: return "invalid connection type";
    case RequestError::ConfigureConnectionFailed: return "failed to configure connection";
    case RequestError::NoConnection: return "there is no connection";
    case RequestError::OpenConnectionFailed: return "failed to open a connection";
    case RequestError::DisconnectFailed: return "failed to disconnect";
    case RequestError::AlreadyExists: return "already exists";
    case RequestError::InvalidAcquisitionName: return "acquisition name is invalid";
    case RequestError::NoSuchAcquisition: return "no acquisition with the given name";
    case RequestError::EventIndexOutOfBounds: return "event index out of bounds";
    case RequestError::EventReadFailed: return "event could not be read";
    case RequestError::WorkersNotStarted: return "workers were not started";
    case RequestError::ResponseTimeout: return "timed out while waiting for a response";
    case RequestError::HostNotAllowed: return "host not allowed";
    case RequestError::CrossSiteRequest: return "cross-site request refused";
    case RequestError::Unauthorized: return "missing or wrong token";
    case RequestError::TooManyFailedAttempts: return "too many failed attempts";
    case RequestError::TooManyLiveStreams: return "too many live streams are open; try again later";
    }
    return "unknown error occurred";
}

constexpr boost::beast::http::status status(RequestError error) {
    using boost::beast::http::status;
    switch (error) {
    case RequestError::InvalidArguments:
    case RequestError::OpenConnectionFailed:
    case RequestError::AlreadyExists:
    case RequestError::InvalidAcquisitionName:
    case RequestError::NoSuchAcquisition:
    case RequestError::EventIndexOutOfBounds: return status::bad_request;
    case RequestError::InvalidConnectionType:
    case RequestError::NoConnection: return status::conflict;
    case RequestError::WorkersNotStarted: return status::precondition_failed;
    case RequestError::ResponseTimeout: return status::request_timeout;
    case RequestError::HostNotAllowed:
    case RequestError::CrossSiteRequest: return status::forbidden;
    case RequestError::Unauthorized: return status::unauthorized;
    case RequestError::TooManyFailedAttempts: return status::too_many_requests;
    case RequestError::TooManyLiveStreams: return status::service_unavailable;
    case RequestError::Unknown:
    case RequestError::ConfigureConnectionFailed:
    case RequestError::DisconnectFailed:
    case RequestError::EventReadFailed: break;
    }
    return status::internal_server_error;
}

// A route's failure: its kind, and beside it, where the route knows, a detail that names what was wrong
// and how to mend it ("params: missing field `samples`").
using RouteFailure = Error<RequestError>;

} // namespace velk
