/*
 * Builds the program's replies: JSON bodies with status and content type, the fallback and error
 * objects, and long bodies given out in 64 KiB pieces that make_whole can join back into one body.
 */
#include "api/reply.hpp"

#include <algorithm>

#include "util/json.hpp"

namespace api {

Reply json_reply(std::string body) {
    return Reply{200, {{"Content-Type", "application/json"}}, std::move(body)};
}

BodyPieces text_pieces(std::shared_ptr<const std::string> text) {
    return [text = std::move(text), at = std::size_t{0}](std::string& out) mutable {
        // Each call takes the smaller of a whole piece and what is left. Because `at` starts at 0,
        // an empty text appends nothing and returns false on the first call. A 150000-byte text
        // comes out as 65536, 65536 and then 18928 bytes, and the calls return true, true, false.
        const std::size_t take = std::min(kTextPieceBytes, text->size() - at);
        out.append(*text, at, take);
        at += take;
        return at < text->size();
    };
}

void append_pieces(const BodyPieces& pieces, std::string& out) {
    while (pieces(out)) {
    }
}

void make_whole(Reply& reply) {
    if (!reply.pieces)
        return;
    append_pieces(reply.pieces, reply.body);
    reply.pieces = nullptr;
}

Reply fallback_reply() {
    return json_reply(std::string(kFallbackBody));
}

Reply json_error(unsigned status, std::string_view message) {
    util::json::Writer writer;
    writer.begin_object();
    writer.key("error");
    writer.string(message);
    writer.end_object();
    Reply reply = json_reply(writer.take());
    reply.status = status;
    return reply;
}

}  // namespace api
