#include "api/error_responses.hpp"

#include "http/responses.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace velk {

HttpResponse error_response(const LogSpan &span, RequestError error) {
    span.failed(display(error));
    return refusal_response(error);
}

HttpResponse refusal_response(RequestError error) {
    boost::json::object body;
    body["error_id"] = error_id(error);
    body["message"] = display(error);
    return json_text_response(status(error), boost::json::serialize(body));
}

} // namespace velk
