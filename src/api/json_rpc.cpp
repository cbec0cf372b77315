#include "api/json_rpc.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "action/action.hpp"
#include "api/chain_routes.hpp"
#include "evm/executor.hpp"
#include "evmledger/execute.hpp"
#include "evmledger/transaction.hpp"
#include "util/hex.hpp"

namespace api {

namespace {

using Json = nlohmann::json;
using util::json::Kind;
using util::json::Value;

/// What eth_chainId, net_version and eth_gasPrice answer.
constexpr std::string_view kChainIdQuantity = "0xc05a6";
constexpr std::string_view kNetVersion = "787878";
constexpr std::string_view kClientVersion = "VantorelChain/0.1.0";
constexpr std::string_view kGasPrice = "0x3b9aca00";
/// The tip block's gas limit (30,000,000, the dry-run gas limit).
constexpr std::string_view kBlockGasLimit = "0x1c9c380";
constexpr std::string_view kZeroAddress = "0x0000000000000000000000000000000000000000";

static_assert(evmledger::kChainId == 787878);
static_assert(evmledger::kMaxGasLimit == 0x1c9c380);
static_assert(evmledger::kDryRunGasPrice == 0x3b9aca00);

/// Compact JSON; text that is not UTF-8 (never produced here) is replaced rather than thrown.
std::string dump(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

/// A dynamic value with its object members in name order; a repeated member keeps its last
/// value.
Json dynamic(const Value& v) {
    switch (v.kind) {
        case Kind::null:
            return nullptr;
        case Kind::boolean:
            return v.boolean;
        case Kind::number:
            return Json::parse(v.text, nullptr, false);
        case Kind::string:
            return v.text;
        case Kind::array: {
            Json out = Json::array();
            for (const Value& item : v.items)
                out.push_back(dynamic(item));
            return out;
        }
        case Kind::object: {
            Json out = Json::object();
            for (const auto& [key, member] : v.members)
                out[key] = dynamic(member);
            return out;
        }
    }
    return nullptr;
}

/// The last member named `key` (as a dynamic value reads a repeated member), or nullptr.
const Value* last_member(const Value& object, std::string_view key) {
    const Value* found = nullptr;
    for (const auto& [name, member] : object.members)
        if (name == key)
            found = &member;
    return found;
}

util::Status read_method(const Value& v, std::string& out) {
    if (!v.is_string())
        return util::fail(util::json::at(
            "invalid type: " + util::json::describe(v) + ", expected a string", v.end));
    out = v.text;
    return {};
}

util::Status read_params(const Value& v, std::vector<Value>& out) {
    if (!v.is_array())
        return util::fail(util::json::at(
            "invalid type: " + util::json::describe(v) + ", expected a sequence", v.end));
    out = v.items;
    return {};
}

std::string_view strip_0x(std::string_view text) {
    while (text.starts_with("0x"))
        text.remove_prefix(2);
    return text;
}

/// Element `i` of the params when it is a string, otherwise the empty text.
std::string_view param_text(const std::vector<Value>& params, std::size_t i) {
    if (i < params.size() && params[i].is_string())
        return params[i].text;
    return {};
}

/// "0x" and the lower-case hex of the bytes ("0x" when empty).
std::string data_text(std::span<const std::uint8_t> bytes) {
    return "0x" + util::to_hex(bytes);
}

/// A call object's "value": leading "0x" removed (repeatedly), an optional "+", then hex
/// digits of an unsigned 128-bit number; anything else is 0.
state::Uint128 read_call_value(std::string_view text) {
    text = strip_0x(text);
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return 0;
    state::Uint128 value = 0;
    for (char c : text) {
        const int digit = util::hex_digit_value(c);
        if (digit < 0 || value > (state::kUint128Max >> 4))
            return 0;
        value = (value << 4) | static_cast<state::Uint128>(digit);
    }
    return value;
}

/// What eth_call and eth_estimateGas run: element 0 of the params read leniently.
struct CallObject {
    state::Address from{};
    std::optional<state::Address> to;
    state::Uint128 value = 0;
    util::Bytes data;
};

CallObject read_call_object(const std::vector<Value>& params) {
    CallObject call;
    if (params.empty() || !params[0].is_object())
        return call;
    const Value& object = params[0];
    auto text_of = [&](std::string_view key) -> const std::string* {
        const Value* member = last_member(object, key);
        return member && member->is_string() ? &member->text : nullptr;
    };
    if (const std::string* from = text_of("from"))
        call.from = state::parse_address(*from).value_or(state::Address{});
    // A "to" that does not parse makes the run a creation, like a missing one.
    if (const std::string* to = text_of("to"))
        call.to = state::parse_address(*to);
    if (const std::string* value = text_of("value"))
        call.value = read_call_value(*value);
    if (const std::string* data = text_of("data"))
        call.data = util::from_hex(strip_0x(*data)).value_or(util::Bytes{});
    return call;
}

Json log_object(const state::EvmLog& log, std::uint64_t block_index, std::size_t index,
                std::string_view transaction_hash) {
    Json topics = Json::array();
    for (const std::string& topic : log.topics)
        topics.push_back(topic);
    return Json{{"address", log.address},
                {"blockHash", padded_quantity(block_index)},
                {"blockNumber", quantity(block_index)},
                {"data", log.data},
                {"logIndex", quantity(index)},
                {"removed", false},
                {"topics", std::move(topics)},
                {"transactionHash", transaction_hash},
                {"transactionIndex", "0x0"}};
}

Json optional_text(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

Json receipt_object(const state::EvmReceipt& receipt, std::string_view hash) {
    Json logs = Json::array();
    for (std::size_t i = 0; i < receipt.logs.size(); ++i)
        logs.push_back(log_object(receipt.logs[i], receipt.block_index, i, hash));
    return Json{{"blockHash", padded_quantity(receipt.block_index)},
                {"blockNumber", quantity(receipt.block_index)},
                {"contractAddress", optional_text(receipt.contract_address)},
                {"cumulativeGasUsed", quantity(receipt.gas_used)},
                {"from", receipt.from},
                {"gasUsed", quantity(receipt.gas_used)},
                {"logs", std::move(logs)},
                {"logsBloom", "0x" + std::string(512, '0')},
                {"status", receipt.success ? "0x1" : "0x0"},
                {"to", optional_text(receipt.to)},
                {"transactionHash", hash},
                {"transactionIndex", "0x0"}};
}

/// Only receipts are kept, so everything but the block, sender and recipient is a fixed value.
Json transaction_object(const state::EvmReceipt& receipt, std::string_view hash) {
    return Json{{"blockHash", padded_quantity(receipt.block_index)},
                {"blockNumber", quantity(receipt.block_index)},
                {"from", receipt.from},
                {"gas", "0x5208"},
                {"gasPrice", kGasPrice},
                {"hash", hash},
                {"input", "0x"},
                {"nonce", "0x0"},
                {"r", "0x0"},
                {"s", "0x0"},
                {"to", optional_text(receipt.to)},
                {"transactionIndex", "0x0"},
                {"v", "0x0"},
                {"value", "0x0"}};
}

/// Every block answers as the tip: the node's blocks are not Ethereum blocks.
Json tip_block_object(std::uint64_t index, std::uint64_t timestamp) {
    return Json{{"difficulty", "0x0"},
                {"extraData", "0x"},
                {"gasLimit", kBlockGasLimit},
                {"gasUsed", "0x0"},
                {"hash", padded_quantity(index)},
                {"miner", kZeroAddress},
                {"number", quantity(index)},
                {"parentHash", padded_quantity(index == 0 ? 0 : index - 1)},
                {"timestamp", quantity(timestamp)},
                {"transactions", Json::array()},
                {"uncles", Json::array()}};
}

/// eth_getStorageAt's word: the slot text normalised the way execution files it (leading
/// zeros dropped, not case-folded), the stored value padded to 64 digits.
std::string storage_word(const state::EvmState& evm, const state::Address& address,
                         std::string_view slot_param) {
    std::string_view digits = strip_0x(slot_param);
    while (digits.starts_with('0'))
        digits.remove_prefix(1);
    const std::string slot = digits.empty() ? "0x0" : "0x" + std::string(digits);
    std::string_view value = "0x0";
    if (auto account = evm.accounts.find(state::addr_key(address)); account != evm.accounts.end()) {
        if (auto entry = account->second.storage.find(slot); entry != account->second.storage.end())
            value = entry->second;
    }
    if (value.starts_with("0x"))
        value.remove_prefix(2);
    std::string word = "0x";
    if (value.size() < 64)
        word.append(64 - value.size(), '0');
    word += value;
    return word;
}

Json logs_matching(const state::EvmState& evm, const std::vector<Value>& params) {
    std::optional<std::string> filter;
    if (!params.empty() && params[0].is_object()) {
        if (const Value* address = last_member(params[0], "address");
            address && address->is_string()) {
            filter = address->text;
            std::transform(filter->begin(), filter->end(), filter->begin(), [](char c) {
                return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            });
        }
    }
    // Receipts in block order, so logs come out in the order they were emitted.
    std::vector<const std::pair<const std::string, state::EvmReceipt>*> receipts;
    receipts.reserve(evm.receipts.size());
    for (const auto& entry : evm.receipts)
        receipts.push_back(&entry);
    std::stable_sort(receipts.begin(), receipts.end(), [](const auto* a, const auto* b) {
        return a->second.block_index < b->second.block_index;
    });
    Json out = Json::array();
    for (const auto* entry : receipts) {
        const auto& [hash, receipt] = *entry;
        for (std::size_t i = 0; i < receipt.logs.size(); ++i) {
            // Stored log addresses are already lower case.
            if (!filter || receipt.logs[i].address == *filter)
                out.push_back(log_object(receipt.logs[i], receipt.block_index, i, hash));
        }
    }
    return out;
}

enum class Method {
    chain_id,
    net_version,
    client_version,
    net_listening,
    syncing,
    gas_price,
    block_number,
    get_block,
    get_balance,
    get_transaction_count,
    get_code,
    get_storage_at,
    call,
    estimate_gas,
    send_raw_transaction,
    get_transaction_receipt,
    get_transaction_by_hash,
    get_logs,
};

std::optional<Method> method_named(std::string_view name) {
    static constexpr std::pair<std::string_view, Method> kMethods[] = {
        {"eth_chainId", Method::chain_id},
        {"net_version", Method::net_version},
        {"web3_clientVersion", Method::client_version},
        {"net_listening", Method::net_listening},
        {"eth_syncing", Method::syncing},
        {"eth_gasPrice", Method::gas_price},
        {"eth_blockNumber", Method::block_number},
        {"eth_getBlockByNumber", Method::get_block},
        {"eth_getBlockByHash", Method::get_block},
        {"eth_getBalance", Method::get_balance},
        {"eth_getTransactionCount", Method::get_transaction_count},
        {"eth_getCode", Method::get_code},
        {"eth_getStorageAt", Method::get_storage_at},
        {"eth_call", Method::call},
        {"eth_estimateGas", Method::estimate_gas},
        {"eth_sendRawTransaction", Method::send_raw_transaction},
        {"eth_getTransactionReceipt", Method::get_transaction_receipt},
        {"eth_getTransactionByHash", Method::get_transaction_by_hash},
        {"eth_getLogs", Method::get_logs},
    };
    for (const auto& [n, m] : kMethods)
        if (n == name)
            return m;
    return std::nullopt;
}

/// The methods answered from the EVM book alone.
std::string book_reply(const state::EvmState& evm, Method method, const JsonRpcRequest& request) {
    const std::string_view text0 = param_text(request.params, 0);
    const auto ok = [&](const Json& result) { return rpc_ok(request.id, dump(result)); };
    switch (method) {
        case Method::get_balance:
        case Method::get_transaction_count:
        case Method::get_code:
        case Method::get_storage_at: {
            const auto address = state::parse_address(text0);
            if (!address)
                return rpc_err(request.id, "invalid address");
            if (method == Method::get_balance)
                return ok(quantity(state::balance_of(evm, *address)));
            if (method == Method::get_transaction_count)
                return ok(quantity(state::nonce_of(evm, *address)));
            if (method == Method::get_storage_at)
                return ok(storage_word(evm, *address, param_text(request.params, 1)));
            const auto account = evm.accounts.find(state::addr_key(*address));
            return ok(
                data_text(account == evm.accounts.end() ? util::Bytes{} : account->second.code));
        }
        case Method::get_transaction_receipt:
        case Method::get_transaction_by_hash: {
            // Looked up exactly as given: receipt keys are lower case.
            const auto receipt = evm.receipts.find(text0);
            if (receipt == evm.receipts.end())
                return ok(nullptr);
            return ok(method == Method::get_transaction_receipt
                          ? receipt_object(receipt->second, text0)
                          : transaction_object(receipt->second, text0));
        }
        case Method::get_logs:
            return ok(logs_matching(evm, request.params));
        default:
            return rpc_err(request.id, "method not supported: " + request.method);
    }
}

/// eth_call and eth_estimateGas from the outcome of their dry run.
std::string dry_run_reply(const util::Result<evm::ExecutionResult>& ran, Method method,
                          std::string_view id) {
    if (!ran)
        return rpc_err(id, ran.error());
    if (method == Method::estimate_gas)
        return rpc_ok(id, dump(quantity(gas_estimate(ran->gas_used))));
    switch (ran->outcome) {
        case evm::Outcome::success:
            return rpc_ok(id, dump(data_text(ran->output)));
        case evm::Outcome::revert: {
            const std::string data = data_text(ran->output);
            return rpc_err(id, "execution reverted: " + data, data);
        }
        case evm::Outcome::halt:
            return rpc_err(
                id, std::string("execution halted: ") + evm::halt_reason_text(ran->halt_reason));
    }
    return rpc_err(id, "execution halted");
}

/// What submit()'s reply says about the transaction: nothing when it was accepted, otherwise
/// the refusal text.
std::optional<std::string> submit_refusal(std::string_view reply_body) {
    const Json reply = Json::parse(reply_body, nullptr, false);
    if (reply.is_object()) {
        const auto success = reply.find("success");
        if (success != reply.end() && success->is_boolean() && success->get<bool>())
            return std::nullopt;
        const auto error = reply.find("error");
        if (error != reply.end() && error->is_string())
            return error->get<std::string>();
    }
    return "transaction rejected";
}

}  // namespace

std::string quantity(state::Uint128 value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    if (value == 0)
        return "0x0";
    std::string digits;
    for (; value != 0; value >>= 4)
        digits += kDigits[static_cast<unsigned>(value & 0xf)];
    std::reverse(digits.begin(), digits.end());
    return "0x" + digits;
}

std::string padded_quantity(std::uint64_t value) {
    const std::string digits = quantity(value).substr(2);
    return "0x" + std::string(64 - digits.size(), '0') + digits;
}

std::uint64_t gas_estimate(std::uint64_t gas_used) {
    const double estimate = static_cast<double>(gas_used) * 1.2;
    // 2^64 as a double: anything from there up saturates.
    constexpr double kTwoTo64 = 18446744073709551616.0;
    if (estimate >= kTwoTo64)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(estimate);
}

/// Whether a number inside could not be held (beyond a double's range).
bool holds_discarded(const Json& j) {
    if (j.is_discarded())
        return true;
    if (j.is_structured())
        for (const Json& item : j)
            if (holds_discarded(item))
                return true;
    return false;
}

/// The request id as compact JSON. A number beyond a double's range has no such form (it
/// would be written as "<discarded>", and the reply would not be JSON), so it is refused.
util::Result<std::string> read_id(const Value& v) {
    const Json id = dynamic(v);
    if (holds_discarded(id))
        return util::fail(util::json::at("number out of range", v.end));
    return dump(id);
}

util::Result<JsonRpcRequest> read_json_rpc_request(std::string_view body) {
    auto parsed = util::json::parse(body);
    if (!parsed)
        return util::fail(parsed.error());
    const Value& v = *parsed;
    JsonRpcRequest out;
    if (v.is_array()) {
        // Positional form: [id, method, params?]. A batch fails here: its second element is a
        // request object, not a method name.
        const std::size_t n = v.items.size();
        if (n >= 1) {
            auto id = read_id(v.items[0]);
            if (!id)
                return util::fail(id.error());
            out.id = std::move(*id);
        }
        if (n >= 2) {
            if (auto status = read_method(v.items[1], out.method); !status)
                return util::fail(status.error());
        }
        if (n >= 3) {
            if (auto status = read_params(v.items[2], out.params); !status)
                return util::fail(status.error());
        }
        if (n < 2 || n > 3)
            return util::fail(util::json::at("invalid length " + std::to_string(n) +
                                                 ", expected struct JsonRpcRequest with 3 elements",
                                             v.end));
        return out;
    }
    if (!v.is_object())
        return util::fail(util::json::at(
            "invalid type: " + util::json::describe(v) + ", expected struct JsonRpcRequest",
            v.end));
    bool seen_id = false;
    bool seen_method = false;
    bool seen_params = false;
    for (const auto& [key, member] : v.members) {
        bool* seen = key == "id"       ? &seen_id
                     : key == "method" ? &seen_method
                     : key == "params" ? &seen_params
                                       : nullptr;
        if (!seen)
            continue;
        if (*seen)
            return util::fail(util::json::at("duplicate field `" + key + "`", member.end));
        *seen = true;
        util::Status status;
        if (key == "id") {
            auto id = read_id(member);
            if (!id)
                return util::fail(id.error());
            out.id = std::move(*id);
        } else if (key == "method")
            status = read_method(member, out.method);
        else
            status = read_params(member, out.params);
        if (!status)
            return util::fail(status.error());
    }
    if (!seen_method)
        return util::fail(util::json::at("missing field `method`", v.end));
    return out;
}

std::string rpc_ok(std::string_view id, std::string_view result) {
    std::string out = "{\"id\":";
    out += id;
    out += ",\"jsonrpc\":\"2.0\",\"result\":";
    out += result;
    out += '}';
    return out;
}

std::string rpc_err(std::string_view id, std::string_view message,
                    std::optional<std::string_view> data) {
    std::string out = "{\"error\":{\"code\":-32000,";
    if (data) {
        out += "\"data\":";
        util::json::append_string(out, *data);
        out += ',';
    }
    out += "\"message\":";
    util::json::append_string(out, message);
    out += "},\"id\":";
    out += id;
    out += ",\"jsonrpc\":\"2.0\"}";
    return out;
}

asio::awaitable<std::string> handle_json_rpc(network::SharedState& state,
                                             const JsonRpcRequest& request) {
    const auto method = method_named(request.method);
    if (!method)
        co_return rpc_err(request.id, "method not supported: " + request.method);
    const auto ok_text = [&](std::string_view text) { return rpc_ok(request.id, dump(text)); };
    switch (*method) {
        case Method::chain_id:
            co_return ok_text(kChainIdQuantity);
        case Method::net_version:
            co_return ok_text(kNetVersion);
        case Method::client_version:
            co_return ok_text(kClientVersion);
        case Method::net_listening:
            co_return rpc_ok(request.id, "true");
        case Method::syncing:
            co_return rpc_ok(request.id, "false");
        case Method::gas_price:
            co_return ok_text(kGasPrice);
        case Method::block_number:
        case Method::get_block: {
            std::uint64_t index = 0;
            std::uint64_t timestamp = 0;
            {
                auto chain = co_await state.chain.lock();
                index = chain->tip().index;
                timestamp = chain->tip().timestamp;
            }
            if (*method == Method::block_number)
                co_return ok_text(quantity(index));
            co_return rpc_ok(request.id, dump(tip_block_object(index, timestamp)));
        }
        case Method::get_balance:
        case Method::get_transaction_count:
        case Method::get_code:
        case Method::get_storage_at:
        case Method::get_transaction_receipt:
        case Method::get_transaction_by_hash:
        case Method::get_logs: {
            // The chain keeps its tip state up to date, so a read is a lookup under the lock
            // rather than a replay.
            auto chain = co_await state.chain.lock();
            co_return book_reply(chain->world_state().evm, *method, request);
        }
        case Method::call:
        case Method::estimate_gas: {
            const CallObject call = read_call_object(request.params);
            util::Result<evm::ExecutionResult> ran;
            {
                // The dry run reads the tip state in place (it never writes through its view),
                // so it runs under the lock instead of on a copy of the whole book.
                auto chain = co_await state.chain.lock();
                ran = evmledger::dry_run(chain->world_state().evm, call.from, call.to, call.value,
                                         call.data);
            }
            co_return dry_run_reply(ran, *method, request.id);
        }
        case Method::send_raw_transaction: {
            const std::string raw_text(param_text(request.params, 0));
            util::HexError hex_error{};
            const auto bytes = util::from_hex(strip_0x(raw_text), &hex_error);
            if (!bytes)
                co_return rpc_err(request.id, "bad hex: " + util::describe(hex_error));
            const auto tx = evmledger::decode_and_recover(*bytes);
            if (!tx)
                co_return rpc_err(request.id, tx.error());
            const std::string hash = data_text(tx->hash.bytes);
            // The raw text goes into the action exactly as received, prefix and case included.
            action::Action action = action::EvmTransaction{raw_text};
            const Reply reply = co_await submit(state, std::move(action));
            if (auto refusal = submit_refusal(reply.body))
                co_return rpc_err(request.id, *refusal);
            co_return ok_text(hash);
        }
    }
    co_return rpc_err(request.id, "method not supported: " + request.method);
}

}  // namespace api
