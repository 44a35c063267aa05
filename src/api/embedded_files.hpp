#pragma once
// Files built into the program (the documentation page's application, the debug panel), served from
// memory so that nothing is read from disk or fetched at run time.
#include <span>
#include <string_view>

namespace velk {

struct EmbeddedFile {
    std::string_view name; // the file name, without folders
    std::string_view bytes;
};

// The documentation page's files, from the packaged Swagger UI distribution.
std::span<const EmbeddedFile> swagger_ui_files();
// The debug panel page.
std::span<const EmbeddedFile> debug_panel_files();

// The file named `name` in `files`, or null.
const EmbeddedFile *find_embedded_file(std::span<const EmbeddedFile> files, std::string_view name);

} // namespace velk
