#pragma once
// Reading a request's query string and JSON body into the values a route needs. Each failure is the
// framework's own rejection (plain text, 400, 415 or 422), made before the route's handler runs.
#include "common/result.hpp"
#include "http/http_types.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk {

class QueryString {
  public:
    // Percent-decoded name/value pairs of the request target's query.
    static Result<QueryString, HttpResponse> parse(const HttpRequest &request);

    Result<std::string, HttpResponse> required(std::string_view name) const;
    Result<std::optional<std::string>, HttpResponse> optional(std::string_view name) const;
    // "true" or "false"; absent is false.
    Result<bool, HttpResponse> flag(std::string_view name) const;
    Result<std::uint64_t, HttpResponse> required_unsigned(std::string_view name) const;
    // An unsigned number of at most `max`, or nothing when absent.
    Result<std::optional<std::uint64_t>, HttpResponse> optional_unsigned(std::string_view name, std::uint64_t max) const;
    // A finite decimal number, or nothing when absent.
    Result<std::optional<double>, HttpResponse> optional_number(std::string_view name) const;

  private:
    const std::string *find(std::string_view name) const;
    std::vector<std::pair<std::string, std::string>> items_;
};

HttpResponse query_rejection(const std::string &description);

// The body as a JSON object, after checking the content type and the syntax.
Result<boost::json::object, HttpResponse> json_object_body(const HttpRequest &request);
// A JSON body of the wrong shape.
HttpResponse json_shape_rejection(const std::string &description);

} // namespace velk
