#pragma once
// The version of the package, as the Python module and the API document report it.

namespace velk {

inline constexpr const char *VELKDAQ_VERSION = "0.2.4";

} // namespace velk
