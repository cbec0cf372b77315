#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/beast.hpp"
#include "evmledger/evm_state.hpp"

/// The chain's events as subscriptions see them, kept once for every connection: each
/// connection reads what is new since it last looked and picks what its subscriptions want.
namespace api {

/// One event of the chain, shared by every connection that reports it.
struct ChainEvent {
    enum class Kind : std::uint8_t {
        /// A new block (text: its notification, see frame_notification).
        head,
        /// A log of a new block.
        log,
        /// A log of a block that a switch dropped (its object says removed: true).
        removed_log,
        /// The blocks from `block` on replaced others: a subscription that began after `block`
        /// now counts them as new. No text.
        fork,
    };
    Kind kind = Kind::head;
    std::uint64_t block = 0;
    /// What every connection sends for it: the whole notification frame up to the
    /// subscription's id, which each connection adds itself.
    std::shared_ptr<const std::string> text;
    /// The log itself, for address and topic filters; null unless a log.
    std::shared_ptr<const evmledger::EvmLog> log;

    std::size_t size() const { return text ? text->size() : 0; }
};

/// Events in the order they happened, each with the next sequence number, read by any number of
/// readers that each remember how far they got. Appending costs the same however many readers
/// there are: it wakes them with one task on the readers' executor, which calls the wake-up of
/// every reader that has taken everything before. Wake-ups come at most once per `tick`: an
/// append soon after one waits for the rest of the tick, so that a burst of appends reaches each
/// reader as one take (and one write to its client). Events every reader has taken are let go; a
/// reader that falls more than `max_backlog` bytes behind is dropped, so that the log never holds
/// much more than that. Safe to use from any thread.
class NotificationLog : public std::enable_shared_from_this<NotificationLog> {
public:
    using ReaderId = std::uint64_t;

    /// Wake-ups run on `wake_executor`, at most one per `tick` (each as soon as an append comes
    /// when `tick` is zero).
    NotificationLog(asio::any_io_executor wake_executor, std::size_t max_backlog,
                    std::chrono::milliseconds tick = std::chrono::milliseconds(0));

    /// Adds a reader that starts after everything appended so far. `wake` is called (on the
    /// wake executor) after something is appended, once per take.
    ReaderId join(std::function<void()> wake);
    /// The reader is gone; what only it still needed is let go.
    void leave(ReaderId reader);

    struct Taken {
        std::vector<ChainEvent> events;
        /// The reader fell too far behind and was dropped: it takes nothing any more.
        bool dropped = false;
    };
    /// Everything appended since the reader last took, oldest first, and a wake-up at the next
    /// append.
    Taken take(ReaderId reader);
    /// The same into `events` (cleared first, its room kept); false when the reader was dropped.
    bool take(ReaderId reader, std::vector<ChainEvent>& events);

    /// Appends `events` in order.
    void append(std::vector<ChainEvent> events);

    /// No wake-up is started from now on (the wake executor is about to go away).
    void close();

    /// Events held (not yet taken by every reader).
    std::size_t held() const;
    /// Bytes of the events held.
    std::size_t held_bytes() const;

private:
    struct Reader {
        std::uint64_t cursor = 0;
        std::function<void()> wake;
        bool waiting = false;
        bool dropped = false;
    };

    /// Bytes appended up to and including sequence `seq` (seq >= m_first_seq - 1).
    std::uint64_t bytes_through(std::uint64_t seq) const;
    /// Lets go of the events every live reader has taken.
    void trim();
    void schedule_wake();
    /// The wake-up task: every waiting reader is woken.
    void wake_readers();

    const asio::any_io_executor m_wake_executor;
    const std::size_t m_max_backlog;
    const std::chrono::steady_clock::duration m_tick;

    mutable std::mutex m_mutex;
    std::deque<ChainEvent> m_events;
    /// For each held event, the bytes appended up to and including it.
    std::deque<std::uint64_t> m_ends;
    /// Sequence number of m_events.front() (of the next event when none is held).
    std::uint64_t m_first_seq = 1;
    std::uint64_t m_next_seq = 1;
    /// Bytes appended before m_events.front().
    std::uint64_t m_trimmed_bytes = 0;
    std::uint64_t m_total_bytes = 0;

    std::map<ReaderId, Reader> m_readers;
    /// (cursor, reader) of every live reader: the first is the slowest.
    std::set<std::pair<std::uint64_t, ReaderId>> m_cursors;
    std::vector<ReaderId> m_waiting;
    ReaderId m_next_reader = 1;
    bool m_wake_posted = false;
    bool m_closed = false;
    /// When the last wake-up task ran.
    std::chrono::steady_clock::time_point m_last_wake{};
};

}  // namespace api
