#include "api/json_rpc.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <limits>
#include <span>
#include <utility>
#include <variant>

#include "action/action.hpp"
#include "evm/executor.hpp"
#include "evm/keccak.hpp"
#include "evmledger/execute.hpp"
#include "evmledger/rlp_decode.hpp"
#include "evmledger/transaction.hpp"
#include "network/node.hpp"
#include "util/hex.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace api {

namespace {

using util::json::Kind;
using util::json::Value;

/// What eth_chainId, net_version and eth_gasPrice answer.
constexpr std::string_view kChainIdQuantity = "0xc05a6";
constexpr std::string_view kNetVersion = "787878";
constexpr std::string_view kClientVersion = "VantorelChain/0.1.0";
constexpr std::string_view kGasPrice = "0x3b9aca00";
/// Every block's gas limit: the most one transaction may use (30,000,000).
constexpr std::string_view kBlockGasLimit = "0x1c9c380";
constexpr std::string_view kZeroAddress = "0x0000000000000000000000000000000000000000";
/// Keccak-256 of the RLP of an empty list: the uncle hash of a block without uncles.
constexpr std::string_view kEmptyUnclesHash =
    "0x1dcc4de8dec75d7aab85b567b6ccd41ad312451b948a7413f0a142fd40d49347";
/// Blocks eth_feeHistory reports at most.
constexpr std::uint64_t kMaxFeeHistoryBlocks = 1024;
/// A batch stops answering in full once its replies reach this size.
constexpr std::size_t kMaxBatchReplyBytes = 32u << 20;

static_assert(evmledger::kChainId == 787878);
static_assert(evmledger::kMaxGasLimit == 0x1c9c380);
static_assert(evmledger::kDryRunGasPrice == 0x3b9aca00);

RpcError invalid_params(std::string message) {
    return RpcError{rpc_code::kInvalidParams, std::move(message), std::nullopt};
}

RpcError server_error(std::string message) {
    return RpcError{rpc_code::kServerError, std::move(message), std::nullopt};
}

template <typename T>
using RpcResult = tl::expected<T, RpcError>;

// ---------------------------------------------------------------------------------------------
// JSON text building

/// `text` as a JSON string.
std::string js(std::string_view text) {
    std::string out;
    util::json::append_string(out, text);
    return out;
}

/// A JSON object from member names and JSON texts, written in name order.
std::string object(std::vector<std::pair<std::string_view, std::string>> members) {
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out = "{";
    for (const auto& [key, value] : members) {
        if (out.size() > 1)
            out += ',';
        util::json::append_string(out, key);
        out += ':';
        out += value;
    }
    out += '}';
    return out;
}

/// A JSON array of JSON texts.
std::string array(const std::vector<std::string>& items) {
    std::string out = "[";
    for (const std::string& item : items) {
        if (out.size() > 1)
            out += ',';
        out += item;
    }
    out += ']';
    return out;
}

std::string optional_text(const std::optional<std::string>& text) {
    return text ? js(*text) : "null";
}

/// "0x" and the lower-case hex of the bytes ("0x" when empty).
std::string data_text(std::span<const std::uint8_t> bytes) {
    return "0x" + util::to_hex(bytes);
}

/// A big-endian number of any width as a quantity.
std::string bytes_quantity(std::span<const std::uint8_t> bytes) {
    std::string digits = util::to_hex(bytes);
    const auto first = digits.find_first_not_of('0');
    return first == std::string::npos ? "0x0" : "0x" + digits.substr(first);
}

std::string bloom_text(const Bloom& bloom) {
    return js(data_text(bloom));
}

/// The id as JSON: numbers exactly as sent, object members in name order (a repeated member
/// keeps its last value).
void write_id(std::string& out, const Value& v) {
    switch (v.kind) {
        case Kind::null:
            out += "null";
            return;
        case Kind::boolean:
            out += v.boolean ? "true" : "false";
            return;
        case Kind::number:
            out += v.text;
            return;
        case Kind::string:
            util::json::append_string(out, v.text);
            return;
        case Kind::array:
            out += '[';
            for (std::size_t i = 0; i < v.items.size(); ++i) {
                if (i > 0)
                    out += ',';
                write_id(out, v.items[i]);
            }
            out += ']';
            return;
        case Kind::object: {
            std::vector<const util::json::Member*> members;
            for (const auto& member : v.members)
                members.push_back(&member);
            std::stable_sort(members.begin(), members.end(),
                             [](const auto* a, const auto* b) { return a->first < b->first; });
            out += '{';
            bool first = true;
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (i + 1 < members.size() && members[i + 1]->first == members[i]->first)
                    continue;
                if (!first)
                    out += ',';
                first = false;
                util::json::append_string(out, members[i]->first);
                out += ':';
                write_id(out, members[i]->second);
            }
            out += '}';
            return;
        }
    }
}

