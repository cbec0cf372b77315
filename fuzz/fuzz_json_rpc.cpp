// The JSON-RPC request reader on a POST "/" body; the replies built around what it read (the
// request's id, a refusal's text) must be JSON.
#include "api/json_rpc.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto request = api::read_json_rpc_request(fuzz::text_of(data, size));
    if (!request) {
        fuzz::check_json(api::rpc_err("null", request.error()), "a refusal reply is JSON");
        return 0;
    }
    fuzz::check_json(request->id, "the id is JSON");
    fuzz::check_json(api::rpc_ok(request->id, "null"), "a reply is JSON");
    fuzz::check_json(api::rpc_err(request->id, request->method), "an error reply is JSON");
    return 0;
}
