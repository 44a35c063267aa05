#pragma once
// The API's failure bodies: `{"error_id":N,"message":"..."}` with the member's status.
#include "api/request_error.hpp"
#include "common/log_span.hpp"
#include "http/http_types.hpp"

namespace velk {

// The route failed: the body of `error`, and the one ERROR event of the route's span.
HttpResponse error_response(const LogSpan &span, RequestError error);
// The same body and status for a request refused before routing, where no route's span exists.
HttpResponse refusal_response(RequestError error);

} // namespace velk
