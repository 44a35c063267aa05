#pragma once
// The one failure enumeration of every board-link operation. The cause a device or the operating
// system reports is dropped: callers decide on the member alone.
#include "common/result.hpp"

#include <string_view>

namespace velk {

enum class ConnectionError { ConnectFailed, Dropped, ConfigureFailed, Timeout, ListDevicesFailed, Other };

std::string_view display(ConnectionError error);

// Logs a failure as the one ERROR record of the operation `span` (its name with its fields).
void log_failure(std::string_view span, ConnectionError error);

// Success when `succeeded`, else `error`, logged as the ERROR record of `span`.
inline Result<void, ConnectionError> succeed_or(bool succeeded, ConnectionError error,
                                                std::string_view span) {
    if (succeeded) return {};
    log_failure(span, error);
    return fail(error);
}

// `result`, with its failure logged as the ERROR record of `span`.
template <class T>
Result<T, ConnectionError> logged(std::string_view span, Result<T, ConnectionError> result) {
    if (!result) log_failure(span, result.error());
    return result;
}

} // namespace velk
