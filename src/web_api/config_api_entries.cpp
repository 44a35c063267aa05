// The API document entries of the routes that configure and inspect the server.
#include "web_api/api_operation.hpp"

namespace velk {

ApiOperations config_operations() {
    ApiOperations entries;
    entries["set_packager_configuration"] = {
        "config",
        "and answers from the data stream.",
        "and answers from the data stream.\n\nSetting the stop words will also (re)start the packager.",
        {{"model", true, "Board model", text_schema()},
         {"events", true, "Hex-encoded stop word for events.", text_schema()},
         {"answers", true, "Hex-encoded stop word for answers.", text_schema()}},
        std::nullopt,
        {{200, "Set stop words successfully", {}}, {400, "Stop words were not valid hex", {}}}};
    entries["shutdown"] = {"config",
                           "Shut down the server.",
                           "Shut down the server.",
                           {},
                           std::nullopt,
                           {{200, "The server's workers were stopped; the response body is empty", {}}}};
    entries["debug_info"] = {"config",
                             "Get debug information",
                             "Get debug information",
                             {},
                             std::nullopt,
                             {{200, "Successfully retrieved system info", json_body("SystemInfo")},
                              {500, "Failed to retrieve system info", {}}}};
    return entries;
}

} // namespace velk
