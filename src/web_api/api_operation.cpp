// The table of document entries by operation id, and the small schemas the entries are written with.
#include "web_api/api_operation.hpp"

#include <boost/json/object.hpp>

#include <limits>

namespace velk {
namespace json = boost::json;

// Built on the first call and unchanged afterwards, so the reference stays good for the life of
// the program; the language makes concurrent first calls wait for one build.
const ApiOperations &api_operations() {
    static const ApiOperations all = [] {
        ApiOperations merged;
        for (auto group : {acquisition_operations, board_operations, config_operations, connection_operations}) {
            // `merge` skips an id that is already present, so of two groups with the same id the
            // one listed first wins.
            merged.merge(group());
        }
        return merged;
    }();
    return all;
}

// The pointer leads into the static table and needs no release; an unknown id gives null.
const ApiOperation *find_api_operation(std::string_view operation_id) {
    const auto found = api_operations().find(operation_id);
    return found == api_operations().end() ? nullptr : &found->second;
}

json::value text_schema() { return json::object{{"type", "string"}}; }

json::value flag_schema() { return json::object{{"type", "boolean"}}; }

// A maximum of 65535 yields `int32`, 4294967295 yields `int64`. The largest 64-bit value stands
// for no bound and leaves `maximum` out.
json::value unsigned_schema(std::uint64_t maximum) {
    json::object schema{{"type", "integer"}, {"format", maximum > 0x7fffffffu ? "int64" : "int32"}, {"minimum", 0}};
    if (maximum != std::numeric_limits<std::uint64_t>::max()) schema["maximum"] = maximum;
    return schema;
}

json::value schema_ref(std::string_view component) {
    return json::object{{"$ref", "#/components/schemas/" + std::string(component)}};
}

json::value binary_schema() { return json::object{{"type", "string"}, {"format", "binary"}}; }

ApiBody json_body(std::string_view component) { return {"application/json", schema_ref(component)}; }

ApiBody bytes_body() { return {"application/octet-stream", binary_schema()}; }

} // namespace velk
