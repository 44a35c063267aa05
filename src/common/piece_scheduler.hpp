#pragma once
// Runs the pieces 0 .. count - 1 of a job on a few threads of its own and hands their results to the
// calling thread in piece order. At most `in_flight` pieces are being made or waiting to be taken at any
// time, so results that hold much memory (decoded batches) or that the caller must see in order (files
// named once every one before them is whole) never pile up behind a slow piece or a slow caller.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace velk {

template <class Value> class PieceScheduler {
  public:
    // Makes piece `piece` on worker `thread` (0 .. threads - 1, for state a thread keeps from piece to
    // piece). `stop` is asked for once the caller stops the scheduler: a long piece may end early, its
    // result dropped.
    using Make = std::function<Value(std::uint64_t piece, std::uint64_t thread, std::stop_token stop)>;

    // Starts min(threads, in_flight, pieces) workers, at least one when there is a piece.
    PieceScheduler(std::uint64_t pieces, std::uint64_t threads, std::uint64_t in_flight, Make make)
        : pieces_(pieces), in_flight_(std::max<std::uint64_t>(in_flight, 1)), make_(std::move(make)),
          slots_(std::min(pieces_, in_flight_)) {
        const std::uint64_t workers = std::min({std::max<std::uint64_t>(threads, 1), in_flight_, pieces_});
        workers_.reserve(workers);
        for (std::uint64_t t = 0; t < workers; ++t) workers_.emplace_back([this, t] { work(t); });
    }
    ~PieceScheduler() { stop(); }
    PieceScheduler(const PieceScheduler &) = delete;
    PieceScheduler &operator=(const PieceScheduler &) = delete;

    // The next piece's result, in piece order, once it is made. Nothing when `wait` passes first, when
    // every piece has been taken (`finished`) or after `stop`. A piece that threw rethrows here, in its
    // turn; no piece after it is started, and the scheduler is stopped. Several threads may take at
    // once: each piece goes to one of them, and none is left waiting once the pieces run out.
    std::optional<Value> take(std::chrono::milliseconds wait) {
        return take_when([&](auto &lock, auto made) { return ready_.wait_for(lock, wait, made); });
    }
    // The same, waiting as long as the piece takes.
    std::optional<Value> take() {
        return take_when([&](auto &lock, auto made) {
            ready_.wait(lock, made);
            return true;
        });
    }

    // Every piece has been taken.
    bool finished() const {
        std::lock_guard lock(mutex_);
        return taken_ == pieces_;
    }

    // Starts no further piece, asks those being made to stop and waits for them to end, dropping every
    // result not yet taken; a caller waiting in `take` gets nothing. Stopping twice, or from two threads,
    // is stopping once.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        stop_.request_stop();
        room_.notify_all();
        ready_.notify_all();
        std::call_once(joined_, [this] {
            for (auto &worker : workers_) worker.join();
        });
        std::lock_guard lock(mutex_);
        for (auto &slot : slots_) slot = Slot{};
    }

  private:
    struct Slot {
        bool made = false;
        std::optional<Value> value;
        std::exception_ptr failure;
    };

    template <class Wait> std::optional<Value> take_when(Wait &&wait) {
        std::unique_lock lock(mutex_);
        // The slot is looked up on every wake-up: another caller may have taken the piece this one
        // waited for.
        const auto over = [&] { return stopped_ || taken_ == pieces_; };
        const auto next = [&]() -> Slot & { return slots_[taken_ % slots_.size()]; };
        if (!wait(lock, [&] { return over() || next().made; }) || over()) return std::nullopt;
        Slot made = std::exchange(next(), Slot{});
        ++taken_;
        // Another caller must not take a piece after the one that threw while this one stops the rest.
        if (made.failure) stopped_ = true;
        lock.unlock();
        room_.notify_all();
        ready_.notify_all(); // a caller waiting as the last piece goes
        if (made.failure) {
            stop();
            std::rethrow_exception(made.failure);
        }
        return std::move(made.value);
    }

    void work(std::uint64_t thread) {
        const std::stop_token stop = stop_.get_token();
        std::unique_lock lock(mutex_);
        for (;;) {
            // A piece starts only once it is within `in_flight` of the next to be taken.
            room_.wait(lock, stop, [&] { return halted_ || next_ == pieces_ || next_ < taken_ + in_flight_; });
            if (stop.stop_requested() || halted_ || next_ == pieces_) return;
            const std::uint64_t piece = next_++;
            lock.unlock();
            Slot made{true, std::nullopt, nullptr};
            try {
                made.value.emplace(make_(piece, thread, stop));
            } catch (...) {
                made.failure = std::current_exception();
            }
            lock.lock();
            if (made.failure) halted_ = true;
            slots_[piece % slots_.size()] = std::move(made);
            ready_.notify_all();
            if (halted_) room_.notify_all();
        }
    }

    const std::uint64_t pieces_, in_flight_;
    const Make make_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;    // a piece was made or taken, or the scheduler stopped
    std::condition_variable_any room_; // a piece was taken, or the workers are to end
    std::vector<Slot> slots_;          // piece p waits in slot p % size until taken
    std::uint64_t next_ = 0;           // the next piece to start
    std::uint64_t taken_ = 0;          // pieces handed to the caller
    bool halted_ = false;              // a piece threw: none after it starts
    bool stopped_ = false;
    std::stop_source stop_;
    std::once_flag joined_;
    std::vector<std::thread> workers_;
};

} // namespace velk
