#include "api/error_responses.hpp"

#include "common/log_text.hpp"
#include "common/utf8.hpp"
#include "http/responses.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace velk {

HttpResponse error_response(const LogSpan &span, const RouteFailure &failure) {
    if (failure.detail.empty()) {
        span.failed(display(failure));
    } else {
        span.error("error={} detail={}", display(failure), quoted_loggable(failure.detail));
    }
    return refusal_response(failure);
}

HttpResponse refusal_response(const RouteFailure &failure) {
    boost::json::object body;
    body["error_id"] = error_id(failure.kind);
    body["message"] = display(failure);
    // A detail may quote the client's text, which JSON text cannot carry unless it is UTF-8.
    if (!failure.detail.empty()) body["detail"] = to_valid_utf8(failure.detail);
    return json_text_response(status(failure.kind), boost::json::serialize(body));
}

} // namespace velk
