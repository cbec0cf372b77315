/*
 * Keeps a single log of chain events with sequence numbers, shared by every reader. Each reader's
 * cursor is the last sequence number it took. m_cursors sorts the cursors so the slowest comes
 * first; trim frees the events up to that cursor, and append drops readers that fall too far
 * behind. Readers that have taken everything wait in m_waiting, and one wake task, posted at once
 * or delayed to the end of the tick, calls their wake functions outside the lock. A woken reader
 * has to call take to be queued for the next wake-up. All state is guarded by m_mutex.
 */
#include "api/notification_log.hpp"

namespace api {

NotificationLog::NotificationLog(asio::any_io_executor wake_executor, std::size_t max_backlog,
                                 std::chrono::milliseconds tick)
    : m_wake_executor(std::move(wake_executor)), m_max_backlog(max_backlog), m_tick(tick) {}

NotificationLog::ReaderId NotificationLog::join(std::function<void()> wake) {
    const std::lock_guard lock(m_mutex);
    const ReaderId id = m_next_reader++;
    Reader reader;
    // A new reader starts at the last sequence number appended: after three appends m_next_seq is
    // 4 and the cursor is 3, so the first take returns events from 4 on.
    reader.cursor = m_next_seq - 1;
    reader.wake = std::move(wake);
    reader.waiting = true;
    m_readers.emplace(id, std::move(reader));
    m_cursors.emplace(m_next_seq - 1, id);
    m_waiting.push_back(id);
    return id;
}

void NotificationLog::leave(ReaderId id) {
    const std::lock_guard lock(m_mutex);
    const auto found = m_readers.find(id);
    if (found == m_readers.end())
        return;
    // A dropped reader was already removed from m_cursors by append, so only a live reader's entry
    // is erased here.
    if (!found->second.dropped)
        m_cursors.erase({found->second.cursor, id});
    m_readers.erase(found);
    // A leaver still listed as waiting is skipped when the wake-ups run.
    trim();
}

NotificationLog::Taken NotificationLog::take(ReaderId id) {
    Taken taken;
    taken.dropped = !take(id, taken.events);
    return taken;
}

bool NotificationLog::take(ReaderId id, std::vector<ChainEvent>& events) {
    // The vector is cleared even when the reader is gone or dropped.
    events.clear();
    const std::lock_guard lock(m_mutex);
    const auto found = m_readers.find(id);
    if (found == m_readers.end() || found->second.dropped)
        return false;
    Reader& reader = found->second;
    // cursor + 1 - m_first_seq is the offset of the first event not yet taken: with m_first_seq 5
    // and cursor 6 it is 2. This works because trim never frees anything past the slowest live
    // cursor.
    const auto from =
        m_events.begin() + static_cast<std::ptrdiff_t>(reader.cursor + 1 - m_first_seq);
    events.assign(from, m_events.end());
    // Erasing and then adding the entry again keeps m_cursors sorted by the new cursor, after
    // which trim may free what this reader was the last to need.
    if (reader.cursor != m_next_seq - 1) {
        m_cursors.erase({reader.cursor, id});
        reader.cursor = m_next_seq - 1;
        m_cursors.emplace(reader.cursor, id);
        trim();
    }
    if (!reader.waiting) {
        reader.waiting = true;
        m_waiting.push_back(id);
    }
    return true;
}

void NotificationLog::append(std::vector<ChainEvent> events) {
    if (events.empty())
        return;
    const std::lock_guard lock(m_mutex);
    for (ChainEvent& event : events) {
        // m_ends keeps a running byte total, so the backlog behind any cursor is a single
        // subtraction.
        m_total_bytes += event.size();
        m_events.push_back(std::move(event));
        m_ends.push_back(m_total_bytes);
        ++m_next_seq;
    }
    // The slowest readers go first when the log would hold too much for them.
    while (!m_cursors.empty()) {
        const auto [cursor, id] = *m_cursors.begin();
        // With a total of 900, 200 bytes up to the slowest cursor and a max_backlog of 600, the
        // 700-byte backlog drops that reader, and the loop then checks the next slowest.
        if (m_total_bytes - bytes_through(cursor) <= m_max_backlog)
            break;
        m_cursors.erase(m_cursors.begin());
        Reader& reader = m_readers.at(id);
        reader.dropped = true;
        if (!reader.waiting) {
            // A dropped reader is queued for a wake-up so that its next take reports the drop.
            reader.waiting = true;
            m_waiting.push_back(id);
        }
    }
    trim();
    schedule_wake();
}

void NotificationLog::close() {
    const std::lock_guard lock(m_mutex);
    m_closed = true;
}

std::size_t NotificationLog::held() const {
    const std::lock_guard lock(m_mutex);
    return m_events.size();
}

std::size_t NotificationLog::held_bytes() const {
    const std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(m_total_bytes - m_trimmed_bytes);
}

std::uint64_t NotificationLog::bytes_through(std::uint64_t seq) const {
    // A cursor below m_first_seq means every event it covers has been trimmed, so the answer is
    // the trimmed total.
    return seq < m_first_seq ? m_trimmed_bytes : m_ends[seq - m_first_seq];
}

void NotificationLog::trim() {
    // With no live readers everything appended is freed.
    const std::uint64_t keep_after = m_cursors.empty() ? m_next_seq - 1 : m_cursors.begin()->first;
    while (m_first_seq <= keep_after && !m_events.empty()) {
        m_trimmed_bytes = m_ends.front();
        m_events.pop_front();
        m_ends.pop_front();
        ++m_first_seq;
    }
}

void NotificationLog::schedule_wake() {
    // m_wake_posted keeps a second task from starting until the one already pending has run.
    if (m_closed || m_wake_posted || m_waiting.empty())
        return;
    m_wake_posted = true;
    // One task wakes every waiting reader; appends that come before it runs share it.
    const auto due = m_last_wake + m_tick;
    if (m_tick.count() == 0 || std::chrono::steady_clock::now() >= due) {
        asio::post(m_wake_executor, [self = shared_from_this()] { self->wake_readers(); });
        return;
    }
    auto timer = std::make_shared<asio::steady_timer>(m_wake_executor, due);
    // The timer is captured so it stays alive until it fires; the error code is ignored, so the
    // readers are woken either way.
    timer->async_wait(
        [self = shared_from_this(), timer](boost::system::error_code) { self->wake_readers(); });
}

void NotificationLog::wake_readers() {
    std::vector<std::function<void()>> wakes;
    {
        const std::lock_guard lock(m_mutex);
        // The flag is cleared first, so an append that comes while the readers are being woken can
        // schedule the next task.
        m_wake_posted = false;
        if (m_closed)
            return;
        m_last_wake = std::chrono::steady_clock::now();
        wakes.reserve(m_waiting.size());
        for (const ReaderId id : m_waiting) {
            const auto found = m_readers.find(id);
            if (found == m_readers.end() || !found->second.waiting)
                continue;
            found->second.waiting = false;
            wakes.push_back(found->second.wake);
        }
        m_waiting.clear();
    }
    // The wake functions run after the lock is released, so a wake function can call take, which
    // locks the same non-recursive mutex.
    for (const auto& wake : wakes)
        wake();
}

}  // namespace api
