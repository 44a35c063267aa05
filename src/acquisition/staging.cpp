/*
 * Makes staging names, deletes directories by way of such a name, and sweeps up what was left
 * under them. Deletion renames first, so an interrupted removal leaves a tree that `sweep_staging`
 * recognises by its name and finishes.
 */
#include "acquisition/staging.hpp"

#include "acquisition/acquisition_names.hpp"
#include "acquisition/misc_data.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/random.h>

#include <cstdint>

namespace velk {
namespace fs = std::filesystem;

std::string new_staging_name(std::string_view purpose) {
    std::uint64_t random = 0;
    // The counter keeps two fallback names apart even within one clock tick.
    if (::getrandom(&random, sizeof random, 0) != sizeof random) {
        static std::atomic<std::uint64_t> fallback{0};
        random = static_cast<std::uint64_t>(::getpid()) << 32 ^ ++fallback ^
                 static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return fmt::format("{}{}-{:016x}", staging_prefix, purpose, random);
}

bool remove_directory_staged(const fs::path &directory) {
    // A sibling name keeps the rename within one parent directory.
    const auto away = directory.parent_path() / new_staging_name("deleting");
    // `RENAME_NOREPLACE` makes a name clash fail instead of replacing an empty directory.
    if (::renameat2(AT_FDCWD, directory.c_str(), AT_FDCWD, away.c_str(), RENAME_NOREPLACE) != 0) return false;
    std::error_code error;
    fs::remove_all(away, error);
    return !error;
}

namespace {

// Staging files of misc-data uploads, including the fixed names that older servers used.
bool is_upload_leftover(std::string_view name) {
    if (is_staging_entry(name)) return true;
    for (auto kind : all_misc_data_kinds) {
        if (name == fmt::format(".{}.partial", misc_data_file_name(kind))) return true;
    }
    return false;
}

std::size_t remove_entry(const fs::path &path) {
    std::error_code error;
    const auto removed = fs::remove_all(path, error);
    // A whole tree counts as one entry, and a removal that fails partway counts as none.
    return error ? 0 : static_cast<std::size_t>(removed > 0);
}

} // namespace

std::size_t sweep_staging(const fs::path &root) {
    std::size_t removed = 0;
    std::error_code error;
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename().string();
        if (is_staging_entry(name)) {
            removed += remove_entry(it->path());
            continue;
        }
        std::error_code kind_error;
        // `is_directory` follows links, so the symlink test keeps the sweep inside `root`.
        if (!it->is_directory(kind_error) || it->is_symlink(kind_error)) continue;
        std::error_code inner_error;
        // An error here ends this directory's pass only; the outer loop goes on.
        for (fs::directory_iterator inner(it->path(), inner_error); !inner_error && inner != end; inner.increment(inner_error)) {
            if (is_upload_leftover(inner->path().filename().string())) removed += remove_entry(inner->path());
        }
    }
    return removed;
}

} // namespace velk
