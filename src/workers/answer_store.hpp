#pragma once
// Where the board's answers meet the register reads that wait for them. A read registers its command
// id before its command is written; an answer carrying that id goes straight to it. Answers nobody
// waits for are kept in a bounded store (the most recent 128 by default), so that a burst of unclaimed
// answers cannot evict an awaited one, and a read can still find an answer filed just before it waited.
// A read that has not had its answer by its deadline is taken off the queue, so that a late answer is
// filed like any other.
#include "common/bytes.hpp"
#include "workers/data_format.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace velk {

// The next command id of the process: 16 bits, from 1, wrapping, never 0.
CommandId next_command_id();

// The next command id of the process that `safe` allows (when given); any id when it allows none.
CommandId next_command_id(const SafeCommandIds *safe);
// Whether a command is framed (at least 4 bytes, first byte `frame_marker`): its answer repeats the id
// it is given.
bool is_framed_command(const Bytes &command);
// Stamps `id` into a framed command as bytes 2 and 3, most significant first, and returns it; any other
// command is left alone and gets id 0.
CommandId frame_command(Bytes &command, CommandId id);
// The id an answer repeats after its head, in bytes 4 and 5 (at least 6 bytes, first byte
// `frame_marker`); 0 for any other.
CommandId answer_key(const Bytes &answer);

// Keys mapped to values, at most `capacity` of them: inserting a new key into a full map drops the least
// recently inserted one; re-inserting a key replaces its value and makes it the newest.
class BoundedHashMap {
  public:
    explicit BoundedHashMap(std::size_t capacity) : capacity_(capacity) {}
    void insert(CommandId key, Bytes value);
    // Removes and returns the value under `key`.
    std::optional<Bytes> take(CommandId key);
    void clear();
    std::size_t size() const { return entries_.size(); }
    bool contains(CommandId key) const { return entries_.contains(key); }

  private:
    std::size_t capacity_;
    std::list<CommandId> order_; // most recently inserted first
    struct Entry {
        Bytes value;
        std::list<CommandId>::iterator position;
    };
    std::unordered_map<CommandId, Entry> entries_;
};

class AnswerStore : public std::enable_shared_from_this<AnswerStore> {
  public:
    static constexpr std::size_t default_capacity = 128;
    // A store whose deadline timer runs on `executor`. Always shared: the timer's handler holds it weakly.
    static std::shared_ptr<AnswerStore> make(boost::asio::any_io_executor executor, std::size_t capacity = default_capacity);

    // One read waiting for the answer to its command id.
    class Waiter {
      public:
        Waiter(boost::asio::any_io_executor executor, AnswerStore &store, CommandId key)
            : arrived_(std::move(executor), 1), store_(&store), key_(key) {}
        // The answer, or nothing when it has not come by `deadline` (or the waits were ended); one wait
        // per waiter. The store must outlive the wait.
        boost::asio::awaitable<std::optional<Bytes>> wait_until(std::chrono::steady_clock::time_point deadline);

      private:
        friend class AnswerStore;
        using Deadlines = std::multimap<std::chrono::steady_clock::time_point, Waiter *>;
        boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Bytes)> arrived_;
        AnswerStore *store_;
        CommandId key_;
        // Where the waiter stands in its key's queue and among the deadlines, for removal in constant
        // time; guarded by the store's mutex.
        std::list<std::shared_ptr<Waiter>>::iterator position_;
        bool queued_ = false;
        Deadlines::iterator deadline_;
        bool watched_ = false;
    };

    // Registers a read of `key`: an answer already filed under the key is discarded (it belongs to an
    // earlier command with the same id), and the next answer with the key goes to the returned waiter.
    // Reads of the same key are served in the order they registered.
    std::shared_ptr<Waiter> expect(boost::asio::any_io_executor executor, CommandId key);
    // Withdraws a waiter that gave up (or got its answer).
    void forget(const std::shared_ptr<Waiter> &waiter);
    // Hands `answer` to the first read waiting for `key`, or files it among the unclaimed answers.
    void deliver(CommandId key, Bytes answer);
    // Discards every unclaimed answer.
    void clear();
    // Ends every wait at once, without an answer: the link they were written to is gone.
    void end_waits();
    std::size_t unclaimed() const;
    bool holds(CommandId key) const;

  private:
    AnswerStore(boost::asio::any_io_executor executor, std::size_t capacity);

    // Puts a queued waiter's deadline under watch; nothing when it has left the queue already.
    void watch(Waiter &waiter, std::chrono::steady_clock::time_point deadline);
    // Takes a waiter off its key's queue and off the deadlines; the caller holds the mutex.
    std::shared_ptr<Waiter> dequeue_locked(Waiter &waiter);
    void arm_locked(std::chrono::steady_clock::time_point at);
    void end_expired(std::uint64_t arming);

    mutable std::mutex mutex_;
    BoundedHashMap unclaimed_;
    std::unordered_map<CommandId, std::list<std::shared_ptr<Waiter>>> waiting_;
    // One timer ends every wait whose deadline has passed. It is armed for the earliest deadline and not
    // cancelled when that read gets its answer: it then fires once for nothing (and keeps its context
    // busy until then, which a context run without a work guard would notice). A timer per read would
    // be armed and cancelled on every read, and each cancellation wakes a runtime thread just as the
    // answer is on its way to the client.
    Waiter::Deadlines deadlines_;
    boost::asio::steady_timer timer_;
    std::optional<std::chrono::steady_clock::time_point> armed_for_;
    std::uint64_t arming_ = 0; // tells a firing that was overtaken by a later arming
};

} // namespace velk
