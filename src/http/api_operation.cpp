// The small schemas the document entries are written with.
#include "http/api_operation.hpp"

#include <boost/json/object.hpp>

#include <limits>

namespace velk {
namespace json = boost::json;

ApiOperation api_entry(std::string tag, std::string summary, std::string_view more, std::vector<ApiParameter> parameters,
                       std::optional<ApiBody> request_body, std::vector<ApiResponse> responses) {
    // The text is built from a copy of `summary`, and must be built before the return below moves
    // `summary` into the entry.
    auto description = more.empty() ? summary : summary + "\n\n" + std::string(more);
    return {std::move(tag),        std::move(summary),     std::move(description),
            std::move(parameters), std::move(request_body), std::move(responses)};
}

json::value text_schema() { return json::object{{"type", "string"}}; }

json::value flag_schema() { return json::object{{"type", "boolean"}}; }

json::value number_schema() { return json::object{{"type", "number"}}; }

json::value unsigned_schema(std::uint64_t maximum) {
    // The format turns on the largest value a signed 32-bit integer holds: a maximum of 2147483647
    // still gives int32, 2147483648 gives int64.
    json::object schema{{"type", "integer"}, {"format", maximum > 0x7fffffffu ? "int64" : "int32"}, {"minimum", 0}};
    // The full 64-bit maximum excludes no value of the parameter's type, so that schema carries
    // only its lower bound.
    if (maximum != std::numeric_limits<std::uint64_t>::max()) schema["maximum"] = maximum;
    return schema;
}

json::value schema_ref(std::string_view component) {
    // The name goes into the reference unchecked and unescaped, so it must match a key under the
    // document's components/schemas exactly.
    return json::object{{"$ref", "#/components/schemas/" + std::string(component)}};
}

json::value binary_schema() { return json::object{{"type", "string"}, {"format", "binary"}}; }

ApiBody json_body(std::string_view component) { return {"application/json", schema_ref(component)}; }

ApiBody bytes_body() { return {"application/octet-stream", binary_schema()}; }

} // namespace velk
