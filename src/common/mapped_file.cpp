#include "common/mapped_file.hpp"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace velk {
namespace {

// The copy (or other visit) of mapped bytes in progress on this thread, if any, and where to resume
// when it faults.
struct CopyGuard {
    sigjmp_buf resume;
    const std::uint8_t *begin, *end;
};
thread_local CopyGuard *active_copy = nullptr;

struct sigaction previous_handler {};

void on_bus_error(int signal, siginfo_t *info, void *context) {
    CopyGuard *guard = active_copy;
    const auto *at = static_cast<const std::uint8_t *>(info->si_addr);
    // A fault inside the mapped source of this thread's copy; a SIGBUS sent rather than raised by a fault
    // (another handler passing this one on) while the copy runs is taken as that fault.
    if (guard && (info->si_code <= 0 || (at >= guard->begin && at < guard->end))) {
        active_copy = nullptr;
        siglongjmp(guard->resume, 1);
    }
    if (previous_handler.sa_flags & SA_SIGINFO) {
        previous_handler.sa_sigaction(signal, info, context);
    } else if (previous_handler.sa_handler != SIG_DFL && previous_handler.sa_handler != SIG_IGN) {
        previous_handler.sa_handler(signal);
    } else {
        // As without this handler: the faulting access runs again and ends the process.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        ::sigaction(SIGBUS, &fallback, nullptr);
        if (info->si_code <= 0) ::raise(SIGBUS);
    }
}

void catch_bus_errors() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction handler {};
        handler.sa_sigaction = on_bus_error;
        // Not blocked while handled: the jump out of the handler then leaves the signal mask as it was,
        // without the system call that saving and restoring it would take on every copy.
        handler.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
        sigemptyset(&handler.sa_mask);
        ::sigaction(SIGBUS, &handler, &previous_handler);
    });
}

// Nothing with a destructor lives in this frame: the handler may leave it by a jump.
bool guarded_visit(const std::uint8_t *from, std::size_t count, MappedVisit visit, void *context) noexcept {
    CopyGuard guard;
    guard.begin = from;
    guard.end = from + count;
    if (sigsetjmp(guard.resume, 0) != 0) return false;
    active_copy = &guard;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    visit(from, count, context);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    active_copy = nullptr;
    return true;
}

// Every map alive, for passes to let go of their pages together; a map leaves it before it is unmapped.
struct LiveMaps {
    std::mutex mutex;
    std::vector<const MappedFile *> maps;
};

LiveMaps &live_maps() {
    static LiveMaps *maps = new LiveMaps; // never destroyed: maps may go during exit
    return *maps;
}

std::atomic<std::uint64_t> pass_read_bytes{0};

} // namespace

std::unique_ptr<const MappedFile> MappedFile::map(int fd, std::uint64_t length) {
    if (length == 0 || length > SIZE_MAX) return nullptr;
    catch_bus_errors();
    void *bytes = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, fd, 0);
    if (bytes == MAP_FAILED) return nullptr;
    std::unique_ptr<const MappedFile> map(new MappedFile(static_cast<const std::uint8_t *>(bytes), length));
    auto &live = live_maps();
    std::lock_guard lock(live.mutex);
    live.maps.push_back(map.get());
    return map;
}

MappedFile::~MappedFile() {
    {
        auto &live = live_maps();
        std::lock_guard lock(live.mutex);
        if (auto it = std::find(live.maps.begin(), live.maps.end(), this); it != live.maps.end()) {
            *it = live.maps.back();
            live.maps.pop_back();
        }
    }
    ::munmap(const_cast<std::uint8_t *>(bytes_), static_cast<std::size_t>(size_));
}

bool MappedFile::copy(void *to, std::uint64_t offset, std::size_t count) const noexcept {
    if (count == 0) return true; // an empty event has no buffer to copy into
    const auto into = [](const std::uint8_t *bytes, std::size_t n, void *to) { std::memcpy(to, bytes, n); };
    return guarded_visit(bytes_ + offset, count, into, to);
}

bool MappedFile::visit(std::uint64_t offset, std::size_t count, MappedVisit visit, void *context) const noexcept {
    return guarded_visit(bytes_ + offset, count, visit, context);
}

void MappedFile::let_go(std::uint64_t offset, std::uint64_t count) const noexcept {
    static const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t end = std::min(offset + count, size_);
    const std::uint64_t first = offset / page * page;
    if (first >= end) return;
    // Only an advice: a read-only map of a file loses nothing by it, whatever the kernel does.
    ::madvise(const_cast<std::uint8_t *>(bytes_) + first, static_cast<std::size_t>(end - first), MADV_DONTNEED);
}

void MappedFile::note_pass_read(std::uint64_t bytes) noexcept {
    // A load and a store rather than an atomic addition: a single read costs a few hundred nanoseconds,
    // and readers on several threads would contend for the line.
    const std::uint64_t read = pass_read_bytes.load(std::memory_order_relaxed) + bytes;
    if (read < pass_reads_resident_bound) {
        pass_read_bytes.store(read, std::memory_order_relaxed);
        return;
    }
    pass_read_bytes.store(0, std::memory_order_relaxed);
    auto &live = live_maps();
    std::lock_guard lock(live.mutex);
    for (const auto *map : live.maps) map->let_go(0, map->size());
}

const MappedFile *GrowingFileMaps::covering(int fd, std::uint64_t needed, std::uint64_t below) {
    std::lock_guard lock(mutex_);
    const MappedFile *map = current_.load(std::memory_order_relaxed);
    if (cut_ || (map && map->size() >= needed)) return map;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return map;
    const auto length = static_cast<std::uint64_t>(st.st_size);
    if (length < needed || length >= below || (map && length < 2 * map->size())) return map;
    auto grown = MappedFile::map(fd, length);
    if (!grown) return map;
    maps_.push_back(std::move(grown));
    current_.store(maps_.back().get(), std::memory_order_release);
    return maps_.back().get();
}

void GrowingFileMaps::check_length(int fd) {
    const MappedFile *map = current();
    struct stat st {};
    if (map && (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < map->size())) cut();
}

void GrowingFileMaps::let_go(std::uint64_t offset, std::uint64_t count) {
    std::lock_guard lock(mutex_);
    for (const auto &map : maps_) map->let_go(offset, count);
}

void GrowingFileMaps::cut() {
    std::lock_guard lock(mutex_);
    cut_ = true;
    current_.store(nullptr, std::memory_order_release);
}

} // namespace velk
