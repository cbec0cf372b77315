#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace api {

/// What a route sees of a request: the method and target exactly as received, and the body
/// (already read; empty when it was not valid UTF-8).
struct Request {
    std::string method;
    std::string target;
    std::string body;
};

/// A body made after the request's turn, one piece at a time: each call appends the next piece
/// to `out` and returns false once the body is complete. A long reply is made this way so that
/// its connection writes it in bounded memory while other requests are answered.
using BodyPieces = std::function<bool(std::string& out)>;

/// How much text a piece of a long reply holds before it is handed to the connection.
inline constexpr std::size_t kTextPieceBytes = 64 * 1024;

/// `text` in pieces of kTextPieceBytes, read from the shared text as they are called for (an
/// empty text is one empty piece).
BodyPieces text_pieces(std::shared_ptr<const std::string> text);

/// One reply: status, the header lines the program sets, and the body (`body`, or `pieces` when
/// set). The server adds the length (or chunked framing for pieces), connection and server
/// headers, and a plain-text content type when none is given.
struct Reply {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    BodyPieces pieces = nullptr;
};

/// Makes every remaining piece of `pieces` and appends it to `out`.
void append_pieces(const BodyPieces& pieces, std::string& out);

/// Makes the rest of `reply`'s pieces and appends them to its body; it then has no pieces.
void make_whole(Reply& reply);

/// The reply to every request no route takes (status 200, JSON, 195 bytes).
inline constexpr std::string_view kFallbackBody =
    "{\"error\":\"unknown route -- see GET /wallet, GET /chain, GET /state, GET /peers, POST "
    "/transfer, POST /amm/*, POST /perps/*, POST /kor/* (every POST finalizes immediately, no "
    "separate mine step)\"}";

/// Status 200 with "Content-Type: application/json".
Reply json_reply(std::string body);

/// The fallback reply.
Reply fallback_reply();

/// A JSON object {"error":"..."} with the given status (the text is escaped as JSON).
Reply json_error(unsigned status, std::string_view message);

}  // namespace api
