#include "network/line_framer.hpp"

#include <algorithm>
#include <charconv>

namespace network {

namespace {

/// Lines at least this long are moved out of the buffer instead of copied.
constexpr std::size_t kMoveOutBytes = 64 * 1024;

}  // namespace

std::size_t max_line_bytes_from(std::optional<std::string_view> setting) {
    if (!setting || setting->empty())
        return kDefaultMaxLineBytes;
    std::size_t value = 0;
    const auto* end = setting->data() + setting->size();
    const auto [ptr, ec] = std::from_chars(setting->data(), end, value);
    if (ec != std::errc() || ptr != end || value == 0)
        return kDefaultMaxLineBytes;
    return value;
}

util::Result<std::optional<std::string>> LineFramer::next_line() {
    const std::size_t pos = m_buffer.find('\n', std::max(m_start, m_scanned));
    if (pos == std::string::npos) {
        if (m_buffer.size() - m_start > m_max)
            return util::fail("line longer than " + std::to_string(m_max) + " bytes");
        // Drop the lines already handed out, so the buffer holds only the unfinished one. Each
        // byte is searched once, however slowly a long line arrives.
        m_buffer.erase(0, m_start);
        m_start = 0;
        m_scanned = m_buffer.size();
        return std::optional<std::string>{};
    }
    if (pos - m_start > m_max)
        return util::fail("line longer than " + std::to_string(m_max) + " bytes");
    std::size_t end = pos;
    if (end > m_start && m_buffer[end - 1] == '\r')
        --end;
    if (end - m_start >= kMoveOutBytes) {
        // A long line leaves in the buffer it arrived in rather than as a copy, which would
        // double what the longest line costs.
        std::string line = std::move(m_buffer);
        m_buffer = line.substr(pos + 1);
        line.resize(end);
        line.erase(0, m_start);
        m_start = 0;
        m_scanned = 0;
        return std::optional<std::string>(std::move(line));
    }
    std::string line = m_buffer.substr(m_start, end - m_start);
    m_start = pos + 1;
    m_scanned = m_start;
    return std::optional<std::string>(std::move(line));
}

std::string LineFramer::take_rest() {
    std::string rest = m_buffer.substr(m_start);
    m_buffer.clear();
    m_start = 0;
    m_scanned = 0;
    return rest;
}

}  // namespace network
