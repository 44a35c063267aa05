/*
 * Installs the server's log output at most once per process. setup_default_global_logging picks a
 * directory and hands it to install_logging, which creates it, opens the first file and passes a
 * console and a file sink to route_server_records. From then on PeriodFileSink derives a file name
 * from each record's own time and switches files when that name changes.
 */
#include "common/log_handler.hpp"

#include "common/log_span.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace velk {
namespace {

std::mutex install_mutex;
bool installed = false;

// Appends to the file of the current period, opening the next one when the period changes.
class PeriodFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    PeriodFileSink(std::filesystem::path directory, bool daily) : directory_(std::move(directory)), daily_(daily) {}
    ~PeriodFileSink() override {
        if (file_) std::fclose(file_);
    }
    bool open_current() { return reopen(std::time(nullptr)); }

  protected:
    // The base class holds its mutex during this call, so file_ and current_name_ need no lock of
    // their own. A failed reopen drops this record but leaves current_name_ unchanged, so the next
    // record tries again.
    void sink_it_(const spdlog::details::log_msg &message) override {
        const auto now = std::chrono::system_clock::to_time_t(message.time);
        if (log_file_name(::getpid(), now, daily_) != current_name_ && !reopen(now)) return;
        spdlog::memory_buf_t formatted;
        formatter_->format(message, formatted);
        std::fwrite(formatted.data(), 1, formatted.size(), file_);
        std::fflush(file_);
    }
    void flush_() override {
        if (file_) std::fflush(file_);
    }

  private:
    bool reopen(std::time_t now) {
        auto name = log_file_name(::getpid(), now, daily_);
        // Logs name clients, routes and arguments: only the user may read them.
        const int descriptor = ::open((directory_ / name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (descriptor < 0) return false;
        std::FILE *next = ::fdopen(descriptor, "a");
        if (!next) {
            ::close(descriptor);
            return false;
        }
        // The old file is closed only once its successor is open, so a failure above leaves the
        // sink's state as it was.
        if (file_) std::fclose(file_);
        file_ = next;
        current_name_ = std::move(name);
        return true;
    }
    std::filesystem::path directory_;
    bool daily_;
    std::FILE *file_ = nullptr;
    std::string current_name_;
};

} // namespace

// For pid 42 at 14:20 UTC the hourly name starts with "proc 42." and ends in "-14" until 15:00;
// the daily form has no hour.
std::string log_file_name(long pid, std::time_t now, bool daily_rotation) {
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, daily_rotation ? "%Y-%m-%d" : "%Y-%m-%d-%H", &utc);
    return "proc " + std::to_string(pid) + "." + stamp;
}

Result<void, LogInstallError> install_logging(const LogConfiguration &configuration) {
    std::lock_guard lock(install_mutex);
    if (installed) return fail(LogInstallError::AlreadyInstalled);

    const std::string directive = std::string("velkdaq_core=") + (configuration.debug ? "debug" : "info");
    ::setenv("_LOG_LEVEL", directive.c_str(), 1);
    const auto level = configuration.debug ? spdlog::level::debug : spdlog::level::info;

    std::error_code error;
    std::filesystem::create_directories(configuration.log_directory, error);
    if (error) return fail(LogInstallError::DirectoryCreation);
    (void)::chmod(configuration.log_directory.c_str(), 0700);
    auto file = std::make_shared<PeriodFileSink>(configuration.log_directory, configuration.daily_rotation);
    if (!file->open_current()) return fail(LogInstallError::DirectoryCreation);
    // The pattern writes a literal Z after the time, so UTC must be asked for: spdlog formats
    // local time by default, as the console sink below does.
    file->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %l %n [thread %t]: %v",
                                                                    spdlog::pattern_time_type::utc));
    auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    console->set_pattern("%H:%M:%S.%e %^%l%$ %v");

    // Records of the server module only pass: the acquisition library logs through a logger of its own.
    route_server_records({console, file}, level);
    // Set last, so an attempt that failed above can be repeated.
    installed = true;
    return {};
}

Result<void, LogInstallError> setup_default_global_logging() {
    {
        // This lock must end before install_logging takes the same non-recursive mutex. That
        // function checks again, which settles a race between two callers.
        std::lock_guard lock(install_mutex);
        if (installed) return fail(LogInstallError::AlreadyInstalled);
    }
    std::filesystem::path data;
    if (const char *xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
        data = xdg;
    } else if (const char *home = std::getenv("HOME"); home && *home) {
        data = std::filesystem::path(home) / ".local" / "share";
    } else {
        return fail(LogInstallError::NoDefaultDirectory);
    }
    return install_logging({data / "Velk Labs" / "logs", false, true});
}

} // namespace velk
