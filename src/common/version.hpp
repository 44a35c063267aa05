#pragma once
// The version of the package, as the Python module and the API document report it.

namespace velk {

// Set by the build from the project version, the one place it is written.
inline constexpr const char *VELKDAQ_VERSION = VELKDAQ_PROJECT_VERSION;

} // namespace velk
