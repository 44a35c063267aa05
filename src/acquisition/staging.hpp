#pragma once
// Hidden entries that make creating, deleting and replacing files crash-safe: a new acquisition is
// built under a staging name and renamed into place, a deleted one is renamed away before it is
// removed, and a misc-data upload is written to its own staging file before it replaces the old one.
// Whatever a killed process leaves behind carries a staging name: it is never listed and is swept at
// the next start.
#include <filesystem>
#include <string>
#include <string_view>

namespace velk {

// ".velkdaq-<purpose>-<16 random hex digits>"; unique enough to be created exclusively.
std::string new_staging_name(std::string_view purpose);

// Renames `directory` to a staging name beside it, then removes it with everything inside. False when
// the rename failed (the directory is untouched) or the removal failed (the leftover is swept later).
bool remove_directory_staged(const std::filesystem::path &directory);

// Removes the staging leftovers directly inside `root` and inside every directory of `root`. Returns
// how many entries were removed.
std::size_t sweep_staging(const std::filesystem::path &root);

} // namespace velk
