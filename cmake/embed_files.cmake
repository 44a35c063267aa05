# Writes a C++ source that holds the bytes of FILES (a list of paths) and a function FUNCTION returning
# them by file name, so the program serves them from memory. Run as: cmake -DOUTPUT=... -DFUNCTION=...
# -DFILES="a|b" -P embed_files.cmake
string(REPLACE "|" ";" FILES "${FILES}")
set(definitions "")
set(table "")
set(index 0)
foreach(path IN LISTS FILES)
  get_filename_component(name "${path}" NAME)
  file(READ "${path}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # A trailing zero keeps the array non-empty for an empty file; it is not part of the contents.
  string(APPEND definitions "const unsigned char file${index}[] = {${bytes}0};\n")
  string(APPEND table "    {\"${name}\", std::string_view(reinterpret_cast<const char *>(file${index}), sizeof file${index} - 1)},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated at build time by cmake/embed_files.cmake; do not edit.
#include \"api/embedded_files.hpp\"

namespace velk {

namespace {

${definitions}
const EmbeddedFile files[] = {
${table}};

} // namespace

std::span<const EmbeddedFile> ${FUNCTION}() { return files; }

} // namespace velk
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
