/*
 * Pairs each answer with the read that waits for it by a 16-bit id. The caller stamps an id into
 * its command, calls expect before writing it, awaits wait_until on the returned waiter and then
 * calls forget. Meanwhile deliver hands an incoming answer to the oldest waiter of its key, or
 * files it in the bounded map when there is none. One mutex guards the queues, the filed answers
 * and the waiters' queued_ flags, while the waiters' channels are signalled only after it is
 * released.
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
constexpr std::uint8_t frame_marker = 0xAD;
} // namespace

CommandId next_command_id() {
    // fetch_add returns the value before the increment, so after 65535 one caller draws 0 and
    // draws again, getting 1 if no other thread came between. 0 must stay unused because
    // frame_command and answer_key return it for "no id".
    const CommandId id = COMMAND_COUNTER.fetch_add(1);
    return id != 0 ? id : COMMAND_COUNTER.fetch_add(1);
}

CommandId next_command_id_avoiding(int avoided) {
    for (;;) {
        const CommandId id = next_command_id();
        // With -1 neither comparison can match. With 0x12, both 0x1234 and 0x3412 are refused, and
        // the run from 0x1200 to 0x12FF costs 256 draws in a row.
        if ((id >> 8) != avoided && (id & 0xFF) != avoided) return id;
    }
}

bool is_framed_command(const Bytes &command) { return command.size() >= 4 && command[0] == frame_marker; }

CommandId frame_command(Bytes &command, CommandId id) {
    if (!is_framed_command(command)) return 0;
    // Id 0x1234 is written as 0x12 in byte 2 and 0x34 in byte 3; answer_key reads the same order
    // back from bytes 4 and 5.
    command[2] = static_cast<std::uint8_t>(id >> 8);
    command[3] = static_cast<std::uint8_t>(id);
    return id;
}

CommandId answer_key(const Bytes &answer) {
    if (answer.size() < 6 || answer[0] != frame_marker) return 0;
    return static_cast<CommandId>(answer[4] << 8 | answer[5]);
}

void BoundedHashMap::insert(CommandId key, Bytes value) {
    if (auto found = entries_.find(key); found != entries_.end()) {
        // Replacing a key frees its own place first, so a full map evicts nothing here.
        order_.erase(found->second.position);
        entries_.erase(found);
    } else if (capacity_ == 0) {
        return;
    } else if (entries_.size() >= capacity_) {
        // The map entry goes first, because its key is read from the list node that the next line
        // destroys.
        entries_.erase(order_.back());
        order_.pop_back();
    }
    order_.push_front(key);
    // The key is already at the front, so begin() is its own node. List iterators stay valid while
    // other nodes come and go, which lets take and insert unlink a key without a search.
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

asio::awaitable<std::optional<Bytes>> AnswerStore::Waiter::wait_until(std::chrono::steady_clock::time_point deadline) {
    // An answer delivered before the wait began is returned without suspending, even when the
    // deadline has already passed.
    std::optional<Bytes> ready;
    (void)arrived_.try_receive([&ready](boost::system::error_code, Bytes answer) { ready = std::move(answer); });
    if (ready) co_return ready;
    // The deadline ends the wait from outside rather than racing it: an answer that comes in time resumes
    // the read at once, without first waiting for the timer's cancellation to be delivered. At the
    // deadline the timer fills the one slot with a time-out, whether or not the receive has begun yet;
    // an answer already there keeps the slot.
    asio::steady_timer timer(arrived_.get_executor(), deadline);
    // The handler holds only a weak reference, so a pending timer does not keep a finished waiter
    // alive.
    timer.async_wait([waiter = weak_from_this()](boost::system::error_code error) {
        if (error) return;
        if (auto still_waiting = waiter.lock()) (void)still_waiting->arrived_.try_send(asio::error::timed_out, Bytes{});
    });
    auto [error, answer] = co_await arrived_.async_receive(asio::as_tuple(asio::use_awaitable));
    timer.cancel();
    // Both the timer's time-out and a channel closed by end_waits arrive here as an error, and the
    // caller cannot tell them apart.
    if (error) co_return std::nullopt;
    co_return std::move(answer);
}

std::shared_ptr<AnswerStore::Waiter> AnswerStore::expect(asio::any_io_executor executor, CommandId key) {
    auto waiter = std::make_shared<Waiter>(std::move(executor));
    std::lock_guard lock(mutex_);
    (void)unclaimed_.take(key);
    auto &queue = waiting_[key];
    waiter->position_ = queue.insert(queue.end(), waiter);
    waiter->queued_ = true;
    return waiter;
}

void AnswerStore::forget(CommandId key, const std::shared_ptr<Waiter> &waiter) {
    std::lock_guard lock(mutex_);
    // Once deliver or end_waits has taken the waiter off its queue, position_ no longer points
    // into that queue and must not be erased.
    if (!waiter->queued_) return;
    auto found = waiting_.find(key);
    if (found == waiting_.end()) return;
    found->second.erase(waiter->position_);
    waiter->queued_ = false;
    // A key stays in the map only while its queue has a waiter; deliver relies on this when it
    // calls front() without a check.
    if (found->second.empty()) waiting_.erase(found);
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
        waiter = std::move(found->second.front());
        found->second.pop_front();
        waiter->queued_ = false;
        if (found->second.empty()) waiting_.erase(found);
    }
    // Each waiter is taken off the queue once, so its one-slot channel always has room.
    (void)waiter->arrived_.try_send(boost::system::error_code{}, std::move(answer));
}

void AnswerStore::clear() {
    std::lock_guard lock(mutex_);
    unclaimed_.clear();
}

void AnswerStore::end_waits() {
    std::unordered_map<CommandId, std::list<std::shared_ptr<Waiter>>> ended;
    {
        std::lock_guard lock(mutex_);
        ended.swap(waiting_);
        for (auto &[key, queue] : ended) {
            // Cleared under the lock, so that a concurrent forget leaves the lists now held in
            // `ended` alone.
            for (auto &waiter : queue) waiter->queued_ = false;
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
