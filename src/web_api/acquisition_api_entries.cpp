// The API document entries of the acquisition routes.
#include "web_api/api_operation.hpp"

namespace velk {

namespace {

ApiParameter name_parameter(std::string description) { return {"name", true, std::move(description), text_schema()}; }

// Used by the event and misc data entries, whose query calls this parameter `acquisition`; the
// entries built with name_parameter call it `name`.
ApiParameter acquisition_parameter() {
    return {"acquisition", true, "Name of the acquisition.", text_schema()};
}

// Starts from the plain text schema and narrows it to four permitted values, so that a reader of
// the document sees which kinds exist.
ApiParameter misc_data_type_parameter() {
    boost::json::value schema = text_schema();
    // Four plain strings in braces become a JSON array here, since Boost.JSON makes an object only
    // when each element is a key and value pair.
    schema.as_object()["enum"] = {"readout_metadata", "pedestals_calibration", "timing_calibration", "adc2mv_calibration"};
    return {"type", true, "Kind of misc data.", std::move(schema)};
}

// The flags of show and show-all: each asks for one item of the details.
std::vector<ApiParameter> detail_flags() {
    // `false` marks each flag as optional. Both show and show_all take this list, so a flag added
    // here appears in both entries.
    return {{"path", false, "Include the acquisition's path.", flag_schema()},
            {"metadata", false, "Include the acquisition's metadata as YAML text.", flag_schema()},
            {"len", false, "Include the number of events.", flag_schema()},
            {"chunk_count", false, "Include the number of chunks.", flag_schema()},
            {"total_size", false, "Include the total size in bytes.", flag_schema()}};
}

// Completes a fixed sentence for status 500: "read the event" becomes "Server failed to read the
// event". The argument therefore has to start with a verb and carry no final full stop.
ApiResponse unknown_failure(std::string what) { return {500, "Server failed to " + std::move(what), {}}; }

} // namespace

// Each call builds a new collection and hands it to the caller, so a change made to the result
// does not reach later calls.
ApiOperations acquisition_operations() {
    const std::string tag = "acquisition";
    ApiOperations entries;
    // The description repeats the summary as its first paragraph, then a blank line, then the
    // details. A changed summary has to be changed in both strings.
    entries["create"] = {
        tag, "Create a new acquisition.",
        "Create a new acquisition.\n\nCreates the acquisition's directory in the server's acquisition directory "
        "and writes its metadata there.",
        {name_parameter("Name of the new acquisition.")},
        json_body("AcquisitionMetadata"),
        {{200, "Acquisition created successfully", {}},
         {400, "Invalid name or metadata, or the acquisition already exists", {}},
         unknown_failure("create the acquisition")}};
    // Status 408 is listed because the delete handler asks the storage worker for the current
    // output, and may have it cleared, before the directory is removed.
    entries["delete"] = {
        tag, "Delete an acquisition.",
        "Delete an acquisition.\n\nRemoves the acquisition's directory with all its contents. If it is the "
        "output acquisition, the output is cleared first.",
        {name_parameter("Name of the acquisition.")},
        std::nullopt,
        {{200, "Acquisition deleted successfully", {}},
         {400, "No acquisition with the given name", {}},
         {408, "Storage worker did not respond in time", {}},
         unknown_failure("delete the acquisition")}};
    entries["get_output"] = {tag, "Get the output acquisition.",
                             "Get the output acquisition.\n\nThe acquisition that board events are stored in; "
                             "`name` is null when there is none.",
                             {},
                             std::nullopt,
                             {{200, "Successfully fetched the output acquisition", json_body("OutputAcquisition")},
                              {408, "Storage worker did not respond in time", {}}}};
    // The one `name` parameter written out here instead of taken from name_parameter: it is
    // optional, and leaving it out has a meaning of its own, which is to clear the output.
    entries["set_output"] = {
        tag, "Set the output acquisition.",
        "Set the output acquisition.\n\nBoard events are stored in it from now on. Without `name`, events are "
        "no longer stored.",
        {{"name", false, "Name of the acquisition; absent clears the output.", text_schema()}},
        std::nullopt,
        {{200, "Output acquisition set successfully", {}},
         {400, "No acquisition with the given name", {}},
         {408, "Storage worker did not respond in time", {}}}};
    entries["list"] = {tag, "List all acquisitions.",
                       "List all acquisitions.\n\nThe names of the acquisitions in the server's acquisition directory.",
                       {},
                       std::nullopt,
                       {{200, "Successfully listed acquisitions", json_body("AcquisitionList")}}};
    // Takes its own copy of the flags, so that the name can go in front of them without changing
    // what show_all lists.
    auto show_parameters = detail_flags();
    show_parameters.insert(show_parameters.begin(), name_parameter("Name of the acquisition."));
    entries["show"] = {tag, "Fetch acquisition details.",
                       "Fetch acquisition details.\n\nEach item is included when its flag is true and null otherwise.",
                       std::move(show_parameters),
                       std::nullopt,
                       {{200, "Successfully fetched acquisition details", json_body("AcquisitionDetails")},
                        {400, "No acquisition with the given name", {}},
                        unknown_failure("read the acquisition details")}};
    // No name is taken, so the entry has the five flags alone and no 400 response for an unknown
    // acquisition.
    entries["show_all"] = {tag, "Fetch details for all acquisitions.",
                           "Fetch details for all acquisitions.\n\nThe details of every acquisition, keyed by name; "
                           "each item is included when its flag is true and null otherwise.",
                           detail_flags(),
                           std::nullopt,
                           {{200, "Successfully fetched details", json_body("AllAcquisitionDetails")},
                            unknown_failure("read the acquisition details")}};
    // The schema admits the full unsigned 64-bit range, because the real limit depends on the
    // acquisition; an index past its last event is answered with 400.
    entries["event"] = {tag, "Fetch an event from an acquisition.",
                        "Fetch an event from an acquisition.\n\nThe event's raw bytes as the board sent them.",
                        {acquisition_parameter(),
                         {"index", true, "Index of the event within the whole acquisition.",
                          unsigned_schema(UINT64_MAX)}},
                        std::nullopt,
                        {{200, "Successfully fetched the event", bytes_body()},
                         {400, "No acquisition with the given name, or event index out of bounds", {}},
                         unknown_failure("read the event")}};
    entries["misc_data"] = {tag, "Get misc data from an acquisition",
                            "Get misc data from an acquisition\n\nThe stored bytes of one kind of misc data.",
                            {acquisition_parameter(), misc_data_type_parameter()},
                            std::nullopt,
                            {{200, "Successfully fetched misc data", bytes_body()},
                             {400, "No acquisition with the given name, or no such misc data", {}},
                             unknown_failure("read the misc data")}};
    // Takes raw bytes as the request body, where create takes JSON. The parameters are those of
    // misc_data, so the same query addresses the data for reading and for writing.
    entries["set_misc_data"] = {tag, "Set misc data for an acquisition",
                                "Set misc data for an acquisition\n\nThe request body is stored as it is, replacing "
                                "any earlier data of the same kind.",
                                {acquisition_parameter(), misc_data_type_parameter()},
                                bytes_body(),
                                {{200, "Misc data stored successfully", {}},
                                 {400, "No acquisition with the given name, or unknown kind of misc data", {}},
                                 unknown_failure("store the misc data")}};
    entries["move_acquisition"] = {
        tag, "Move acquisition from one place to another.",
        "Move acquisition from one place to another.\n\nRenames the acquisition within the server's acquisition "
        "directory. An output acquisition that is moved stays the output under its old path.",
        {{"source_name", true, "Name of the acquisition to move.", text_schema()},
         {"dest_name", true, "New name of the acquisition.", text_schema()}},
        std::nullopt,
        {{200, "Acquisition moved successfully", {}},
         {400, "Invalid source or destination name, or the destination already exists", {}},
         unknown_failure("move the acquisition")}};
    return entries;
}

} // namespace velk
