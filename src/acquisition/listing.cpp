// Finding the acquisitions in a root directory, and the size of one on disk.
#include "acquisition/acquisition.hpp"
#include "acquisition/acquisition_names.hpp"

#include <dirent.h>
#include <sys/stat.h>

namespace velk {

// A link to a directory counts, since `stat` follows it. The metadata entry is only looked for,
// not read, and `lstat` finds it even when it is a link whose target is gone.
bool is_acquisition(const std::filesystem::path &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return ::lstat((path / metadata_file_name).c_str(), &st) == 0;
}

// A root that cannot be read gives an empty list, and an error midway ends the list with what was
// gathered so far. The entries come in directory order, unsorted.
std::vector<std::filesystem::path> listed_entries(const std::filesystem::path &root) {
    std::vector<std::filesystem::path> entries;
    std::error_code error;
    std::filesystem::directory_iterator it(root, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (!is_staging_entry(it->path().filename().native())) entries.push_back(it->path());
    }
    return entries;
}

// An entry that does not open is left out without a word, so the result may be shorter than
// `entries`.
std::vector<Acquisition> open_acquisitions(std::span<const std::filesystem::path> entries) {
    std::vector<Acquisition> found;
    for (const auto &path : entries) {
        if (auto opened = Acquisition::open(path)) found.push_back(std::move(opened).value());
    }
    return found;
}

std::vector<Acquisition> list_acquisitions(const std::filesystem::path &root) {
    return open_acquisitions(listed_entries(root));
}

// Directories add only what lies in them, not their own size. Links are counted as themselves and
// never followed, so the recursion cannot run in a circle.
Result<DirectorySizes, AcquisitionError> dir_sizes(const std::filesystem::path &directory) {
    const auto failed = fail(access_error("failed to read acquisition"));
    std::error_code error;
    std::filesystem::directory_iterator entries(directory, error);
    if (error) return failed;
    DirectorySizes total;
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) return failed;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) return failed;
        if (S_ISDIR(st.st_mode)) {
            auto inner = dir_sizes(it->path());
            if (!inner) return inner;
            total.apparent += inner->apparent;
            total.allocated += inner->allocated;
        } else {
            total.apparent += static_cast<std::uint64_t>(st.st_size);
            // st_blocks counts 512-byte units whatever the file system's block size.
            total.allocated += static_cast<std::uint64_t>(st.st_blocks) * 512;
        }
    }
    // A failed increment turns the iterator into the end iterator, which stops the loop before its
    // own check; without this one a partial total would pass as complete.
    if (error) return failed;
    return total;
}

Result<std::uint64_t, AcquisitionError> dir_size(const std::filesystem::path &directory) {
    return dir_sizes(directory).transform([](const DirectorySizes &sizes) { return sizes.apparent; });
}

} // namespace velk
