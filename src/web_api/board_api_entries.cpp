// The API document entries of the board routes, attached when their routes are registered.
#include "web_api/api_operation.hpp"

namespace velk {

// The keys "write" and "read" are the names under which `add_board_routes` registers its two
// routes, and the name of a route also becomes its `operationId` in the document. The wording here
// is held separately from the entries passed to the router there, so a change to one does not
// reach the other.
ApiOperations board_operations() {
    ApiOperations entries;
    // The braces fill `ApiOperation` directly, in the order of its members, without `api_entry`.
    // That is why the description starts by repeating the summary and an empty line, which
    // `api_entry` would otherwise put in front. The empty braces after the description mean no
    // query parameters, and those that end a response mean it has no body to describe.
    entries["write"] = {"board",
                        "Send non-read command(s) to the board.",
                        "Send non-read command(s) to the board.\n"
                        "\n"
                        "Sends one or more commands which are not \"read\" commands.\n"
                        "This will write the commands to the board as quickly as possible,\n"
                        "in the same order that the commands are given.\n"
                        "\n"
                        "Sending a \"read\" command using this method is discouraged, since it\n"
                        "may misalign the responses for true read commands for the ASIC since\n"
                        "they do not support command IDs.",
                        {},
                        json_body("DataPackages"),
                        {{200, "Data written successfully", {}},
                         {409, "No board connection", {}},
                         {500, "Server failed to write data", {}}}};
    // The commands travel in the body of a GET, which browsers do not send; the description says so,
    // since the documentation page cannot try this route out.
    entries["read"] = {"board",
                       "Read register(s) on the board",
                       "Read register(s) on the board\n"
                       "\n"
                       "Sends one or more \"read\" commands to the board, awaits the responses,\n"
                       "and returns them as part of the response. If successful, the responses\n"
                       "are guaranteed to be in the same order as the corresponding commands.\n"
                       "\n"
                       "The commands and answers are both hex strings.\n"
                       "\n"
                       "The commands are sent as the JSON body of this GET request, which a web browser "
                       "cannot send: use an HTTP client that can.",
                       {},
                       json_body("DataPackages"),
                       {{200, "Read data successfully", json_body("DataPackages")},
                        {408, "Board did not send a response in time", {}},
                        {409, "No board connection", {}},
                        {500, "Server failed to read data", {}}}};
    return entries;
}

} // namespace velk
