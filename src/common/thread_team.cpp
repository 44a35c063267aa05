#include "common/thread_team.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace velk {
namespace {

// How long a kept thread with nothing to do, or a caller waiting for the last helpers, looks again and
// again before it sleeps: waking a sleeping thread takes tens of microseconds (on a virtual machine up
// to a hundred), so a team put to sleep between the calls of a loop over batches spent a tenth of each
// call being woken. A wait of this length spans the gap between such calls and costs little processor
// time once the loop ends. Between looks the waiter yields its core, so that a thread of the team that
// shares it (the caller's, say) goes on meanwhile.
constexpr auto spin_time = std::chrono::microseconds(200);

// Sleeping on a word of the system's futex until it moves on from `value`, and waking up to `count` of
// its sleepers.
void sleep_while(std::atomic<std::uint32_t> &word, std::uint32_t value) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}
void wake(std::atomic<std::uint32_t> &word, int count) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// A word to sleep on until something it stands for changes, and the count of those asleep on it, so
// that whoever makes the change wakes them only when someone sleeps.
struct Bell {
    std::atomic<std::uint32_t> rings = 0, sleepers = 0;

    // Until `looked()` gives a value: looking for `spin_time`, then sleeping until the bell rings.
    template <class Look> auto wait(Look &&looked) {
        const auto deadline = std::chrono::steady_clock::now() + spin_time;
        for (unsigned looks = 1;; ++looks) {
            if (auto found = looked()) return *found;
            sched_yield();
            if (looks % 64 == 0 && std::chrono::steady_clock::now() > deadline) break;
        }
        for (;;) {
            // Counted as a sleeper before the last look (all in one order, seq_cst): the one who makes the
            // change and then rings either is seen by that look or sees the sleeper.
            sleepers.fetch_add(1);
            const std::uint32_t before = rings.load();
            auto found = looked();
            if (!found) sleep_while(rings, before);
            sleepers.fetch_sub(1);
            if (found) return *found;
        }
    }
    // After the change: wakes up to `count` sleepers (each woken helper wakes more, so that no one thread
    // wakes a dozen others one after the other).
    void ring(int count) {
        rings.fetch_add(1);
        if (sleepers.load() > 0) wake(rings, count);
    }
};

// The kept threads and the work in hand. Work is handed out by publishing `order`: a new generation and
// the number of helper indices it has, in one word, so that a thread reads both of the same call. Index
// k is run by kept thread k, which stays on its own core: work split the same way call after call then
// finds its data in that core's caches. Each index is claimed once, by that thread or by the caller,
// which takes those not yet claimed once its own share is done: a helper that the system has not yet
// run then holds no one up. The caller that holds `busy` alone sets `run`, adds claims and publishes.
struct Team {
    static constexpr unsigned helper_bits = 24;
    static constexpr std::uint64_t helper_mask = (std::uint64_t(1) << helper_bits) - 1;
    static std::uint64_t generation(std::uint64_t order) { return order >> helper_bits; }
    static std::uint64_t helpers(std::uint64_t order) { return order & helper_mask; }

    // The last generation in which index k was claimed, a line of its own for each.
    struct alignas(64) Claim {
        std::atomic<std::uint64_t> generation = 0;
    };

    std::atomic<bool> busy = false;
    std::vector<std::unique_ptr<Claim>> claims; // index k at k - 1, one per kept thread
    std::vector<int> cores;                     // those of the first caller, beginning with the one it ran on
    std::atomic<std::uint64_t> order = 0;
    const std::function<void(std::uint64_t)> *run = nullptr;
    std::atomic<std::uint32_t> unfinished = 0;
    Bell work_ready, work_done;

