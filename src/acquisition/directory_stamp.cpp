#include "acquisition/directory_stamp.hpp"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <cstdint>

namespace velk {
namespace {

bool same_time(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::int64_t nanoseconds(const timespec &t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// Several ticks of the kernel's coarse clock, which is at most 10 ms at the slowest tick rate.
constexpr std::int64_t fine_margin_ns = 50'000'000;
// FAT's two-second steps, with a second to spare.
constexpr std::int64_t coarse_margin_seconds = 2;

// The local file systems that stamp from the kernel's clock in nanoseconds. A change time without a
// fraction of a second comes from one that stamps in whole seconds (ext4 with small inodes, for one).
bool fine_grained(const std::filesystem::path &directory, const timespec &changed) {
    if (changed.tv_nsec == 0) return false;
    struct statfs fs {};
    if (::statfs(directory.c_str(), &fs) != 0) return false;
    switch (static_cast<std::uint32_t>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC: return true;
    default: return false;
    }
}

} // namespace

bool change_time_over(const timespec &changed, const timespec &now, bool fine_grained) {
    if (fine_grained) return nanoseconds(now) - nanoseconds(changed) >= fine_margin_ns;
    return now.tv_sec - changed.tv_sec > coarse_margin_seconds;
}

std::optional<DirectoryStamp> DirectoryStamp::of(const std::filesystem::path &directory) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0) return std::nullopt;
    return DirectoryStamp{st.st_dev, st.st_ino, st.st_mtim, st.st_ctim, st.st_size, st.st_nlink, now};
}

bool DirectoryStamp::same_status(const DirectoryStamp &other) const {
    return device == other.device && inode == other.inode && same_time(modified, other.modified) &&
           same_time(changed, other.changed) && size == other.size && links == other.links;
}

bool DirectoryStamp::settled(const std::filesystem::path &directory) const {
    if (change_time_over(changed, taken, false)) return true;
    return change_time_over(changed, taken, true) && fine_grained(directory, changed);
}

} // namespace velk
