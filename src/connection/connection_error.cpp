/*
 * Gives each link failure a fixed phrase and logs failures as error records that begin with the
 * operation's span.
 */
#include "connection/connection_error.hpp"

#include "common/log_span.hpp"

#include <spdlog/spdlog.h>

namespace velk {

std::string_view display(ConnectionError error) {
    switch (error) {
    case ConnectionError::ConnectFailed: return "failed to connect";
    case ConnectionError::Dropped: return "cannot communicate because the connection was dropped";
    case ConnectionError::ConfigureFailed: return "failed to configure connection";
    case ConnectionError::Timeout: return "operation took too long";
    case ConnectionError::ListDevicesFailed: return "failed to list devices";
    // Shares the text after the switch. Without a default label, compilers can warn about a new
    // member that has no case.
    case ConnectionError::Other: break;
    }
    return "some other error";
}

void log_failure(std::string_view span, ConnectionError error) {
    server_logger().error("{}: error={}", span, display(error));
}

} // namespace velk