    // Index k of generation `of`, claimed for the caller; false when it was claimed already.
    static bool claim(Claim &claim, std::uint64_t of) {
        std::uint64_t last = claim.generation.load(std::memory_order_relaxed);
        return last < of && claim.generation.compare_exchange_strong(last, of, std::memory_order_acq_rel);
    }
    // Runs index `i` (claimed, so `run` stays until it is done) and counts it finished.
    void run_index(std::uint64_t i) {
        (*run)(i);
        if (unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1) work_done.ring(1);
    }
};

// Never destroyed: kept threads wait on it until the process ends. A child made by fork has none of the
// parent's threads, so it starts from a team of its own.
Team *team = new Team;
thread_local bool on_kept_thread = false;

// The cores the calling thread may run on, beginning with the one it runs on.
std::vector<int> cores_from_here() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cores;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return cores;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) cores.push_back(c);
    }
    const auto here = std::find(cores.begin(), cores.end(), ::sched_getcpu());
    if (here != cores.end()) std::rotate(cores.begin(), here, cores.end());
    return cores;
}

// Each kept thread stays on a core of its own. Woken together after a pause, the system put the threads
// of a team on two thirds of the cores, two to a core for the rest, and left them so for the whole call
// (a decode after a pause took twice as long); helper k takes the k-th core after the first caller's.
void keep_to_core(const std::vector<int> &cores, std::uint64_t number) {
    if (cores.empty()) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cores[number % cores.size()], &set);
    ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set); // advice: on failure it runs anywhere
}

// `seen`: the order published before the thread was started, which is not its work.
void keep_serving(Team *t, std::uint64_t number, Team::Claim *claim, std::uint64_t seen) {
    on_kept_thread = true;
    keep_to_core(t->cores, number);
    for (;;) {
        seen = t->work_ready.wait([&]() -> std::optional<std::uint64_t> {
            const std::uint64_t now = t->order.load(std::memory_order_acquire);
            return Team::generation(now) != Team::generation(seen) ? std::optional(now) : std::nullopt;
        });
        t->work_ready.ring(2);
        if (number <= Team::helpers(seen) && Team::claim(*claim, Team::generation(seen))) t->run_index(number);
    }
}

void start_afresh_after_fork() { team = new Team; }

} // namespace

bool run_on_kept_threads(std::uint64_t helpers, const std::function<void(std::uint64_t)> &run,
                         const std::function<void()> &run_own) {
    static const bool fork_handled = ::pthread_atfork(nullptr, nullptr, start_afresh_after_fork) == 0;
    if (!fork_handled || on_kept_thread || helpers > Team::helper_mask) return false;
    Team *t = team;
    if (t->busy.exchange(true, std::memory_order_acquire)) return false;
    const std::uint64_t previous = t->order.load(std::memory_order_relaxed);
    const std::uint64_t generation = Team::generation(previous) + 1;
    try {
        if (t->claims.empty()) t->cores = cores_from_here();
        t->claims.reserve(helpers);
        while (t->claims.size() < helpers) {
            auto claim = std::make_unique<Team::Claim>();
            std::thread(keep_serving, t, t->claims.size() + 1, claim.get(), previous).detach();
            t->claims.push_back(std::move(claim)); // cannot throw: reserved
        }
    } catch (...) {
        t->busy.store(false, std::memory_order_release);
        return false; // the system would start no more threads now: the caller's own attempt says why
    }
    t->run = &run;
    t->unfinished.store(static_cast<std::uint32_t>(helpers), std::memory_order_relaxed);
    t->order.store(generation << Team::helper_bits | helpers, std::memory_order_release);
    t->work_ready.ring(2);
    run_own();
    for (std::uint64_t k = 1; k <= helpers; ++k) {
        if (Team::claim(*t->claims[k - 1], generation)) t->run_index(k);
    }
    t->work_done.wait([&]() -> std::optional<bool> {
        return t->unfinished.load(std::memory_order_acquire) == 0 ? std::optional(true) : std::nullopt;
    });
    t->run = nullptr;
    t->busy.store(false, std::memory_order_release);
    return true;
}

} // namespace velk
