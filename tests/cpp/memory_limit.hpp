#pragma once
// Caps the test process's address space for one scope, so that a reader that would allocate gigabytes
// fails at once with std::bad_alloc instead of exhausting the machine.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>

class AddressSpaceLimit {
  public:
    explicit AddressSpaceLimit(std::uint64_t headroom) {
        ::getrlimit(RLIMIT_AS, &previous_);
        std::uint64_t pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        rlimit limited = previous_;
        limited.rlim_cur = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + headroom;
        if (previous_.rlim_cur == RLIM_INFINITY || limited.rlim_cur < previous_.rlim_cur) {
            ::setrlimit(RLIMIT_AS, &limited);
        }
    }
    ~AddressSpaceLimit() { ::setrlimit(RLIMIT_AS, &previous_); }
    AddressSpaceLimit(const AddressSpaceLimit &) = delete;
    AddressSpaceLimit &operator=(const AddressSpaceLimit &) = delete;

  private:
    rlimit previous_{};
};

constexpr std::uint64_t mebibytes(std::uint64_t n) { return n << 20; }
