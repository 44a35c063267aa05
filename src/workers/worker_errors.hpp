#pragma once
// What the pipeline workers report; only the HTTP layer turns these into responses.
#include <string>

namespace velk {

enum class ConnectionWorkerError { NoConnection, ConnectionFailed, SendFailed };
enum class PackageWorkerError { NotInitialized };
enum class StorageWorkerError { InvalidPath };
enum class AnswerWorkerError { ReceiveTimeout, SendFailed };

// A request that got no reply: the command could not be handed over or nothing answered in time.
struct RequestFailed {
    const char *text; // "<worker> worker request failed; the channels were dropped"
};

} // namespace velk
