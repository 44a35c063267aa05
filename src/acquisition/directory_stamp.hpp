#pragma once
// What a directory's status tells of changes to its entries. Adding, removing or renaming an entry sets
// the directory's change time from the file system's clock, which ticks coarsely: two changes within one
// tick may leave the very same status behind. A status taken once the tick of its change time was over
// is settled: any later change shows as another status. The change time is used rather than the
// modification time, which anyone may set back.
#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <optional>

namespace velk {

struct DirectoryStamp {
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    timespec changed{};
    off_t size = 0;
    nlink_t links = 0;
    timespec taken{}; // the clock, read just before the status

    // The status of `directory` now, or nothing when it has none (removed, moved away, unreadable parent).
    static std::optional<DirectoryStamp> of(const std::filesystem::path &directory);
    // Whether both show the same directory in the same state.
    bool same_status(const DirectoryStamp &other) const;
    // Whether a later change of `directory` will show as another status.
    bool settled(const std::filesystem::path &directory) const;
};

// Whether a time stamp `changed`, of a file system whose clock is fine-grained or not, can no longer be
// given to a later change at `now` (read before the stamp): past a few of the kernel's clock ticks for
// the local file systems that stamp in nanoseconds, past two seconds for any other (FAT stamps in steps of
// two seconds; a network file system stamps from another machine's clock).
bool change_time_over(const timespec &changed, const timespec &now, bool fine_grained);

} // namespace velk
