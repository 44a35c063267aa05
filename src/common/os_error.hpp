#pragma once
#include <cstring>
#include <string>

namespace velk {

// The text of an operating-system error as users see it in messages: "Is a directory (os error 21)".
inline std::string os_error_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

} // namespace velk