std::string id_text(const Value& v) {
    std::string out;
    write_id(out, v);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Reading requests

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

/// The id a request value carries, as far as it can be told.
std::string id_of(const Value& v) {
    if (v.is_object()) {
        const Value* id = v.find("id");
        return id ? id_text(*id) : "null";
    }
    if (v.is_array() && !v.items.empty())
        return id_text(v.items[0]);
    return "null";
}

util::Result<JsonRpcRequest> read_request(const Value& v) {
    JsonRpcRequest out;
    if (v.is_array()) {
        // Positional form: [id, method, params?].
        const std::size_t n = v.items.size();
        if (n >= 1)
            out.id = id_text(v.items[0]);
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
        if (key == "id")
            out.id = id_text(member);
        else if (key == "method")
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

/// A batch is an array that is empty or starts with a request object (or a positional
/// request); any other array is one request in positional form.
bool is_batch(const Value& v) {
    return v.is_array() && (v.items.empty() || v.items[0].is_object() || v.items[0].is_array());
}

RpcError unreadable(std::string why) {
    return RpcError{rpc_code::kInvalidRequest, "bad JSON-RPC request: " + std::move(why),
                    std::nullopt};
}

// ---------------------------------------------------------------------------------------------
// Reading parameters

/// Element `i` of the params when it is a string, otherwise the empty text.
std::string_view param_text(const std::vector<Value>& params, std::size_t i) {
    if (i < params.size() && params[i].is_string())
        return params[i].text;
    return {};
}

const Value* param(const std::vector<Value>& params, std::size_t i) {
    return i < params.size() ? &params[i] : nullptr;
}

/// "0x" and 1 to 16 hex digits (either case) as a number.
std::optional<std::uint64_t> read_quantity(std::string_view text) {
    if (!text.starts_with("0x") && !text.starts_with("0X"))
        return std::nullopt;
    text.remove_prefix(2);
    while (text.size() > 1 && text.front() == '0')
        text.remove_prefix(1);
    if (text.empty() || text.size() > 16)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        const int digit = util::hex_digit_value(c);
        if (digit < 0)
            return std::nullopt;
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    return value;
}

/// "0x" and exactly 64 hex digits, all of either case, lower-cased.
std::optional<std::string> read_hash(std::string_view text) {
    if (text.size() != 66 || !(text.starts_with("0x") || text.starts_with("0X")))
        return std::nullopt;
    for (char c : text.substr(2))
        if (util::hex_digit_value(c) < 0)
            return std::nullopt;
    return util::to_lower_ascii(text);
}

/// A block named by a padded-index hash; nothing when the hash names no block index (callers
/// then answer as for an unknown block).
std::optional<std::uint64_t> block_of_hash(std::string_view hash) {
    if (hash.substr(2, 48).find_first_not_of('0') != std::string_view::npos)
        return std::nullopt;
    return read_quantity("0x" + std::string(hash.substr(50)));
}

/// A block parameter: a tag or a number; nullopt stands for the tip ("latest", "pending",
/// "safe", "finalized", or a missing/null parameter).
RpcResult<std::optional<std::uint64_t>> read_block_tag(const Value* v) {
    if (!v || v->kind == Kind::null)
        return std::optional<std::uint64_t>{};
    if (v->is_string()) {
        const std::string& t = v->text;
        if (t == "latest" || t == "pending" || t == "safe" || t == "finalized")
            return std::optional<std::uint64_t>{};
        if (t == "earliest")
            return std::optional<std::uint64_t>{0};
        if (auto number = read_quantity(t))
            return std::optional<std::uint64_t>{*number};
    }
    return tl::unexpected(invalid_params("invalid block number: " + id_text(*v)));
}

/// A call object's "value": leading "0x" removed (repeatedly), an optional "+", then hex
/// digits of an unsigned 128-bit number; anything else is 0.
util::Uint128 read_call_value(std::string_view text) {
    text = util::strip_0x(text);
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return 0;
    util::Uint128 value = 0;
    for (char c : text) {
        const int digit = util::hex_digit_value(c);
        if (digit < 0 || value > (util::kUint128Max >> 4))
            return 0;
        value = (value << 4) | static_cast<util::Uint128>(digit);
    }
    return value;
}

/// What eth_call and eth_estimateGas run: element 0 of the params read leniently.
struct CallObject {
    evmledger::Address from{};
    std::optional<evmledger::Address> to;
    util::Uint128 value = 0;
    util::Bytes data;
    /// The caller's "gas": the limit of the run (at most the most a transaction may use).
    std::uint64_t gas = evmledger::kMaxGasLimit;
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
        call.from = evmledger::parse_address(*from).value_or(evmledger::Address{});
    // A "to" that does not parse makes the run a creation, like a missing one.
    if (const std::string* to = text_of("to"))
        call.to = evmledger::parse_address(*to);
    if (const std::string* value = text_of("value"))
        call.value = read_call_value(*value);
    // Libraries name the call data "data" or "input"; "data" wins when both are there.
    const std::string* data = text_of("data");
    if (!data)
        data = text_of("input");
    if (data)
        call.data = util::from_hex(util::strip_0x(*data)).value_or(util::Bytes{});
    if (const std::string* gas = text_of("gas"))
        if (auto limit = read_quantity(*gas))
            call.gas = std::min(*limit, evmledger::kMaxGasLimit);
    return call;
}

/// A filter object's "address": one address or a list of them.
RpcResult<std::vector<std::string>> read_addresses(const Value* v) {
    std::vector<std::string> out;
    if (!v || v->kind == Kind::null)
        return out;
    const std::vector<Value> single = v->is_string() ? std::vector<Value>{*v} : v->items;
    if (!v->is_string() && !v->is_array())
        return tl::unexpected(invalid_params("invalid address"));
    for (const Value& item : single) {
        const auto address = item.is_string() ? evmledger::parse_address(item.text) : std::nullopt;
        if (!address)
            return tl::unexpected(invalid_params("invalid address"));
        out.push_back(evmledger::addr_key(*address));
    }
    return out;
}

/// A filter object's "topics": by position null (anything), one topic or a list of them.
RpcResult<std::vector<std::vector<std::string>>> read_topics(const Value* v) {
    std::vector<std::vector<std::string>> out;
    if (!v || v->kind == Kind::null)
        return out;
    if (!v->is_array())
        return tl::unexpected(invalid_params("invalid topics: expected a list"));
    const auto topic = [](const Value& item) -> std::optional<std::string> {
        return item.is_string() ? read_hash(item.text) : std::nullopt;
    };
    for (const Value& position : v->items) {
        std::vector<std::string> alternatives;
        if (position.is_string() || position.is_array()) {
            const std::vector<Value> items =
                position.is_string() ? std::vector<Value>{position} : position.items;
            bool wildcard = false;
            for (const Value& item : items) {
                if (item.kind == Kind::null) {
                    wildcard = true;
                    continue;
                }
                auto text = topic(item);
                if (!text)
                    return tl::unexpected(invalid_params("invalid topic: " + id_text(item)));
                alternatives.push_back(std::move(*text));
            }
            if (wildcard)
                alternatives.clear();
        } else if (position.kind != Kind::null) {
            return tl::unexpected(invalid_params("invalid topic: " + id_text(position)));
        }
        out.push_back(std::move(alternatives));
    }
    return out;
}

/// A filter object as eth_getLogs and eth_newFilter read it; the block bounds stay open
/// (nullopt: the tip when the query runs).
struct FilterRequest {
    LogFilter criteria;
    BlockBound from;
    BlockBound to;
    /// Set when the filter named one block by hash.
    std::optional<std::string> block_hash;
};

RpcResult<FilterRequest> read_filter(const std::vector<Value>& params) {
    FilterRequest out;
    const Value* object = param(params, 0);
    if (!object || object->kind == Kind::null)
        return out;
    if (!object->is_object())
        return tl::unexpected(invalid_params("invalid filter: expected an object"));
    const Value* block_hash = last_member(*object, "blockHash");
    const Value* from = last_member(*object, "fromBlock");
    const Value* to = last_member(*object, "toBlock");
    if (block_hash && block_hash->kind != Kind::null) {
        if ((from && from->kind != Kind::null) || (to && to->kind != Kind::null))
            return tl::unexpected(
                invalid_params("invalid filter: blockHash excludes fromBlock and toBlock"));
        auto hash = block_hash->is_string() ? read_hash(block_hash->text) : std::nullopt;
        if (!hash)
            return tl::unexpected(invalid_params("invalid block hash"));
        out.block_hash = std::move(*hash);
    } else {
        auto from_tag = read_block_tag(from);
        if (!from_tag)
            return tl::unexpected(from_tag.error());
        auto to_tag = read_block_tag(to);
        if (!to_tag)
            return tl::unexpected(to_tag.error());
        out.from = *from_tag;
        out.to = *to_tag;
        if (out.from && out.to && *out.from > *out.to)
            return tl::unexpected(invalid_params("invalid block range: fromBlock " +
                                                 std::to_string(*out.from) + " is after toBlock " +
                                                 std::to_string(*out.to)));
    }
    auto criteria = read_log_criteria(object);
    if (!criteria)
        return tl::unexpected(criteria.error());
    out.criteria = std::move(*criteria);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Transactions, receipts, logs and blocks as JSON-RPC objects

/// The signed fields of a legacy raw transaction, as quantities and data texts.
struct TxFields {
    std::string nonce, gas_price, gas, value, input, v, r, s;
    std::optional<std::string> to;
};

std::optional<TxFields> tx_fields(std::string_view raw_text) {
    const auto raw = util::from_hex(util::strip_0x(raw_text));
    if (!raw)
        return std::nullopt;
    const auto items = evmledger::rlp::decode_list(*raw);
    if (!items || items->size() != 9)
        return std::nullopt;
    std::array<std::span<const std::uint8_t>, 9> field;
    for (std::size_t i = 0; i < 9; ++i) {
        const auto bytes = evmledger::rlp::as_bytes((*items)[i]);
        if (!bytes)
            return std::nullopt;
        field[i] = *bytes;
    }
    TxFields out;
    out.nonce = bytes_quantity(field[0]);
    out.gas_price = bytes_quantity(field[1]);
    out.gas = bytes_quantity(field[2]);
    if (!field[3].empty())
        out.to = data_text(field[3]);
    out.value = bytes_quantity(field[4]);
    out.input = data_text(field[5]);
    out.v = bytes_quantity(field[6]);
    out.r = bytes_quantity(field[7]);
    out.s = bytes_quantity(field[8]);
    return out;
}

/// What every answer about blocks and transactions reads: the chain, its EVM book and the
/// index, all level with each other.
struct ChainView {
    const blockchain::BlockList& blocks;
    const evmledger::EvmState& evm;
    const ChainIndex& index;
    /// Runs calls and estimates; null where the view answers neither.
    evm::Executor* dry_runs = nullptr;

    std::uint64_t tip() const { return blocks.size() - 1; }
    std::uint64_t resolve(std::optional<std::uint64_t> tag) const { return tag.value_or(tip()); }
    bool has(std::uint64_t number) const { return number < blocks.size(); }

    // By value: older blocks are read from their stored text, so there is no block to refer
    // into.
    std::string raw_tx(std::uint64_t block, const IndexedTx& tx) const {
        const auto of = [&tx](const block::Block& b) {
            return std::get<action::EvmTransaction>(b.actions[tx.action].action).raw_tx;
        };
        const block::Block* recent = index.recent_block(block);
        return recent ? of(*recent) : of(blocks[block]);
    }

    const evmledger::EvmReceipt* receipt(const IndexedTx& tx) const {
        const auto found = evm.receipts.find(tx.hash);
        return found == evm.receipts.end() ? nullptr : &found->second;
    }

    std::uint64_t gas_used(std::uint64_t block) const {
        std::uint64_t total = 0;
        for (const IndexedTx& tx : index.txs(block))
            if (const auto* r = receipt(tx))
                total += r->gas_used;
        return total;
    }

    std::string logs_array(const std::vector<FoundLog>& logs) const {
        std::string out = "[";
        for (const FoundLog& found : logs) {
            if (out.size() > 1)
                out += ',';
            out += api::log_object(found);
        }
        out += ']';
        return out;
    }

    std::string transaction_object(std::uint64_t block, std::uint32_t position) const {
        const IndexedTx& tx = index.txs(block)[position];
        const auto* r = receipt(tx);
        const auto fields = tx_fields(raw_tx(block, tx));
        if (!r || !fields)
            return "null";
        return object({{"blockHash", js(padded_quantity(block))},
                       {"blockNumber", js(quantity(block))},
                       {"chainId", js(kChainIdQuantity)},
                       {"from", js(r->from)},
                       {"gas", js(fields->gas)},
                       {"gasPrice", js(fields->gas_price)},
                       {"hash", js(tx.hash)},
                       {"input", js(fields->input)},
                       {"nonce", js(fields->nonce)},
                       {"r", js(fields->r)},
                       {"s", js(fields->s)},
                       {"to", optional_text(fields->to)},
                       {"transactionIndex", js(quantity(position))},
                       {"type", js("0x0")},
                       {"v", js(fields->v)},
                       {"value", js(fields->value)}});
    }

    std::string receipt_object(std::uint64_t block, std::uint32_t position) const {
        const auto& txs = index.txs(block);
        const IndexedTx& tx = txs[position];
        const auto* r = receipt(tx);
        const auto fields = tx_fields(raw_tx(block, tx));
        if (!r || !fields)
            return "null";
        std::uint64_t cumulative = 0;
        for (std::uint32_t i = 0; i <= position; ++i)
            if (const auto* earlier = receipt(txs[i]))
                cumulative += earlier->gas_used;
        std::vector<FoundLog> logs;
        for (std::size_t l = 0; l < r->logs.size(); ++l)
            logs.push_back({&r->logs[l], block, position,
                            tx.first_log + static_cast<std::uint32_t>(l), &tx.hash});
        return object({{"blockHash", js(padded_quantity(block))},
                       {"blockNumber", js(quantity(block))},
                       {"contractAddress", optional_text(r->contract_address)},
                       {"cumulativeGasUsed", js(quantity(cumulative))},
                       {"effectiveGasPrice", js(fields->gas_price)},
                       {"from", js(r->from)},
                       {"gasUsed", js(quantity(r->gas_used))},
                       {"logs", logs_array(logs)},
                       {"logsBloom", bloom_text(logs_bloom(r->logs))},
                       {"status", js(r->success ? "0x1" : "0x0")},
                       {"to", optional_text(r->to)},
                       {"transactionHash", js(tx.hash)},
                       {"transactionIndex", js(quantity(position))},
                       {"type", js("0x0")}});
    }

    std::string block_object(std::uint64_t number, bool full) const {
        const block::Block& b = blocks[number];
        std::vector<std::string> txs;
        Bloom bloom{};
        const auto& indexed = index.txs(number);
        for (std::uint32_t i = 0; i < indexed.size(); ++i) {
            txs.push_back(full ? transaction_object(number, i) : js(indexed[i].hash));
            if (const auto* r = receipt(indexed[i])) {
                const Bloom own = logs_bloom(r->logs);
                for (std::size_t k = 0; k < bloom.size(); ++k)
                    bloom[k] |= own[k];
            }
        }
        return object({{"difficulty", js("0x0")},
                       {"extraData", js("0x")},
                       {"gasLimit", js(kBlockGasLimit)},
                       {"gasUsed", js(quantity(gas_used(number)))},
                       {"hash", js(padded_quantity(number))},
                       {"logsBloom", bloom_text(bloom)},
                       {"miner", js(kZeroAddress)},
                       {"nonce", js("0x0000000000000000")},
                       {"number", js(quantity(number))},
                       {"parentHash", js(padded_quantity(number == 0 ? 0 : number - 1))},
                       {"sha3Uncles", js(kEmptyUnclesHash)},
                       {"stateRoot", js(b.state_root ? "0x" + *b.state_root : padded_quantity(0))},
                       {"timestamp", js(quantity(b.timestamp))},
                       {"totalDifficulty", js("0x0")},
                       {"transactions", array(txs)},
                       {"uncles", "[]"}});
    }

    /// The logs a filter request selects, its open bounds taken as the tip.
    RpcResult<std::vector<FoundLog>> logs(const FilterRequest& request) const {
        LogFilter filter = request.criteria;
        if (request.block_hash) {
            const auto number = block_of_hash(*request.block_hash);
            if (!number || !has(*number))
                return tl::unexpected(server_error("unknown block"));
            filter.from = filter.to = *number;
        } else {
            filter.from = resolve(request.from);
            filter.to = resolve(request.to);
        }
        auto found = index.logs(filter, evm, kMaxLogs);
        if (!found)
            return tl::unexpected(server_error(found.error()));
        return std::move(*found);
    }
};

/// A block given by number or tag (params[0]) or by padded-index hash; nothing when the
/// chain has no such block.
RpcResult<std::optional<std::uint64_t>> requested_block(const ChainView& view,
                                                        const std::vector<Value>& params,
                                                        bool by_hash) {
    if (by_hash) {
        const auto hash = read_hash(param_text(params, 0));
        if (!hash)
            return tl::unexpected(invalid_params("invalid block hash"));
        const auto number = block_of_hash(*hash);
        return number && view.has(*number) ? number : std::nullopt;
    }
    auto tag = read_block_tag(param(params, 0));
    if (!tag)
        return tl::unexpected(tag.error());
    const std::uint64_t number = view.resolve(*tag);
    return view.has(number) ? std::optional<std::uint64_t>{number} : std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Storage, calls and estimates

/// eth_getStorageAt's word: the slot text normalised the way execution files it (leading
/// zeros dropped, not case-folded), the stored value padded to 64 digits.
std::string storage_word(const evmledger::EvmState& evm, const evmledger::Address& address,
                         std::string_view slot_param) {
    std::string_view digits = util::strip_0x(slot_param);
    while (digits.starts_with('0'))
        digits.remove_prefix(1);
    const std::string slot = digits.empty() ? "0x0" : "0x" + std::string(digits);
    std::string_view value = "0x0";
    if (auto account = evm.accounts.find(evmledger::addr_key(address));
        account != evm.accounts.end()) {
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

/// The error of a run that did not succeed: a revert in the shape clients decode, a halt by
/// its reason.
RpcError failed_run(const evm::ExecutionResult& ran) {
    if (ran.outcome == evm::Outcome::revert) {
        const auto reason = revert_reason(ran.output);
        return RpcError{rpc_code::kExecutionReverted,
                        reason ? "execution reverted: " + *reason : "execution reverted",
                        data_text(ran.output)};
    }
    return server_error(std::string("execution halted: ") + evm::halt_reason_text(ran.halt_reason));
}

RpcResult<std::string> call_result(evm::Executor& executor, const evmledger::EvmState& evm,
                                   const CallObject& call) {
    auto ran =
        evmledger::dry_run(executor, evm, call.from, call.to, call.value, call.data, call.gas);
    if (!ran)
        return tl::unexpected(server_error(ran.error()));
    if (ran->outcome != evm::Outcome::success)
        return tl::unexpected(failed_run(*ran));
    return js(data_text(ran->output));
}

/// The least gas limit (about) with which the call succeeds: its gas used × 1.2 when that is
/// enough, otherwise found by bisection up to the cap, since refunds and the 63/64 rule can
/// make a call need more gas than it ends up using.
RpcResult<std::string> estimate_result(evm::Executor& executor, const evmledger::EvmState& evm,
                                       const CallObject& call) {
    const auto run = [&](std::uint64_t limit) {
        return evmledger::dry_run(executor, evm, call.from, call.to, call.value, call.data, limit);
    };
    auto ran = run(call.gas);
    if (!ran)
        return tl::unexpected(server_error(ran.error()));
    if (ran->outcome == evm::Outcome::halt && ran->halt_reason == evm::HaltReason::out_of_gas)
        return tl::unexpected(
            server_error("gas required exceeds allowance (" + std::to_string(call.gas) + ")"));
    if (ran->outcome != evm::Outcome::success)
        return tl::unexpected(failed_run(*ran));
    const auto succeeds = [&](std::uint64_t limit) {
        const auto again = run(limit);
        return again && again->outcome == evm::Outcome::success;
    };
    std::uint64_t guess = std::min(gas_estimate(ran->gas_used), call.gas);
    if (guess < call.gas && !succeeds(guess)) {
        // `low` fails, `high` succeeds.
        std::uint64_t low = guess;
        std::uint64_t high = call.gas;
        while (high - low > 1) {
            const std::uint64_t mid = low + (high - low) / 2;
            (succeeds(mid) ? high : low) = mid;
        }
        guess = high;
    }
    return js(quantity(guess));
}

/// The shortest decimal text that reads back as `value`.
std::string number_text(double value) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}

// ---------------------------------------------------------------------------------------------
// Dispatch

enum class Method {
    chain_id,
    net_version,
    client_version,
    net_listening,
    net_peer_count,
    syncing,
    gas_price,
    max_priority_fee,
    accounts,
    sha3,
    block_number,
    get_block_by_number,
    get_block_by_hash,
    get_block_tx_count_by_number,
    get_block_tx_count_by_hash,
    get_uncle_count_by_number,
    get_uncle_count_by_hash,
    get_tx_by_block_number_and_index,
    get_tx_by_block_hash_and_index,
    get_balance,
    get_transaction_count,
    get_code,
    get_storage_at,
    call,
    estimate_gas,
    fee_history,
    send_raw_transaction,
    get_transaction_receipt,
    get_transaction_by_hash,
    get_logs,
    new_filter,
    new_block_filter,
    get_filter_changes,
    get_filter_logs,
    uninstall_filter,
};

std::optional<Method> method_named(std::string_view name) {
    static constexpr std::pair<std::string_view, Method> kMethods[] = {
        {"eth_chainId", Method::chain_id},
        {"net_version", Method::net_version},
        {"web3_clientVersion", Method::client_version},
        {"net_listening", Method::net_listening},
        {"net_peerCount", Method::net_peer_count},
        {"eth_syncing", Method::syncing},
        {"eth_gasPrice", Method::gas_price},
        {"eth_maxPriorityFeePerGas", Method::max_priority_fee},
        {"eth_accounts", Method::accounts},
        {"web3_sha3", Method::sha3},
        {"eth_blockNumber", Method::block_number},
        {"eth_getBlockByNumber", Method::get_block_by_number},
        {"eth_getBlockByHash", Method::get_block_by_hash},
        {"eth_getBlockTransactionCountByNumber", Method::get_block_tx_count_by_number},
        {"eth_getBlockTransactionCountByHash", Method::get_block_tx_count_by_hash},
        {"eth_getUncleCountByBlockNumber", Method::get_uncle_count_by_number},
        {"eth_getUncleCountByBlockHash", Method::get_uncle_count_by_hash},
        {"eth_getTransactionByBlockNumberAndIndex", Method::get_tx_by_block_number_and_index},
        {"eth_getTransactionByBlockHashAndIndex", Method::get_tx_by_block_hash_and_index},
        {"eth_getBalance", Method::get_balance},
        {"eth_getTransactionCount", Method::get_transaction_count},
        {"eth_getCode", Method::get_code},
        {"eth_getStorageAt", Method::get_storage_at},
        {"eth_call", Method::call},
        {"eth_estimateGas", Method::estimate_gas},
        {"eth_feeHistory", Method::fee_history},
        {"eth_sendRawTransaction", Method::send_raw_transaction},
        {"eth_getTransactionReceipt", Method::get_transaction_receipt},
        {"eth_getTransactionByHash", Method::get_transaction_by_hash},
        {"eth_getLogs", Method::get_logs},
        {"eth_newFilter", Method::new_filter},
        {"eth_newBlockFilter", Method::new_block_filter},
        {"eth_getFilterChanges", Method::get_filter_changes},
        {"eth_getFilterLogs", Method::get_filter_logs},
        {"eth_uninstallFilter", Method::uninstall_filter},
    };
    for (const auto& [n, m] : kMethods)
        if (n == name)
            return m;
    return std::nullopt;
}

/// The answers that read the chain, the EVM book and the endpoint's index and filters; run
/// with the chain locked and the index level with it.
RpcResult<std::string> chain_answer(const ChainView& view, FilterRegistry& filters, Method method,
                                    const std::vector<Value>& params) {
    const std::string_view text0 = param_text(params, 0);
    const evmledger::EvmState& evm = view.evm;
    const auto now = std::chrono::steady_clock::now();
    const auto index_param = [&]() -> std::optional<std::uint32_t> {
        const auto position = read_quantity(param_text(params, 1));
        if (!position || *position > std::numeric_limits<std::uint32_t>::max())
            return std::nullopt;
        return static_cast<std::uint32_t>(*position);
    };
    switch (method) {
        case Method::block_number:
            return js(quantity(view.tip()));
        case Method::get_block_by_number:
        case Method::get_block_by_hash:
        case Method::get_block_tx_count_by_number:
        case Method::get_block_tx_count_by_hash:
        case Method::get_uncle_count_by_number:
        case Method::get_uncle_count_by_hash:
        case Method::get_tx_by_block_number_and_index:
        case Method::get_tx_by_block_hash_and_index: {
            const bool by_hash = method == Method::get_block_by_hash ||
                                 method == Method::get_block_tx_count_by_hash ||
                                 method == Method::get_uncle_count_by_hash ||
                                 method == Method::get_tx_by_block_hash_and_index;
            auto number = requested_block(view, params, by_hash);
            if (!number)
                return tl::unexpected(number.error());
            if (!*number)
                return std::string("null");
            const std::uint64_t b = **number;
            if (method == Method::get_block_by_number || method == Method::get_block_by_hash) {
                const Value* full = param(params, 1);
                return view.block_object(b, full && full->kind == Kind::boolean && full->boolean);
            }
            if (method == Method::get_uncle_count_by_number ||
                method == Method::get_uncle_count_by_hash)
                return js("0x0");
            if (method == Method::get_block_tx_count_by_number ||
                method == Method::get_block_tx_count_by_hash)
                return js(quantity(view.index.txs(b).size()));
            const auto position = index_param();
            if (!position)
                return tl::unexpected(invalid_params("invalid transaction index"));
            if (*position >= view.index.txs(b).size())
                return std::string("null");
            return view.transaction_object(b, *position);
        }
        case Method::get_balance:
        case Method::get_transaction_count:
        case Method::get_code:
        case Method::get_storage_at: {
            const auto address = evmledger::parse_address(text0);
            if (!address)
                return tl::unexpected(invalid_params("invalid address"));
            if (method == Method::get_balance)
                return js(quantity(evmledger::balance_of(evm, *address)));
            if (method == Method::get_transaction_count)
                return js(quantity(evmledger::nonce_of(evm, *address)));
            if (method == Method::get_storage_at)
                return js(storage_word(evm, *address, param_text(params, 1)));
            const auto account = evm.accounts.find(evmledger::addr_key(*address));
            return js(
                data_text(account == evm.accounts.end() ? util::Bytes{} : account->second.code));
        }
        case Method::get_transaction_receipt:
        case Method::get_transaction_by_hash: {
            const auto hash = read_hash(text0);
            const auto where = hash ? view.index.locate(evm, *hash) : std::nullopt;
            if (!where)
                return std::string("null");
            return method == Method::get_transaction_receipt
                       ? view.receipt_object(where->first, where->second)
                       : view.transaction_object(where->first, where->second);
        }
        case Method::call:
            return call_result(*view.dry_runs, evm, read_call_object(params));
        case Method::estimate_gas:
            return estimate_result(*view.dry_runs, evm, read_call_object(params));
        case Method::fee_history: {
            const Value* count_param = param(params, 0);
            std::optional<std::uint64_t> count;
            if (count_param && count_param->is_string())
                count = read_quantity(count_param->text);
            else if (count_param && count_param->kind == Kind::number)
                if (auto n = util::json::read_u64(*count_param))
                    count = *n;
            if (!count)
                return tl::unexpected(invalid_params("invalid block count"));
            auto newest_tag = read_block_tag(param(params, 1));
            if (!newest_tag)
                return tl::unexpected(newest_tag.error());
            const std::uint64_t newest = std::min(view.resolve(*newest_tag), view.tip());
            const std::uint64_t n = std::min({*count, kMaxFeeHistoryBlocks, newest + 1});
            const std::uint64_t oldest = newest + 1 - n;
            std::size_t percentiles = 0;
            if (const Value* p = param(params, 2); p && p->is_array())
                percentiles = p->items.size();
            std::vector<std::string> base_fees(n + 1, js("0x0"));
            std::vector<std::string> ratios;
            std::vector<std::string> rewards;
            for (std::uint64_t b = oldest; b < oldest + n; ++b) {
                ratios.push_back(number_text(static_cast<double>(view.gas_used(b)) /
                                             static_cast<double>(evmledger::kMaxGasLimit)));
                rewards.push_back(array(std::vector<std::string>(percentiles, js("0x0"))));
            }
            std::vector<std::pair<std::string_view, std::string>> members = {
                {"baseFeePerGas", array(base_fees)},
                {"gasUsedRatio", array(ratios)},
                {"oldestBlock", js(quantity(n == 0 ? newest : oldest))}};
            if (param(params, 2) && param(params, 2)->is_array())
                members.emplace_back("reward", array(rewards));
            return object(std::move(members));
        }
        case Method::get_logs: {
            auto request = read_filter(params);
            if (!request)
                return tl::unexpected(request.error());
            auto logs = view.logs(*request);
            if (!logs)
                return tl::unexpected(logs.error());
            return view.logs_array(*logs);
        }
        case Method::new_filter:
        case Method::new_block_filter: {
            RpcFilter filter;
            if (method == Method::new_filter) {
                auto request = read_filter(params);
                if (!request)
                    return tl::unexpected(request.error());
                if (request->block_hash) {
                    const auto number = block_of_hash(*request->block_hash);
                    if (!number || !view.has(*number))
                        return tl::unexpected(server_error("unknown block"));
                    request->from = request->to = *number;
                }
                filter.criteria = std::move(request->criteria);
                filter.from = request->from;
                filter.to = request->to;
            } else {
                filter.kind = RpcFilter::Kind::blocks;
            }
            filter.next_block = filter.first_block = view.tip() + 1;
            auto id = filters.add(std::move(filter), now);
            if (!id)
                return tl::unexpected(server_error(
                    "too many filters: " + std::to_string(FilterRegistry::kMaxFilters) +
                    " are installed; uninstall one first"));
            return js(*id);
        }
        case Method::get_filter_changes:
        case Method::get_filter_logs: {
            RpcFilter* filter = filters.poll(util::to_lower_ascii(text0), now);
            if (!filter)
                return tl::unexpected(server_error("filter not found"));
            if (filter->kind == RpcFilter::Kind::blocks) {
                if (method == Method::get_filter_logs)
                    return tl::unexpected(server_error("filter not found"));
                std::vector<std::string> hashes;
                for (std::uint64_t b = std::min(filter->next_block, view.tip() + 1);
                     b <= view.tip(); ++b)
                    hashes.push_back(js(padded_quantity(b)));
                filter->next_block = view.tip() + 1;
                return array(hashes);
            }
            FilterRequest request{filter->criteria, filter->from, filter->to, std::nullopt};
            if (method == Method::get_filter_logs) {
                auto logs = view.logs(request);
                if (!logs)
                    return tl::unexpected(logs.error());
                return view.logs_array(*logs);
            }
            // Logs a chain switch took back come first, then those of blocks not yet reported
            // (a start of "latest" meant the tip when the filter was installed).
            std::string out = "[";
            for (const auto& text : filter->removed) {
                if (out.size() > 1)
                    out += ',';
                out += *text;
            }
            const std::uint64_t first = std::min(filter->next_block, view.tip() + 1);
            if (first <= view.tip()) {
                request.from = std::max(filter->from.value_or(0), first);
                auto logs = view.logs(request);
                if (!logs)
                    return tl::unexpected(logs.error());
                const std::string fresh = view.logs_array(*logs);
                if (fresh.size() > 2) {
                    if (out.size() > 1)
                        out += ',';
                    out.append(fresh, 1, fresh.size() - 2);
                }
            }
            filter->removed.clear();
            filter->next_block = view.tip() + 1;
            return out + ']';
        }
        case Method::uninstall_filter:
            return std::string(filters.remove(util::to_lower_ascii(text0), now) ? "true" : "false");
        case Method::chain_id:
        case Method::net_version:
        case Method::client_version:
        case Method::net_listening:
        case Method::net_peer_count:
        case Method::syncing:
        case Method::gas_price:
        case Method::max_priority_fee:
        case Method::accounts:
        case Method::sha3:
        case Method::send_raw_transaction:
            break;
    }
    return tl::unexpected(server_error("method not answered from the chain"));
}

}  // namespace

void catch_up(JsonRpcNode& node, const blockchain::BlockList& blocks,
              const evmledger::EvmState& evm) {
    node.index.catch_up(blocks, evm);
    if (node.feed.level_with(blocks))
        return;
    const FeedWants& wants = node.wants;
    const std::uint64_t reported = node.feed.size();
    FeedRound round =
        node.feed.advance(blocks, evm, node.index, wants.heads, wants.logs,
                          std::min(wants.keep_logs_from, node.filters.keep_logs_from()));
    if (round.fork < reported)
        node.filters.chain_switched(round.fork, round.removed);
    if (wants.heads || wants.logs)
        node.unsent.push_back(std::move(round));
}

namespace {

/// An answer from the chain, with the chain lock held. The chain keeps its tip state up to
/// date, so a read is a lookup rather than a replay; calls and estimates read that state in
/// place (a dry run never writes through its view) instead of copying the whole book.
RpcResult<std::string> answer_from_chain(blockchain::Blockchain& chain, JsonRpcNode& node,
                                         Method method, const std::vector<Value>& params) {
    const evmledger::EvmState& evm = chain.world_state().evm;
    std::lock_guard guard(node.mutex);
    catch_up(node, chain.blocks(), evm);
    const ChainView view{chain.blocks(), evm, node.index, &node.dry_runs};
    return chain_answer(view, node.filters, method, params);
}

/// The answers that need nothing from the chain.
std::optional<RpcResult<std::string>> fixed_answer(Method method,
                                                   const std::vector<Value>& params) {
    switch (method) {
        case Method::chain_id:
            return js(kChainIdQuantity);
        case Method::net_version:
            return js(kNetVersion);
        case Method::client_version:
            return js(kClientVersion);
        case Method::net_listening:
            return std::string("true");
        case Method::syncing:
            return std::string("false");
        case Method::gas_price:
            return js(kGasPrice);
        case Method::max_priority_fee:
            return js("0x0");
        case Method::accounts:
            return std::string("[]");
        case Method::sha3: {
            const std::string_view text = param_text(params, 0);
            const auto bytes = text.starts_with("0x") ? util::from_hex(text.substr(2))
                                                      : std::optional<util::Bytes>{};
            if (!bytes)
                return tl::unexpected(invalid_params("invalid data: expected 0x and hex digits"));
            return js(data_text(evm::keccak256(*bytes).bytes));
        }
        case Method::net_peer_count:
        case Method::block_number:
        case Method::get_block_by_number:
        case Method::get_block_by_hash:
        case Method::get_block_tx_count_by_number:
        case Method::get_block_tx_count_by_hash:
        case Method::get_uncle_count_by_number:
        case Method::get_uncle_count_by_hash:
        case Method::get_tx_by_block_number_and_index:
        case Method::get_tx_by_block_hash_and_index:
        case Method::get_balance:
        case Method::get_transaction_count:
        case Method::get_code:
        case Method::get_storage_at:
        case Method::call:
        case Method::estimate_gas:
        case Method::fee_history:
        case Method::send_raw_transaction:
        case Method::get_transaction_receipt:
        case Method::get_transaction_by_hash:
        case Method::get_logs:
        case Method::new_filter:
        case Method::new_block_filter:
        case Method::get_filter_changes:
        case Method::get_filter_logs:
        case Method::uninstall_filter:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::string quantity(util::Uint128 value) {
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

std::optional<std::string> revert_reason(std::span<const std::uint8_t> data) {
    static constexpr std::uint8_t kErrorSelector[] = {0x08, 0xc3, 0x79, 0xa0};
    static constexpr std::uint8_t kPanicSelector[] = {0x4e, 0x48, 0x7b, 0x71};
    if (data.size() < 4)
        return std::nullopt;
    const auto selector = data.first(4);
    const auto body = data.subspan(4);
    // A 32-byte big-endian word at `at` that fits 64 bits.
    const auto word = [&](std::size_t at) -> std::optional<std::uint64_t> {
        if (at > body.size() || body.size() - at < 32)
            return std::nullopt;
        for (std::size_t i = 0; i < 24; ++i)
            if (body[at + i] != 0)
                return std::nullopt;
        std::uint64_t value = 0;
        for (std::size_t i = 24; i < 32; ++i)
            value = (value << 8) | body[at + i];
        return value;
    };
    if (std::equal(selector.begin(), selector.end(), std::begin(kErrorSelector))) {
        const auto offset = word(0);
        const auto length = offset ? word(*offset) : std::nullopt;
        if (!length || *length > body.size() - *offset - 32)
            return std::nullopt;
        const auto text = body.subspan(*offset + 32, *length);
        const std::string reason(text.begin(), text.end());
        if (!util::is_valid_utf8(reason))
            return std::nullopt;
        return reason;
    }
    if (std::equal(selector.begin(), selector.end(), std::begin(kPanicSelector)) &&
        body.size() == 32) {
        static constexpr std::pair<std::uint64_t, std::string_view> kPanics[] = {
            {0x00, "generic panic"},
            {0x01, "assert(false)"},
            {0x11, "arithmetic underflow or overflow"},
            {0x12, "division or modulo by zero"},
            {0x21, "enum overflow"},
            {0x22, "invalid encoded storage byte array accessed"},
            {0x31, "out-of-bounds array access; popping on an empty array"},
            {0x32, "out-of-bounds access of an array or bytesN"},
            {0x41, "out of memory"},
            {0x51, "uninitialized function"},
        };
        const auto code = word(0);
        std::string_view description = "unknown panic code";
        if (code)
            for (const auto& [known, text] : kPanics)
                if (known == *code)
                    description = text;
        return std::string(description) + " (panic code " + bytes_quantity(body.subspan(0, 32)) +
               ")";
    }
    return std::nullopt;
}

std::string client_refusal_text(std::string_view ledger_text) {
    constexpr std::string_view kBadNonce = "bad nonce: expected ";
    constexpr std::string_view kExecutionError = "execution error: ";
    constexpr std::string_view kInsufficientFunds = "insufficient funds for gas * price + value";
    if (ledger_text.starts_with(kBadNonce)) {
        // "bad nonce: expected {book}, got {tx}"
        const std::string_view rest = ledger_text.substr(kBadNonce.size());
        const auto comma = rest.find(", got ");
        std::uint64_t expected = 0;
        std::uint64_t got = 0;
        if (comma != std::string_view::npos) {
            const std::string_view e = rest.substr(0, comma);
            const std::string_view g = rest.substr(comma + 6);
            const auto e_end = std::from_chars(e.data(), e.data() + e.size(), expected);
            const auto g_end = std::from_chars(g.data(), g.data() + g.size(), got);
            if (e_end.ec == std::errc{} && e_end.ptr == e.data() + e.size() &&
                g_end.ec == std::errc{} && g_end.ptr == g.data() + g.size() && got != expected)
                return std::string(got < expected ? "nonce too low" : "nonce too high") +
                       ": next nonce " + std::to_string(expected) + ", tx nonce " +
                       std::to_string(got);
        }
    }
    if (ledger_text.starts_with(kExecutionError) &&
        ledger_text.substr(kExecutionError.size()).starts_with(kInsufficientFunds))
        return std::string(ledger_text.substr(kExecutionError.size()));
    return std::string(ledger_text);
}

tl::expected<LogFilter, RpcError> read_log_criteria(const util::json::Value* object) {
    LogFilter out;
    if (!object || object->kind == Kind::null)
        return out;
    if (!object->is_object())
        return tl::unexpected(invalid_params("invalid filter: expected an object"));
    auto addresses = read_addresses(last_member(*object, "address"));
    if (!addresses)
        return tl::unexpected(addresses.error());
    auto topics = read_topics(last_member(*object, "topics"));
    if (!topics)
        return tl::unexpected(topics.error());
    out.addresses = std::move(*addresses);
    out.topics = std::move(*topics);
    return out;
}

std::string log_object(const FoundLog& found, bool removed) {
    std::vector<std::string> topics;
    for (const std::string& topic : found.log->topics)
        topics.push_back(js(topic));
    return object({{"address", js(found.log->address)},
                   {"blockHash", js(padded_quantity(found.block))},
                   {"blockNumber", js(quantity(found.block))},
                   {"data", js(found.log->data)},
                   {"logIndex", js(quantity(found.log_index))},
                   {"removed", removed ? "true" : "false"},
                   {"topics", array(topics)},
                   {"transactionHash", js(*found.tx_hash)},
                   {"transactionIndex", js(quantity(found.tx_index))}});
}

std::string block_object(const blockchain::BlockList& blocks, const evmledger::EvmState& evm,
                         const ChainIndex& index, std::uint64_t number) {
    return ChainView{blocks, evm, index, nullptr}.block_object(number, false);
}

tl::expected<JsonRpcBody, RpcError> read_json_rpc_body(std::string_view body) {
    auto parsed = util::json::parse(body);
    if (!parsed)
        return tl::unexpected(RpcError{rpc_code::kParseError,
                                       "bad JSON-RPC request: " + parsed.error(), std::nullopt});
    const Value& v = *parsed;
    JsonRpcBody out;
    if (!is_batch(v)) {
        auto request = read_request(v);
        if (!request)
            return tl::unexpected(unreadable(request.error()));
        out.requests.push_back({std::move(*request), "null"});
        out.requests.back().id = out.requests.back().request->id;
        return out;
    }
    out.batch = true;
    if (v.items.empty())
        return tl::unexpected(unreadable("empty batch"));
    if (v.items.size() > kMaxBatchSize)
        return tl::unexpected(unreadable("a batch of " + std::to_string(v.items.size()) +
                                         " requests; at most " + std::to_string(kMaxBatchSize) +
                                         " are answered"));
    out.requests.reserve(v.items.size());
    for (const Value& item : v.items) {
        auto request = read_request(item);
        RequestOrError entry{JsonRpcRequest{}, id_of(item)};
        if (request)
            entry.request = std::move(*request);
        else
            entry.request = tl::unexpected(unreadable(request.error()));
        out.requests.push_back(std::move(entry));
    }
    return out;
}

util::Result<JsonRpcRequest> read_json_rpc_request(std::string_view body) {
    auto parsed = util::json::parse(body);
    if (!parsed)
        return util::fail(parsed.error());
    return read_request(*parsed);
}

std::string rpc_ok(std::string_view id, std::string_view result) {
    static constexpr std::string_view kHead = "{\"id\":";
    static constexpr std::string_view kMiddle = ",\"jsonrpc\":\"2.0\",\"result\":";
    std::string out;
    out.reserve(kHead.size() + id.size() + kMiddle.size() + result.size() + 1);
    out += kHead;
    out += id;
    out += kMiddle;
    out += result;
    out += '}';
    return out;
}

std::string rpc_err(std::string_view id, const RpcError& error) {
    std::string out = "{\"error\":{\"code\":" + std::to_string(error.code) + ",";
    if (error.data) {
        out += "\"data\":";
        util::json::append_string(out, *error.data);
        out += ',';
    }
    out += "\"message\":";
    util::json::append_string(out, error.message);
    out += "},\"id\":";
    out += id;
    out += ",\"jsonrpc\":\"2.0\"}";
    return out;
}

std::string rpc_err(std::string_view id, std::string_view message) {
    return rpc_err(id, server_error(std::string(message)));
}

// GCC 12 with -fsanitize=address sees the coroutine frames' own operator delete as a mismatch
// for their own operator new here (a false -Wmismatched-new-delete); the frames are asio's.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<std::string> handle_json_rpc(network::SharedState& state, JsonRpcNode& node,
                                             const JsonRpcRequest& request,
                                             JsonRpcSession* session) {
    if (session) {
        if (auto own = co_await session->answer(state, request))
            co_return std::move(*own);
    }
    if (request.method == "eth_subscribe" || request.method == "eth_unsubscribe")
        co_return rpc_err(
            request.id,
            RpcError{rpc_code::kMethodNotFound,
                     request.method + " needs a WebSocket connection (ws:// on this port)",
                     std::nullopt});
    const auto method = method_named(request.method);
    // Node-held keys (eth_sendTransaction, eth_sign, ...) are deliberately absent.
    if (!method)
        co_return rpc_err(request.id,
                          RpcError{rpc_code::kMethodNotFound,
                                   "method not supported: " + request.method, std::nullopt});
    const auto reply = [&](const RpcResult<std::string>& result) {
        return result ? rpc_ok(request.id, *result) : rpc_err(request.id, result.error());
    };
    if (auto fixed = fixed_answer(*method, request.params))
        co_return reply(*fixed);
    if (*method == Method::net_peer_count) {
        std::size_t peers = 0;
        {
            auto locked = co_await state.peers.lock();
            peers = locked->size();
        }
        co_return rpc_ok(request.id, js(quantity(peers)));
    }
    if (*method == Method::send_raw_transaction) {
        const std::string raw_text(param_text(request.params, 0));
        util::HexError hex_error{};
        const auto bytes = util::from_hex(util::strip_0x(raw_text), &hex_error);
        if (!bytes)
            co_return rpc_err(request.id, invalid_params("bad hex: " + util::describe(hex_error)));
        const auto tx = node.decode_cache ? node.decode_cache->decode(*bytes)
                                          : evmledger::decode_and_recover(*bytes);
        if (!tx)
            co_return rpc_err(request.id, tx.error());
        const std::string hash = data_text(tx->hash.bytes);
        // The raw text goes into the action exactly as received, prefix and case included.
        action::Action action = action::EvmTransaction{raw_text};
        const auto submitted = co_await network::submit(state, std::move(action));
        if (!submitted)
            co_return rpc_err(request.id, client_refusal_text(submitted.error()));
        co_return rpc_ok(request.id, js(hash));
    }
    auto chain = co_await state.chain.lock();
    co_return reply(answer_from_chain(chain->store, node, *method, request.params));
}

void decode_ahead(std::string_view body, evmledger::DecodeCache& cache) {
    const auto read = read_json_rpc_body(body);
    if (!read)
        return;
    for (const RequestOrError& entry : read->requests) {
        if (!entry.request || entry.request->method != "eth_sendRawTransaction")
            continue;
        const auto bytes = util::from_hex(util::strip_0x(param_text(entry.request->params, 0)));
        if (bytes)
            static_cast<void>(cache.decode(*bytes));
    }
}

asio::awaitable<std::string> answer_json_rpc_body(network::SharedState& state, JsonRpcNode& node,
                                                  std::string_view body, JsonRpcSession* session) {
    auto read = read_json_rpc_body(body);
    if (!read)
        co_return rpc_err("null", read.error());
    if (!read->batch)
        co_return co_await handle_json_rpc(state, node, *read->requests.front().request, session);
    std::string out = "[";
    for (const RequestOrError& entry : read->requests) {
        if (out.size() > 1)
            out += ',';
        if (!entry.request)
            out += rpc_err(entry.id, entry.request.error());
        else if (out.size() > kMaxBatchReplyBytes)
            out += rpc_err(entry.id, "batch reply too large: send the rest in another batch");
        else
            out += co_await handle_json_rpc(state, node, *entry.request, session);
    }
    out += ']';
    co_return out;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace api
