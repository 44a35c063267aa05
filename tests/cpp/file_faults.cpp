/*
 * Decides by call number whether a file write or truncation reaches the C library. The three
 * wrappers at the end ask outcome() first, which numbers calls from one counter they share and
 * compares the number with the range arm() stored. That state is process-wide and atomic, so calls
 * from different threads share one sequence, and a new arm() replaces the previous range.
 */
#include "file_faults.hpp"

#include <dlfcn.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

namespace file_faults {
namespace {

std::atomic<bool> armed{false};
std::atomic<std::uint64_t> counted{0};
std::atomic<std::uint64_t> first_failing{0};
std::atomic<std::uint64_t> failing{0};
std::atomic<bool> writes_short{false};

enum class Outcome { Pass, Fail, Short };

// What becomes of this call; counts it while armed.
Outcome outcome(bool writes) {
    if (!armed.load()) return Outcome::Pass;
    const auto call = counted.fetch_add(1);
    const auto first = first_failing.load();
    // Subtracting avoids overflow: with first 2 and count until_disarmed, first + count would wrap
    // to 1 and nothing would fail.
    if (call < first || call - first >= failing.load()) return Outcome::Pass;
    // A call that goes on with what a short write left fails outright.
    if (writes && writes_short.load() && call == first) return Outcome::Short;
    errno = ENOSPC;
    return Outcome::Fail;
}

template <class Function> Function next(const char *name) {
    // RTLD_NEXT skips this program's own definition, which would otherwise call itself without
    // end.
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

} // namespace

void arm(std::uint64_t first, std::uint64_t count, bool short_writes) {
    counted = 0;
    first_failing = first;
    failing = count;
    writes_short = short_writes;
    // Set last, so a call that finds a fresh arming on also finds its range.
    armed = true;
}

std::uint64_t calls() { return counted.load(); }

void disarm() { armed = false; }

} // namespace file_faults

extern "C" {

ssize_t pwrite(int fd, const void *buf, size_t n, off_t offset) {
    using file_faults::Outcome;
    static const auto real = file_faults::next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    switch (file_faults::outcome(true)) {
    case Outcome::Pass: return real(fd, buf, n, offset);
    // Half of a one-byte write is nothing, so it fails instead of returning 0.
    case Outcome::Short: return n / 2 > 0 ? real(fd, buf, n / 2, offset) : (errno = ENOSPC, -1);
    case Outcome::Fail: break;
    }
    return -1;
}

ssize_t pwritev(int fd, const struct iovec *iov, int count, off_t offset) {
    using file_faults::Outcome;
    static const auto real = file_faults::next<ssize_t (*)(int, const struct iovec *, int, off_t)>("pwritev");
    switch (file_faults::outcome(true)) {
    case Outcome::Pass: return real(fd, iov, count, offset);
    case Outcome::Short: {
        std::size_t total = 0;
        for (int i = 0; i < count; ++i) total += iov[i].iov_len;
        // The caller's array is const, so trimmed copies are written: lengths 2 and 8 give 2 and
        // 3.
        std::vector<iovec> half;
        std::size_t left = total / 2;
        for (int i = 0; i < count && left > 0; ++i) {
            half.push_back(iov[i]);
            half.back().iov_len = std::min(iov[i].iov_len, left);
            left -= half.back().iov_len;
        }
        if (half.empty()) return errno = ENOSPC, -1;
        return real(fd, half.data(), static_cast<int>(half.size()), offset);
    }
    case Outcome::Fail: break;
    }
    return -1;
}

int ftruncate(int fd, off_t length) noexcept {
    static const auto real = file_faults::next<int (*)(int, off_t)>("ftruncate");
    // Passing false rules out Short, so anything but Pass has already set errno.
    return file_faults::outcome(false) == file_faults::Outcome::Pass ? real(fd, length) : -1;
}

} // extern "C"
