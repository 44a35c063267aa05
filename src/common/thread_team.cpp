#include "common/thread_team.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace velk {
namespace {

// One piece of work at a time: `run(i)` for i = 1 .. helpers, each index taken by whichever kept thread
// wakes first.
struct Team {
    std::mutex mutex;
    std::condition_variable work_ready, work_done;
    std::uint64_t started = 0;
    bool busy = false;
    const std::function<void(std::uint64_t)> *run = nullptr;
    std::uint64_t helpers = 0, next = 1, unfinished = 0;
};

// Never destroyed: kept threads wait on it until the process ends. A child made by fork has none of the
// parent's threads, so it starts from a team of its own.
Team *team = new Team;
thread_local bool on_kept_thread = false;

void keep_serving(Team *t) {
    on_kept_thread = true;
    std::unique_lock lock(t->mutex);
    for (;;) {
        t->work_ready.wait(lock, [&] { return t->run && t->next <= t->helpers; });
        const std::uint64_t index = t->next++;
        const auto *run = t->run;
        lock.unlock();
        (*run)(index);
        lock.lock();
        if (--t->unfinished == 0) t->work_done.notify_all();
    }
}

void start_afresh_after_fork() { team = new Team; }

} // namespace

bool run_on_kept_threads(std::uint64_t helpers, const std::function<void(std::uint64_t)> &run,
                         const std::function<void()> &run_own) {
    static const bool fork_handled = ::pthread_atfork(nullptr, nullptr, start_afresh_after_fork) == 0;
    if (!fork_handled || on_kept_thread) return false;
    Team *t = team;
    std::unique_lock lock(t->mutex);
    if (t->busy) return false;
    try {
        for (; t->started < helpers; ++t->started) std::thread(keep_serving, t).detach();
    } catch (...) {
        return false; // the system would start no more threads now: the caller's own attempt says why
    }
    t->busy = true;
    t->run = &run;
    t->helpers = helpers;
    t->next = 1;
    t->unfinished = helpers;
    lock.unlock();
    t->work_ready.notify_all();
    run_own();
    lock.lock();
    t->work_done.wait(lock, [&] { return t->unfinished == 0; });
    t->run = nullptr;
    t->helpers = 0;
    t->busy = false;
    return true;
}

} // namespace velk
