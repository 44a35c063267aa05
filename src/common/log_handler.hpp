#pragma once
// Process-wide logging of the server: compact lines on the console and full lines in hourly files
// "proc <pid>.<YYYY-MM-DD-HH>" (UTC) under the user's data directory, "Velk Labs/logs".
#include "common/result.hpp"

#include <filesystem>
#include <string_view>

namespace velk {

enum class LogInstallError { AlreadyInstalled, DirectoryCreation, NoDefaultDirectory };

constexpr std::string_view display(LogInstallError error) {
    switch (error) {
    case LogInstallError::AlreadyInstalled: return "failed to set global default subscriber";
    case LogInstallError::DirectoryCreation: return "failed to create log directory";
    case LogInstallError::NoDefaultDirectory: break;
    }
    return "could not determine default directory";
}

struct LogConfiguration {
    std::filesystem::path log_directory;
    bool daily_rotation = false;
    bool debug = true;
};

// Installs logging once per process. A second installation fails with `AlreadyInstalled` before it
// creates anything.
Result<void, LogInstallError> install_logging(const LogConfiguration &configuration);
// The defaults: the XDG data directory (else ~/.local/share), "Velk Labs", "logs"; hourly files; debug.
Result<void, LogInstallError> setup_default_global_logging();
// The file name the file sink uses for a moment in time.
std::string log_file_name(long pid, std::time_t now, bool daily_rotation);

} // namespace velk
