#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace network {

/// The longest peer line accepted by default: far above any chain this node is meant to carry in
/// one ChainResponse, yet a bound, so a peer sending bytes without a line feed cannot take all
/// memory.
constexpr std::size_t kDefaultMaxLineBytes = std::size_t{1} << 30;

/// The line bound from a setting text (a positive decimal byte count); the default when the text
/// is absent or not such a number.
std::size_t max_line_bytes_from(std::optional<std::string_view> setting);

/// Splits received bytes into lines at line feeds. Bytes are pushed as they arrive; whole lines
/// come out without their line feed (and without a carriage return right before it). Any line
/// longer than the bound, finished or not, is an error: the connection is to be dropped.
class LineFramer {
public:
    explicit LineFramer(std::size_t max_line_bytes = kDefaultMaxLineBytes)
        : m_max(max_line_bytes) {}

    void push(std::string_view bytes) { m_buffer.append(bytes); }

    /// The next whole line, nothing when no line feed is buffered, or an error when a line
    /// passes the bound.
    util::Result<std::optional<std::string>> next_line();

    /// The bytes after the last line feed (the final piece when the stream ends); empties the
    /// framer.
    std::string take_rest();

private:
    /// The unfinished line so far: the pieces set aside, then the buffer from m_start.
    std::size_t unfinished_bytes() const { return m_pieces_bytes + m_buffer.size() - m_start; }
    /// The pieces set aside joined with `tail`, which ends the line; empties the pieces.
    std::string join_pieces(std::string_view tail);

    std::size_t m_max;
    std::string m_buffer;
    /// The start of a long unfinished line, set aside piece by piece as it arrives, so that the
    /// buffer is never regrown and copied whole: the longest line costs about twice its size
    /// at the moment it is joined, not three times while it arrives.
    std::vector<std::string> m_pieces;
    std::size_t m_pieces_bytes = 0;
    /// Where the unread part of m_buffer starts.
    std::size_t m_start = 0;
    /// Everything before this offset is known to hold no line feed after m_start.
    std::size_t m_scanned = 0;
};

}  // namespace network
