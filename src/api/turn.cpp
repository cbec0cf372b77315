#include "api/turn.hpp"

#include <exception>
#include <string>

namespace api {

asio::awaitable<Reply> answer_in_turn(RequestTurns& turns, Request request,
                                      JsonRpcSession* session) {
    const ApiContext& context = turns.context;
    std::string failure;
    try {
        prepare(request, context);
        const auto turn = co_await turns.lock.lock();
        if (!session)
            co_return co_await answer(std::move(request), context);
        // Named, not a temporary of the co_await expression: GCC 12 can destroy those twice.
        auto job = answer_json_rpc_body(*context.state, *context.json_rpc, request.body, session);
        co_return json_reply(co_await std::move(job));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    co_return json_error(500, "internal error: " + failure);
}

}  // namespace api
