#pragma once
// A route's entry in the API document: what a client reads about one operation. Each route group
// registers its routes with their entries, so the document lists exactly the routes that are served.
#include <boost/json/value.hpp>

#include <cstdint>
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

// An entry whose description is its summary, followed after an empty line by `more` when there is more.
ApiOperation api_entry(std::string tag, std::string summary, std::string_view more, std::vector<ApiParameter> parameters,
                       std::optional<ApiBody> request_body, std::vector<ApiResponse> responses);

// Schemas of the document, for entries and components alike.
boost::json::value text_schema();
boost::json::value flag_schema();
boost::json::value unsigned_schema(std::uint64_t maximum);
boost::json::value number_schema();
boost::json::value schema_ref(std::string_view component);
boost::json::value binary_schema();
ApiBody json_body(std::string_view component);
ApiBody bytes_body();

} // namespace velk
