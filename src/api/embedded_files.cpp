// Looking up a built-in file by name.
#include "api/embedded_files.hpp"

#include <algorithm>

namespace velk {

const EmbeddedFile *find_embedded_file(std::span<const EmbeddedFile> files, std::string_view name) {
    const auto found = std::find_if(files.begin(), files.end(), [&](const EmbeddedFile &file) { return file.name == name; });
    return found == files.end() ? nullptr : &*found;
}

} // namespace velk
