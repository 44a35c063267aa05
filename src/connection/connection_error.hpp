#pragma once
// The one failure enumeration of every board-link operation. Callers decide on the member alone; where
// the operating system gives a reason an operator needs (an address in use), it is kept as the detail of
// a `ConnectionFailure`.
#include "common/error.hpp"
#include "common/result.hpp"

#include <string>
#include <string_view>

namespace velk {

enum class ConnectionError { ConnectFailed, Dropped, ConfigureFailed, Timeout, ListDevicesFailed, Other };

std::string_view display(ConnectionError error);

// A failure with the system's reason: "receiver 127.0.0.1:5001: Address already in use (os error 98)".
using ConnectionFailure = Error<ConnectionError>;

// Logs a failure as the one ERROR record of the operation `span` (its name with its fields).
void log_failure(std::string_view span, ConnectionError error);

// The span of an operation (its name with its fields) run inside the operation `parent`, if any: the
// records of a setting applied while a device opens carry the opening's context too.
inline std::string nested_span(std::string_view parent, std::string span) {
    return parent.empty() ? span : std::string(parent) + ":" + span;
}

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
