/*
 * Matches the board's answers to waiting reads by command id. A read stamps its id with
 * frame_command, registers through expect before the command is written, then awaits wait_until;
 * deliver passes the answer through the waiter's channel or files it as unclaimed. One mutex
 * guards the queues, the deadlines and the timer's state, and channels are sent to or closed only
 * after it is released. A waiter leaves its queue once, by answer, deadline, forget or end_waits,
 * and `queued_` records whether that has happened.
 */
#include "workers/answer_store.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>

namespace velk {
namespace asio = boost::asio;

namespace {
std::atomic<CommandId> COMMAND_COUNTER{1};
} // namespace

CommandId next_command_id() {
    const CommandId id = COMMAND_COUNTER.fetch_add(1);
    // After 65535 the counter wraps to 0, which means "no id" elsewhere, so that draw is dropped
    // and another taken.
    return id != 0 ? id : COMMAND_COUNTER.fetch_add(1);
}

CommandId next_command_id(const SafeCommandIds *safe) {
    // With no allowed id the loop below would never end. Ids it rejects are still used up for the
    // whole process.
    if (!safe || safe->count() == 0) return next_command_id();
    for (;;) {
        const CommandId id = next_command_id();
        if (safe->allows(id)) return id;
    }
}

bool is_framed_command(const Bytes &command) { return command.size() >= 4 && command[0] == frame_marker; }

CommandId frame_command(Bytes &command, CommandId id) {
    if (!is_framed_command(command)) return 0;
    // Id 0x1234 is stored as 0x12, then 0x34. The framing check has already ensured that both
    // bytes exist.
    command[2] = static_cast<std::uint8_t>(id >> 8);
    command[3] = static_cast<std::uint8_t>(id);
    return id;
}

CommandId answer_key(const Bytes &answer) {
    constexpr std::size_t at = SafeCommandIds::answer_head.size();
    // The length is tested first, so both id bytes and the marker can be read even from a short or
    // empty answer.
    if (answer.size() < at + sizeof(CommandId) || answer[0] != frame_marker) return 0;
    return static_cast<CommandId>(answer[at] << 8 | answer[at + 1]);
}

void BoundedHashMap::insert(CommandId key, Bytes value) {
    if (auto found = entries_.find(key); found != entries_.end()) {
        // Removing the old entry makes room for the new one, so replacing a key never evicts
        // another. With capacity 2 and keys 1, 2 inserted, inserting 1 again and then 3 drops 2.
        order_.erase(found->second.position);
        entries_.erase(found);
    } else if (capacity_ == 0) {
        // Without this, a zero capacity would reach `back()` on an empty list.
        return;
    } else if (entries_.size() >= capacity_) {
        entries_.erase(order_.back());
        order_.pop_back();
    }
    order_.push_front(key);
    // The stored iterator is the node just pushed; list iterators survive changes to other nodes,
    // so `take` can unlink it directly.
    entries_.emplace(key, Entry{std::move(value), order_.begin()});
}

std::optional<Bytes> BoundedHashMap::take(CommandId key) {
    auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    Bytes value = std::move(found->second.value);
    order_.erase(found->second.position);
    entries_.erase(found);
    return value;
}

void BoundedHashMap::clear() {
    entries_.clear();
    order_.clear();
}

std::shared_ptr<AnswerStore> AnswerStore::make(asio::any_io_executor executor, std::size_t capacity) {
    // The constructor is private, so make_shared cannot call it. Shared ownership is required
    // because arm_locked uses weak_from_this.
    return std::shared_ptr<AnswerStore>(new AnswerStore(std::move(executor), capacity));
}

AnswerStore::AnswerStore(asio::any_io_executor executor, std::size_t capacity)
    : unclaimed_(capacity), timer_(std::move(executor)) {}

asio::awaitable<std::optional<Bytes>> AnswerStore::Waiter::wait_until(std::chrono::steady_clock::time_point deadline) {
    // First looks for a result already in the channel, which avoids suspending and touching the
    // timer when the answer came early.
    std::optional<Bytes> ready;
    bool ended = false;
    (void)arrived_.try_receive([&](boost::system::error_code error, Bytes answer) {
        ended = static_cast<bool>(error); // a time-out or the end of the waits, taken already
        if (!error) ready = std::move(answer);
    });
    if (ready || ended) co_return ready;
    // A waiter that has left the queue meanwhile has its answer, or the end of its wait, on the way.
    store_->watch(*this, deadline);
    // `as_tuple` delivers a time-out or a closed channel as an error value instead of an
    // exception, and both become an empty result.
    auto [error, answer] = co_await arrived_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (error) co_return std::nullopt;
    co_return std::move(answer);
}

std::shared_ptr<AnswerStore::Waiter> AnswerStore::expect(asio::any_io_executor executor, CommandId key) {
    auto waiter = std::make_shared<Waiter>(std::move(executor), *this, key);
    // Discarding the old answer and joining the queue happen under one lock, so no answer can be
    // filed between the two.
    std::lock_guard lock(mutex_);
    (void)unclaimed_.take(key);
    auto &queue = waiting_[key];
    waiter->position_ = queue.insert(queue.end(), waiter);
    waiter->queued_ = true;
    return waiter;
}

std::shared_ptr<AnswerStore::Waiter> AnswerStore::dequeue_locked(Waiter &waiter) {
    auto found = waiting_.find(waiter.key_);
    // Moved out before the erase because the queue may hold the last owner of `waiter`, which is
    // still used below.
    auto taken = std::move(*waiter.position_);
    found->second.erase(waiter.position_);
    // An empty queue must not remain: deliver calls `front()` on whatever queue it finds.
    if (found->second.empty()) waiting_.erase(found);
    waiter.queued_ = false;
    if (waiter.watched_) deadlines_.erase(waiter.deadline_);
    waiter.watched_ = false;
    return taken;
}

void AnswerStore::forget(const std::shared_ptr<Waiter> &waiter) {
    std::lock_guard lock(mutex_);
    // Does nothing for a waiter that was already answered, timed out or ended, so it can be called
    // after any outcome.
    if (waiter->queued_) (void)dequeue_locked(*waiter);
}

void AnswerStore::deliver(CommandId key, Bytes answer) {
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(mutex_);
        auto found = waiting_.find(key);
        if (found == waiting_.end()) {
            unclaimed_.insert(key, std::move(answer));
            return;
        }
        waiter = dequeue_locked(*found->second.front());
    }
    // Each waiter leaves the queue once, so its one-slot channel always has room.
    (void)waiter->arrived_.try_send(boost::system::error_code{}, std::move(answer));
}

