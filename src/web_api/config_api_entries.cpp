// The API document entries of the routes that configure and inspect the server.
#include "web_api/api_operation.hpp"

namespace velk {

// Builds a new table on each call, keyed by route name. Entries are filled by position: tag,
// summary, description, parameters, request body, responses. Two neighbouring strings swapped by
// mistake would still compile. A parameter's second value tells whether it is required, and {} as
// a response's third value leaves its body undescribed.
ApiOperations config_operations() {
    ApiOperations entries;
    // The model name and the two hex strings get the same text schema, so the hex rule stands only
    // in the descriptions and the 400 response.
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
    // The schema is named by a string, so a rename of SystemInfo has to be repeated here.
    entries["debug_info"] = {"config",
                             "Get debug information",
                             "Get debug information",
                             {},
                             std::nullopt,
                             {{200, "Successfully retrieved system info", json_body("SystemInfo")},
                              {500, "Failed to retrieve system info", {}}}};
    // Adjacent literals join without a separator, so each piece but the last must end in its own
    // space.
    entries["status"] = {"config",
                         "Get the status of the recording",
                         "Get the status of the recording: the output acquisition, events and bytes stored into it "
                         "with their rates over the last second, the data format, the board link, what was lost and "
                         "why, the last error of each stage, and the free space left for the output.",
                         {},
                         std::nullopt,
                         {{200, "The status of the recording", json_body("ServerStatus")}}};
    // The limit of 20 stands in the parameter text, the schema and the 400 text, which must change
    // together. It is a ceiling: with waveforms=20 and 3 events stored in a second, at most 3
    // waveform events go out. ApiBody is built directly because the content type is
    // text/event-stream, not JSON.
    entries["events"] = {
        "config",
        "Watch the recording live",
        "Watch the recording live: a stream of Server-Sent Events. Event \"status\" carries the status object "
        "(as GET /server/status) once a second; with `waveforms`, event \"waveform\" carries the latest stored "
        "event decoded for display (its index, model, whether pedestals were subtracted, and per channel the "
        "samples and window labels), at most that many times a second and only when a new event was stored. "
        "At most 4 streams are open at once; past that the request is refused with 408.",
        {{"waveforms", false, "Waveform events a second, 0 to 20; absent: none.", unsigned_schema(20)}},
        std::nullopt,
        {{200, "A stream of events until the client closes it", ApiBody{"text/event-stream", text_schema()}},
         {400, "`waveforms` is not a number from 0 to 20", {}},
         {408, "Too many live streams are open; try again later", {}}}};
    return entries;
}

} // namespace velk
