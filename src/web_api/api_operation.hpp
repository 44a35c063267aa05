#pragma once
// A route's entry in the API document: what a client reads about one operation. Entries are kept per
// route group, keyed by operation id (the handler's name); the router attaches an entry to each route
// it registers, so the document lists exactly the routes that are served.
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

struct ApiParameter { // a query parameter
    std::string name;
    bool required = false;
    std::string description;
    boost::json::value schema;
};

struct ApiBody {
    std::string content_type;
    boost::json::value schema;
};

struct ApiResponse {
    unsigned status = 200;
    std::string description;
    std::optional<ApiBody> body; // none: the response has no body worth describing (empty or JSON null)
};

struct ApiOperation {
    std::string tag;
    std::string summary;
    std::string description;
    std::vector<ApiParameter> parameters;
    std::optional<ApiBody> request_body;
    std::vector<ApiResponse> responses;
};

using ApiOperations = std::map<std::string, ApiOperation, std::less<>>;

// The entries of each route group, and all of them together.
ApiOperations acquisition_operations();
ApiOperations board_operations();
ApiOperations config_operations();
ApiOperations connection_operations();
const ApiOperations &api_operations();
const ApiOperation *find_api_operation(std::string_view operation_id);

// Schemas of the document, for entries and components alike.
boost::json::value text_schema();
boost::json::value flag_schema();
boost::json::value unsigned_schema(std::uint64_t maximum);
boost::json::value schema_ref(std::string_view component);
boost::json::value binary_schema();
ApiBody json_body(std::string_view component);
ApiBody bytes_body();

} // namespace velk