void AnswerStore::watch(Waiter &waiter, std::chrono::steady_clock::time_point deadline) {
    std::lock_guard lock(mutex_);
    if (!waiter.queued_) return;
    if (waiter.watched_) deadlines_.erase(waiter.deadline_);
    waiter.deadline_ = deadlines_.emplace(deadline, &waiter);
    waiter.watched_ = true;
    // A later deadline needs no new arming. If the timer is set for 5 s, a deadline at 8 s waits
    // for end_expired to re-arm, while one at 3 s re-arms now.
    if (!armed_for_ || deadline < *armed_for_) arm_locked(deadline);
}

void AnswerStore::arm_locked(std::chrono::steady_clock::time_point at) {
    armed_for_ = at;
    // Setting a new expiry cancels the pending wait, but a handler already due to run can still
    // arrive without an error; the number lets end_expired recognise it.
    const auto arming = ++arming_;
    timer_.expires_at(at);
    timer_.async_wait([store = weak_from_this(), arming](boost::system::error_code error) {
        if (error) return; // re-armed earlier, or the store is going
        if (auto alive = store.lock()) alive->end_expired(arming);
    });
}

void AnswerStore::end_expired(std::uint64_t arming) {
    std::vector<std::shared_ptr<Waiter>> expired;
    {
        std::lock_guard lock(mutex_);
        if (arming != arming_) return; // a later arming has its own wait
        armed_for_.reset();
        const auto now = std::chrono::steady_clock::now();
        // Each dequeue also removes the front deadline, which moves the loop on. With deadlines 3,
        // 5 and 8 at time 5, two waiters expire and the timer is armed for 8.
        while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
            expired.push_back(dequeue_locked(*deadlines_.begin()->second));
        }
        if (!deadlines_.empty()) arm_locked(deadlines_.begin()->first);
    }
    for (auto &waiter : expired) (void)waiter->arrived_.try_send(asio::error::timed_out, Bytes{});
}

void AnswerStore::clear() {
    std::lock_guard lock(mutex_);
    unclaimed_.clear();
}

void AnswerStore::end_waits() {
    std::unordered_map<CommandId, std::list<std::shared_ptr<Waiter>>> ended;
    {
        std::lock_guard lock(mutex_);
        // Takes all queues in one step, so a read registered afterwards is not ended with them.
        // The flags are cleared under the same lock, which turns a later forget or watch of these
        // waiters into a no-op.
        ended.swap(waiting_);
        // The deadlines hold plain pointers, so they are dropped before `ended` releases the
        // waiters.
        deadlines_.clear();
        for (auto &[key, queue] : ended) {
            for (auto &waiter : queue) waiter->queued_ = waiter->watched_ = false;
        }
    }
    for (auto &[key, queue] : ended) {
        for (auto &waiter : queue) waiter->arrived_.close();
    }
}

std::size_t AnswerStore::unclaimed() const {
    std::lock_guard lock(mutex_);
    return unclaimed_.size();
}

bool AnswerStore::holds(CommandId key) const {
    std::lock_guard lock(mutex_);
    return unclaimed_.contains(key);
}

} // namespace velk
