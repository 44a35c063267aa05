#pragma once
// Ctrl-C for serve operations. The process's interrupt handler is chained, not replaced: whatever
// handler was installed before (in Python, the one that raises KeyboardInterrupt) still runs.
#include "common/file_descriptor.hpp"

namespace velk {

class InterruptSubscription {
  public:
    // Installs the chaining handler on first use; the returned descriptor becomes readable on SIGINT.
    InterruptSubscription();
    ~InterruptSubscription();
    InterruptSubscription(const InterruptSubscription &) = delete;
    InterruptSubscription &operator=(const InterruptSubscription &) = delete;

    bool valid() const { return read_end_.valid(); }
    // A new descriptor on the readable end, owned by the caller.
    int duplicate_read_end() const;

  private:
    FileDescriptor read_end_;
    int slot_ = -1;
};

} // namespace velk
