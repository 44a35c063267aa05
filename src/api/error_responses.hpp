#pragma once
// The API's failure bodies: `{"error_id":N,"message":"..."}` with the member's status, and a `detail`
// after them when the route knows what was wrong.
#include "api/request_error.hpp"
#include "common/log_span.hpp"
#include "http/http_types.hpp"

namespace velk {

// The route failed: the body of `failure`, and the one ERROR event of the route's span, which carries
// the same detail.
HttpResponse error_response(const LogSpan &span, const RouteFailure &failure);
inline HttpResponse error_response(const LogSpan &span, RequestError error) { return error_response(span, RouteFailure{error}); }
// The same body and status for a request refused before routing, where no route's span exists.
HttpResponse refusal_response(const RouteFailure &failure);

} // namespace velk
