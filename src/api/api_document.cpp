#include "api/api_document.hpp"

#include "common/version.hpp"
#include "api/api_components.hpp"

#include <boost/beast/http/verb.hpp>
#include <boost/json/array.hpp>

#include <algorithm>
#include <map>

namespace velk {
namespace json = boost::json;

namespace {

json::object info() {
    return {{"title", "velkdaq_core"},
            {"version", VELKDAQ_VERSION},
            {"description", "Hardware server of the velkdaq data-acquisition suite: board connections, raw board "
                            "access and acquisition storage over HTTP."},
            {"contact", json::object{{"name", "Velk Labs"}}},
            {"license", json::object{{"name", ""}}}};
}

json::object body_content(const ApiBody &body) {
    return {{body.content_type, json::object{{"schema", body.schema}}}};
}

json::object operation_object(const std::string &operation_id, const ApiOperation &operation) {
    json::object out{{"tags", json::array{json::value(operation.tag)}},
                     {"summary", operation.summary},
                     {"description", operation.description},
                     {"operationId", operation_id}};
    if (!operation.parameters.empty()) {
        json::array parameters;
        for (const auto &parameter : operation.parameters) {
            parameters.push_back(json::object{{"name", parameter.name},
                                              {"in", "query"},
                                              {"description", parameter.description},
                                              {"required", parameter.required},
                                              {"schema", parameter.schema}});
        }
        out["parameters"] = std::move(parameters);
    }
    if (operation.request_body) {
        out["requestBody"] = json::object{{"content", body_content(*operation.request_body)}, {"required", true}};
    }
    json::object responses;
    for (const auto &response : operation.responses) {
        json::object described{{"description", response.description}};
        if (response.body) {
            described["content"] = body_content(*response.body);
        } else if (response.status >= 400) {
            // A route's failure answers the house error body.
            described["content"] = body_content({"application/json", {{"$ref", "#/components/schemas/ErrorResponse"}}});
        }
        responses[std::to_string(response.status)] = std::move(described);
    }
    out["responses"] = std::move(responses);
    return out;
}

std::string method_key(boost::beast::http::verb method) {
    std::string key(boost::beast::http::to_string(method));
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return key;
}

// JSON objects keep the order of insertion: copied through an ordered map, the members come out sorted.
json::object sorted(const json::object &members) {
    std::map<std::string_view, const json::value *> order;
    for (const auto &member : members) order.emplace(member.key(), &member.value());
    json::object out;
    for (const auto &[key, value] : order) out[key] = *value;
    return out;
}

} // namespace

json::object api_document(const Router &router, bool token_required) {
    json::object paths;
    for (const auto &route : router.routes()) {
        if (!route.operation) continue;
        auto &path = paths[route.path];
        if (!path.is_object()) path = json::object();
        path.as_object()[method_key(route.method)] = operation_object(route.name, *route.operation);
    }
    json::object document{{"openapi", "3.0.3"},
                          {"info", info()},
                          {"paths", sorted(paths)},
                          {"components", json::object{{"schemas", sorted(api_components())}}}};
    if (token_required) {
        document["components"].as_object()["securitySchemes"] =
            json::object{{"bearer", json::object{{"type", "http"}, {"scheme", "bearer"}}}};
        document["security"] = json::array{json::object{{"bearer", json::array{}}}};
    }
    return document;
}

} // namespace velk
