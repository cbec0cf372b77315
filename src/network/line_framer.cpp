#include "network/line_framer.hpp"

#include <algorithm>
#include <charconv>

namespace network {

namespace {

/// Lines at least this long are moved out of the buffer instead of copied; an unfinished line
/// this long is set aside as a piece.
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
        if (unfinished_bytes() > m_max)
            return util::fail("line longer than " + std::to_string(m_max) + " bytes");
        // Drop the lines already handed out, so the buffer holds only the unfinished one. Each
        // byte is searched once, however slowly a long line arrives.
        m_buffer.erase(0, m_start);
        m_start = 0;
        m_scanned = m_buffer.size();
        if (m_buffer.size() >= kMoveOutBytes) {
            m_pieces_bytes += m_buffer.size();
            m_pieces.push_back(std::move(m_buffer));
            m_buffer = std::string();
            m_scanned = 0;
        }
        return std::optional<std::string>{};
    }
    if (m_pieces_bytes + pos - m_start > m_max)
        return util::fail("line longer than " + std::to_string(m_max) + " bytes");
    std::string line;
    if (!m_pieces.empty()) {
        line = join_pieces(std::string_view(m_buffer).substr(m_start, pos - m_start));
        m_start = pos + 1;
        m_scanned = m_start;
    } else if (pos - m_start >= kMoveOutBytes) {
        // A long line leaves in the buffer it arrived in rather than as a copy, which would
        // double what the longest line costs.
        line = std::move(m_buffer);
        m_buffer = line.substr(pos + 1);
        line.resize(pos);
        line.erase(0, m_start);
        m_start = 0;
        m_scanned = 0;
    } else {
        line = m_buffer.substr(m_start, pos - m_start);
        m_start = pos + 1;
        m_scanned = m_start;
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return std::optional<std::string>(std::move(line));
}

std::string LineFramer::join_pieces(std::string_view tail) {
    std::string line;
    line.reserve(m_pieces_bytes + tail.size());
    for (auto& piece : m_pieces) {
        line.append(piece);
        std::string().swap(piece);
    }
    line.append(tail);
    m_pieces.clear();
    m_pieces_bytes = 0;
    return line;
}

std::string LineFramer::take_rest() {
    std::string rest = join_pieces(std::string_view(m_buffer).substr(m_start));
    m_buffer.clear();
    m_start = 0;
    m_scanned = 0;
    return rest;
}

}  // namespace network
