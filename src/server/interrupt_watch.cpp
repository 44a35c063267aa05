/*
 * Passes SIGINT on to subscribers through pipes. The handler, installed once per process, writes a
 * byte to the pipe in each taken slot and then calls whichever handler was there before. A
 * subscription claims a slot when constructed and frees it when destroyed, so the table of atomics
 * is the state shared between ordinary code and the signal handler.
 */
#include "server/interrupt_watch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>

namespace velk {
namespace {

constexpr std::size_t max_subscribers = 64;
// Write ends of the subscribers' pipes, biased by one so that zero-initialisation means "free".
std::array<std::atomic<int>, max_subscribers> subscriber_fds{};
struct sigaction previous_action {};
std::once_flag installed;

void on_interrupt(int signal, siginfo_t *info, void *context) {
    // `write` may change errno, which the interrupted code may be about to read.
    const int saved_errno = errno;
    for (auto &fd : subscriber_fds) {
        // Undoes the bias: a stored 8 means descriptor 7, and a free slot's 0 becomes -1 and is
        // skipped.
        const int target = fd.load() - 1;
        if (target >= 0) {
            const char byte = 1;
            (void)!::write(target, &byte, 1);
        }
    }
    errno = saved_errno;
    if (previous_action.sa_flags & SA_SIGINFO) {
        if (previous_action.sa_sigaction) previous_action.sa_sigaction(signal, info, context);
    } else if (previous_action.sa_handler != SIG_DFL && previous_action.sa_handler != SIG_IGN &&
               previous_action.sa_handler != nullptr) {
        previous_action.sa_handler(signal);
    }
}

void install_handler() {
    struct sigaction action {};
    action.sa_sigaction = on_interrupt;
    // SA_RESTART lets many interrupted system calls resume instead of failing with EINTR.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &previous_action);
}

} // namespace

InterruptSubscription::InterruptSubscription() {
    std::call_once(installed, install_handler);
    int fds[2];
    // Non-blocking, so that a full pipe cannot stall the signal handler.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    for (std::size_t i = 0; i < max_subscribers; ++i) {
        // Reset on every round, because a failed exchange overwrites it with the slot's current
        // value.
        int expected = 0;
        if (subscriber_fds[i].compare_exchange_strong(expected, fds[1] + 1)) {
            slot_ = static_cast<int>(i);
            read_end_ = FileDescriptor(fds[0]);
            return;
        }
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

InterruptSubscription::~InterruptSubscription() {
    if (slot_ >= 0) {
        const int fd = subscriber_fds[slot_].exchange(0) - 1;
        if (fd >= 0) ::close(fd);
    }
}

int InterruptSubscription::duplicate_read_end() const { return ::fcntl(read_end_.get(), F_DUPFD_CLOEXEC, 0); }

} // namespace velk
