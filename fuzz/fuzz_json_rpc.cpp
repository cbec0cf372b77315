// The JSON-RPC body reader on a POST "/" body (single requests and batches); every reply built
// around what it read (a request's id, a refusal's text) must be JSON.
#include "api/json_rpc.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto body = api::read_json_rpc_body(fuzz::text_of(data, size));
    if (!body) {
        fuzz::check_json(api::rpc_err("null", body.error()), "a refusal reply is JSON");
        return 0;
    }
    for (const api::RequestOrError& entry : body->requests) {
        fuzz::check_json(entry.id, "the id is JSON");
        if (!entry.request) {
            fuzz::check_json(api::rpc_err(entry.id, entry.request.error()),
                             "an entry's refusal is JSON");
            continue;
        }
        const api::JsonRpcRequest& request = *entry.request;
        fuzz::check_json(request.id, "the id is JSON");
        fuzz::check_json(api::rpc_ok(request.id, "null"), "a reply is JSON");
        fuzz::check_json(api::rpc_err(request.id, request.method), "an error reply is JSON");
    }
    return 0;
}
