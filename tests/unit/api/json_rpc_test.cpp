#include "api/json_rpc.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "api/router.hpp"
#include "evmledger/execute.hpp"
#include "network/runtime.hpp"
#include "signer.hpp"

namespace {

using evmledger_test::LegacyTx;
using evmledger_test::Signer;

// A transfer signed with ethers 6.13.4 by the key 0x1111...11: nonce 0, gas price 1 gwei, gas
// 21000, to 0x2222...22, value 1234567890123456789 (0x112210f47de98115).
constexpr std::string_view kSender = "0x19e7e376e7c213b7e7e7e46cc70a5dd086daff2a";
constexpr std::string_view kRecipient = "0x2222222222222222222222222222222222222222";
constexpr std::string_view kEthersTransfer =
    "0xf86e80843b9aca0082520894222222222222222222222222222222222222222288112210f47de98115808318"
    "0b70a05ce6227b0d003a5148b83b7321042d80d5f6e7c101e6311be83f8cc9a9b538b0a073eb0096b730817124"
    "6c4018a19703bcc19221419a18697cc6516c85663852f2";
constexpr std::string_view kEthersTransferHash =
    "0x8a932aa7b0c53a9688ea5368c6b6d54bd480379d7b9ff5e6d3ad5a77d5195241";

// Runtime code: without call data it returns slot 5 as one word; with any call data it
// reverts with the four bytes deadbeef.
constexpr std::string_view kRuntime =
    "36600f5760055460005260206000f35b63deadbeef600052600460"
    "1cfd";
// Init code: stores 42 in slot 5, emits one log (topic 1, one word ending in ff), returns the
// runtime code that follows it.
constexpr std::string_view kInit = "602a60055560ff600052600160206000a1601d601d600039601d6000f3";

constexpr std::string_view kZeroWord =
    "0x0000000000000000000000000000000000000000000000000000000000000000";
constexpr std::string_view kBlock1Hash =
    "0x0000000000000000000000000000000000000000000000000000000000000001";

std::string request(std::string_view method, std::string_view params = "[]") {
    return R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) + R"(","params":)" +
           std::string(params) + "}";
}

std::string ok(std::string_view result) {
    return R"({"id":1,"jsonrpc":"2.0","result":)" + std::string(result) + "}";
}

std::string err(std::string_view message, int code = -32000) {
    return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" +
           std::string(message) + R"("},"id":1,"jsonrpc":"2.0"})";
}

/// The reply as a JSON value.
nlohmann::json parsed(const std::string& reply) {
    return nlohmann::json::parse(reply);
}

std::string padded(std::uint64_t n) {
    return api::padded_quantity(n);
}

std::string as_json(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

class JsonRpc : public ::testing::Test {
protected:
    static state::ChainConfig config() {
        state::ChainConfig c;
        return c;
    }

    api::Reply post(std::string target, std::string body) {
        api::Request request{"POST", std::move(target), std::move(body)};
        return network::run_to_completion(runtime.executor(),
                                          api::answer(std::move(request), context));
    }

    /// The body of POST "/" with `body`.
    std::string rpc(std::string body) { return post("/", std::move(body)).body; }

    std::uint64_t blocks() {
        auto count = [&]() -> network::asio::awaitable<std::uint64_t> {
            auto chain = co_await context.state->chain.lock();
            co_return chain->store.blocks().size();
        };
        return network::run_to_completion(runtime.executor(), count());
    }

    std::uint64_t block_timestamp(std::size_t index) {
        auto read = [&]() -> network::asio::awaitable<std::uint64_t> {
            auto chain = co_await context.state->chain.lock();
            co_return chain->store.blocks().at(index).timestamp;
        };
        return network::run_to_completion(runtime.executor(), read());
    }

    /// Funds the ethers signer and sends its transfer (block 2); returns nothing but checks.
    void send_ethers_transfer() {
        ASSERT_EQ(post("/evm/faucet", R"({"to":")" + std::string(kSender) + R"("})")
                      .body.find(R"("success":true)"),
                  1U);
        ASSERT_EQ(
            rpc(request("eth_sendRawTransaction", "[\"" + std::string(kEthersTransfer) + "\"]")),
            ok(as_json(kEthersTransferHash)));
    }

    /// Deploys kInit + kRuntime from the same key (nonce 1, block 3); returns the contract's
    /// address and the transaction hash.
    std::pair<std::string, std::string> deploy() {
        LegacyTx t;
        t.nonce = 1;
        t.gas_price = 1'000'000'000;
        t.gas_limit = 200'000;
        t.data = evmledger_test::hex(std::string(kInit) + std::string(kRuntime));
        const util::Bytes raw = key.sign(t);
        const std::string hash = "0x" + util::to_hex(evmledger::transaction_hash(raw).bytes);
        EXPECT_EQ(rpc(request("eth_sendRawTransaction", "[\"0x" + util::to_hex(raw) + "\"]")),
                  ok(as_json(hash)));
        auto contract = [&]() -> network::asio::awaitable<std::string> {
            auto chain = co_await context.state->chain.lock();
            co_return chain->store.world_state().evm.receipts.at(hash).contract_address.value_or(
                "");
        };
        return {network::run_to_completion(runtime.executor(), contract()), hash};
    }

    /// Signs `t` with the test key, sends it and returns its hash.
    std::string send(const LegacyTx& t) {
        const util::Bytes raw = key.sign(t);
        const std::string hash = "0x" + util::to_hex(evmledger::transaction_hash(raw).bytes);
        EXPECT_EQ(rpc(request("eth_sendRawTransaction", "[\"0x" + util::to_hex(raw) + "\"]")),
                  ok(as_json(hash)));
        return hash;
    }

    /// Creates a contract from the test key with nonce `nonce`; returns its address.
    std::string create(std::uint64_t nonce, std::string_view init) {
        LegacyTx t;
        t.nonce = nonce;
        t.gas_price = 1'000'000'000;
        t.gas_limit = 300'000;
        t.data = evmledger_test::hex(std::string(init));
        const std::string hash = send(t);
        return parsed(rpc(request("eth_getTransactionReceipt",
                                  "[\"" + hash + "\"]")))["result"]["contractAddress"];
    }

    /// Calls `to` from the test key with `data`; returns the transaction hash.
    std::string call(std::uint64_t nonce, const std::string& to, const std::string& data,
                     std::uint64_t gas = 100'000) {
        LegacyTx t;
        t.nonce = nonce;
        t.gas_price = 1'000'000'000;
        t.gas_limit = gas;
        t.to = evmledger::parse_address(to);
        t.data = evmledger_test::hex(data);
        return send(t);
    }

    /// A copy of the chain's blocks as they are now.
    blockchain::BlockList chain_now() {
        auto read = [&]() -> network::asio::awaitable<blockchain::BlockList> {
            auto chain = co_await context.state->chain.lock();
            co_return chain->store.blocks();
        };
        return network::run_to_completion(runtime.executor(), read());
    }

    /// Replaces the chain with `candidate` as adopting a peer's chain does; `from_scratch`
    /// first starts over from genesis, so that a shorter chain is taken too.
    bool switch_chain(blockchain::BlockList candidate, bool from_scratch = false) {
        auto replace = [&]() -> network::asio::awaitable<bool> {
            auto chain = co_await context.state->chain.lock();
            if (from_scratch)
                chain->store = blockchain::Blockchain(std::nullopt, config());
            co_return chain->store.replace_chain(std::move(candidate));
        };
        return network::run_to_completion(runtime.executor(), replace());
    }

    /// The result member of the reply to `method` with `params`.
    nlohmann::json result(std::string_view method, std::string_view params = "[]") {
        return parsed(rpc(request(method, params)))["result"];
    }

    /// The receipt's gas used as a quantity.
    std::string receipt_gas(const std::string& hash) {
        auto read = [&]() -> network::asio::awaitable<std::uint64_t> {
            auto chain = co_await context.state->chain.lock();
            co_return chain->store.world_state().evm.receipts.at(hash).gas_used;
        };
        return api::quantity(network::run_to_completion(runtime.executor(), read()));
    }

    const Signer key{0x11};
    network::Runtime runtime{1};
    api::ApiContext context{
        std::make_shared<network::SharedState>(std::nullopt, std::nullopt, config()),
        runtime.executor(), runtime.background_executor()};
};

TEST_F(JsonRpc, FixedAnswers) {
    struct Case {
        std::string body;
        std::string reply;
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":7,"method":"eth_chainId"})",
         R"({"id":7,"jsonrpc":"2.0","result":"0xc05a6"})"},
        {R"({"id":7,"method":"eth_chainId"})", R"({"id":7,"jsonrpc":"2.0","result":"0xc05a6"})"},
        {request("net_version"), ok(R"("787878")")},
        {request("web3_clientVersion"), ok(R"("VantorelChain/0.1.0")")},
        {request("net_listening"), ok("true")},
        {request("eth_syncing"), ok("false")},
        {request("eth_gasPrice"), ok(R"("0x3b9aca00")")},
        {request("eth_blockNumber"), ok(R"("0x0")")},
        // Ids: absent is null, strings and other values come back as sent, objects sorted.
        {R"({"method":"eth_chainId"})", R"({"id":null,"jsonrpc":"2.0","result":"0xc05a6"})"},
        {R"({"id":"abc","method":"eth_chainId"})",
         R"({"id":"abc","jsonrpc":"2.0","result":"0xc05a6"})"},
        {R"({"id":{"z":1,"a":[true,null]},"method":"eth_chainId"})",
         R"({"id":{"a":[true,null],"z":1},"jsonrpc":"2.0","result":"0xc05a6"})"},
        {R"({"id":18446744073709551615,"method":"eth_chainId"})",
         R"({"id":18446744073709551615,"jsonrpc":"2.0","result":"0xc05a6"})"},
        {R"({"id":-3,"method":"eth_chainId"})", R"({"id":-3,"jsonrpc":"2.0","result":"0xc05a6"})"},
        // The positional form: id, method, params (optional).
        {R"([5,"eth_chainId"])", R"({"id":5,"jsonrpc":"2.0","result":"0xc05a6"})"},
        {R"([5,"eth_chainId",[]])", R"({"id":5,"jsonrpc":"2.0","result":"0xc05a6"})"},
        // Numbers come back exactly as sent, even beyond what a double holds.
        {R"({"id":1e400,"method":"eth_chainId"})",
         R"({"id":1e400,"jsonrpc":"2.0","result":"0xc05a6"})"},
        // (Found by fuzzing: such numbers, positional or nested, used to come back as
        // <discarded>, which is not JSON.)
        {R"([1e400,"eth_chainId"])", R"({"id":1e400,"jsonrpc":"2.0","result":"0xc05a6"})"},
        {R"({"id":{"a":[-1e999]},"method":"eth_chainId"})",
         R"({"id":{"a":[-1e999]},"jsonrpc":"2.0","result":"0xc05a6"})"},
        {R"({"id":1.50,"method":"eth_chainId"})",
         R"({"id":1.50,"jsonrpc":"2.0","result":"0xc05a6"})"},
        {R"({"id":123456789012345678901234567890,"method":"eth_chainId"})",
         R"({"id":123456789012345678901234567890,"jsonrpc":"2.0","result":"0xc05a6"})"},
        // Method names are compared exactly; unknown ones, and node-held keys, are -32601.
        {request("ETH_CHAINID"), err("method not supported: ETH_CHAINID", -32601)},
        {request("eth_sendTransaction"), err("method not supported: eth_sendTransaction", -32601)},
        {request("eth_sign"), err("method not supported: eth_sign", -32601)},
        {request("eth_maxPriorityFeePerGas"), ok(R"("0x0")")},
        {request("eth_accounts"), ok("[]")},
        {request("net_peerCount"), ok(R"("0x0")")},
        {request("web3_sha3", R"(["0x68656c6c6f20776f726c64"])"),
         ok(R"("0x47173285a8d7341e5e972fc677286384f802f8ef42a5ec5f03bbfa254cb01fad")")},
        {request("web3_sha3", R"(["0x"])"),
         ok(R"("0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470")")},
        {request("web3_sha3", R"(["hello"])"),
         err("invalid data: expected 0x and hex digits", -32602)},
        {request("eth_getUncleCountByBlockNumber", R"(["0x0"])"), ok(R"("0x0")")},
        {request("eth_getUncleCountByBlockHash", "[\"" + std::string(kZeroWord) + "\"]"),
         ok(R"("0x0")")},
        {request("eth_getUncleCountByBlockNumber", R"(["0x5"])"), ok("null")},
        {request("eth_getBlockTransactionCountByNumber", R"(["earliest"])"), ok(R"("0x0")")},
        {request("eth_getBlockByNumber", R"(["0x1",false])"), ok("null")},
        {request("eth_getBlockByNumber", R"(["soon",false])"),
         err(R"(invalid block number: \"soon\")", -32602)},
        {request("eth_getBlockByHash", R"(["0x1",false])"), err("invalid block hash", -32602)},
    };
    for (const auto& c : cases) {
        const api::Reply reply = post("/", c.body);
        EXPECT_EQ(reply.status, 200U) << c.body;
        EXPECT_EQ(reply.body, c.reply) << c.body;
        ASSERT_EQ(reply.headers.size(), 1U);
        EXPECT_EQ(reply.headers[0].second, "application/json");
    }
}

TEST_F(JsonRpc, BodiesThatAreNotRequests) {
    struct Case {
        std::string body;
        std::string message;
        int code = -32600;
    };
    const Case cases[] = {
        {"{}", "missing field `method` at line 1 column 2"},
        {R"({"id":1})", "missing field `method` at line 1 column 8"},
        // Not JSON at all: a parse error.
        {"", "EOF while parsing a value at line 1 column 0", -32700},
        {"{\"id\":1,", "EOF while parsing an object at line 1 column 8", -32700},
        {R"({"method":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
        {R"({"method":"eth_chainId","params":{}})",
         "invalid type: map, expected a sequence at line 1 column 35"},
        {R"({"method":"eth_chainId","params":null})",
         "invalid type: null, expected a sequence at line 1 column 37"},
        {R"({"method":"a","method":"b"})", "duplicate field `method` at line 1 column 26"},
        {R"("eth_chainId")",
         R"(invalid type: string \"eth_chainId\", expected struct JsonRpcRequest at line 1 column 13)"},
        {"[]", "empty batch"},
        {"[1]",
         "invalid length 1, expected struct JsonRpcRequest with 3 elements at line 1 "
         "column 3"},
    };
    for (const auto& c : cases) {
        const api::Reply reply = post("/", c.body);
        EXPECT_EQ(reply.status, 200U) << c.body;
        EXPECT_EQ(reply.body, R"({"error":{"code":)" + std::to_string(c.code) +
                                  R"(,"message":"bad JSON-RPC request: )" + c.message +
                                  R"("},"id":null,"jsonrpc":"2.0"})")
            << c.body;
    }
}

TEST_F(JsonRpc, RawTransactionBecomesABlockAndAReceipt) {
    send_ethers_transfer();
    ASSERT_EQ(blocks(), 3U);
    const std::string sender(kSender);
    const std::string recipient(kRecipient);
    const std::string hash(kEthersTransferHash);
    const std::string block2 = "\"0x" + std::string(63, '0') + "2\"";

    struct Case {
        std::string body;
        std::string reply;
    };
    const Case cases[] = {
        {request("eth_blockNumber"), ok(R"("0x2")")},
        {request("eth_getBalance", "[\"" + recipient + "\",\"latest\"]"),
         ok(R"("0x112210f47de98115")")},
        // 10^19 - 1234567890123456789 - 21000 gwei
        {request("eth_getBalance", "[\"" + sender + "\"]"), ok(R"("0x79a4fef69a742eeb")")},
        {request("eth_getBalance", R"(["0x19E7E376E7C213B7E7E7E46CC70A5DD086DAFF2A"])"),
         ok(R"("0x79a4fef69a742eeb")")},
        {request("eth_getBalance", R"(["0x0000000000000000000000000000000000000bad"])"),
         ok(R"("0x0")")},
        {request("eth_getBalance", R"(["0x1234"])"), err("invalid address", -32602)},
        {request("eth_getBalance"), err("invalid address", -32602)},
        {request("eth_getTransactionCount", "[\"" + sender + "\",\"pending\"]"), ok(R"("0x1")")},
        {request("eth_getTransactionCount", "[\"" + recipient + "\"]"), ok(R"("0x0")")},
        {request("eth_getTransactionCount", "[5]"), err("invalid address", -32602)},
        {request("eth_getCode", "[\"" + recipient + "\"]"), ok(R"("0x")")},
        {request("eth_getTransactionReceipt", "[\"" + hash + "\"]"),
         ok(R"({"blockHash":)" + block2 +
            R"(,"blockNumber":"0x2","contractAddress":null,"cumulativeGasUsed":"0x5208",)"
            R"("effectiveGasPrice":"0x3b9aca00","from":")" +
            sender + R"(","gasUsed":"0x5208","logs":[],"logsBloom":"0x)" + std::string(512, '0') +
            R"(","status":"0x1","to":")" + recipient + R"(","transactionHash":")" + hash +
            R"(","transactionIndex":"0x0","type":"0x0"})")},
        // The transaction's own signed values, as ethers signed them.
        {request("eth_getTransactionByHash", "[\"" + hash + "\"]"),
         ok(R"({"blockHash":)" + block2 + R"(,"blockNumber":"0x2","chainId":"0xc05a6","from":")" +
            sender + R"(","gas":"0x5208","gasPrice":"0x3b9aca00","hash":")" + hash +
            R"(","input":"0x","nonce":"0x0",)"
            R"("r":"0x5ce6227b0d003a5148b83b7321042d80d5f6e7c101e6311be83f8cc9a9b538b0",)"
            R"("s":"0x73eb0096b7308171246c4018a19703bcc19221419a18697cc6516c85663852f2",)"
            R"("to":")" +
            recipient +
            R"(","transactionIndex":"0x0","type":"0x0","v":"0x180b70","value":"0x112210f47de98115"})")},
        {request("eth_getTransactionByHash", "[\"" + std::string(kZeroWord) + "\"]"), ok("null")},
        {request("eth_getTransactionReceipt"), ok("null")},
        {request("eth_getTransactionByBlockNumberAndIndex", R"(["0x2","0x1"])"), ok("null")},
        {request("eth_getTransactionByBlockNumberAndIndex", R"(["0x1","0x0"])"), ok("null")},
        {request("eth_getTransactionByBlockNumberAndIndex", R"(["0x2","x"])"),
         err("invalid transaction index", -32602)},
        {request("eth_getBlockTransactionCountByNumber", R"(["0x2"])"), ok(R"("0x1")")},
        {request("eth_getBlockTransactionCountByNumber", R"(["0x1"])"), ok(R"("0x0")")},
        {request("eth_getBlockTransactionCountByHash", "[" + block2 + "]"), ok(R"("0x1")")},
        {request("eth_getBlockTransactionCountByNumber", R"(["0x3"])"), ok("null")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rpc(c.body), c.reply) << c.body;

    // Hash look-ups take either case; the answers carry the canonical lower-case hash.
    std::string upper = hash;
    std::transform(upper.begin() + 2, upper.end(), upper.begin() + 2,
                   [](char c) { return static_cast<char>(std::toupper(c)); });
    EXPECT_EQ(rpc(request("eth_getTransactionReceipt", "[\"" + upper + "\"]")),
              rpc(request("eth_getTransactionReceipt", "[\"" + hash + "\"]")));
    EXPECT_EQ(rpc(request("eth_getTransactionByHash", "[\"" + upper + "\"]")),
              rpc(request("eth_getTransactionByHash", "[\"" + hash + "\"]")));
    EXPECT_EQ(rpc(request("eth_getTransactionByBlockHashAndIndex", "[" + block2 + ",\"0x0\"]")),
              rpc(request("eth_getTransactionByHash", "[\"" + hash + "\"]")));
}

TEST_F(JsonRpc, BlocksAreTheRequestedOnes) {
    send_ethers_transfer();
    const std::string hash(kEthersTransferHash);
    post("/evm/faucet", R"({"to":"0x0000000000000000000000000000000000000abc"})");
    ASSERT_EQ(blocks(), 4U);
    const auto block = [&](std::string method, std::string params) {
        return parsed(rpc(request(method, params)))["result"];
    };
    const auto b2 = block("eth_getBlockByNumber", R"(["0x2",false])");
    EXPECT_EQ(b2["number"], "0x2");
    EXPECT_EQ(b2["hash"], "0x" + std::string(63, '0') + "2");
    EXPECT_EQ(b2["parentHash"], kBlock1Hash);
    EXPECT_EQ(b2["transactions"], nlohmann::json::array({hash}));
    EXPECT_EQ(b2["gasUsed"], "0x5208");
    EXPECT_EQ(b2["timestamp"], api::quantity(block_timestamp(2)));
    EXPECT_EQ(b2["logsBloom"], "0x" + std::string(512, '0'));
    EXPECT_FALSE(b2.contains("baseFeePerGas"));
    // The same block by hash, in either case; with full transactions, the transaction object.
    EXPECT_EQ(block("eth_getBlockByHash", "[\"0x" + std::string(63, '0') + "2\",false]"), b2);
    const auto full = block("eth_getBlockByHash", "[\"0X" + std::string(63, '0') + "2\",true]");
    EXPECT_EQ(full["transactions"][0], block("eth_getTransactionByHash", "[\"" + hash + "\"]"));

    // The faucet block holds no EVM transaction; the tip is the faucet's second block.
    const auto b3 = block("eth_getBlockByNumber", R"(["0x3",false])");
    EXPECT_EQ(b3["transactions"], nlohmann::json::array());
    EXPECT_EQ(b3["gasUsed"], "0x0");
    EXPECT_EQ(b3["parentHash"], "0x" + std::string(63, '0') + "2");
    for (const char* tag : {"latest", "pending", "safe", "finalized"})
        EXPECT_EQ(block("eth_getBlockByNumber", "[\"" + std::string(tag) + "\",false]"), b3) << tag;
    const auto genesis = block("eth_getBlockByNumber", R"(["earliest",false])");
    EXPECT_EQ(genesis["number"], "0x0");
    EXPECT_EQ(genesis["parentHash"], kZeroWord);
    EXPECT_EQ(genesis["timestamp"], "0x0");
    EXPECT_TRUE(block("eth_getBlockByNumber", R"(["0x4",false])").is_null());
    EXPECT_TRUE(
        block("eth_getBlockByHash", "[\"0x1" + std::string(63, '0') + "\",false]").is_null());
}

TEST_F(JsonRpc, RefusedRawTransactionsMakeNoBlock) {
    send_ethers_transfer();
    const Signer stranger(0x33);
    LegacyTx unfunded;
    unfunded.gas_price = 1;
    unfunded.to = evmledger::parse_address(kRecipient);
    const std::string unfunded_raw = "0x" + util::to_hex(stranger.sign(unfunded));
    LegacyTx far;
    far.nonce = 7;
    far.gas_price = 1;
    far.to = evmledger::parse_address(kRecipient);
    const std::string far_nonce_raw = "0x" + util::to_hex(key.sign(far));

    struct Case {
        std::string raw;
        std::string message;
        int code = -32000;
    };
    const Case cases[] = {
        // The ledger's nonce and funds refusals in the words clients classify.
        {std::string(kEthersTransfer), "nonce too low: next nonce 1, tx nonce 0"},
        {"0xabc", "bad hex: Odd number of digits", -32602},
        {"0xzz", "bad hex: Invalid character 'z' at position 0", -32602},
        {"0X12", "bad hex: Invalid character 'X' at position 1", -32602},
        {"", "RlpIsTooShort"},
        {"0x02c0", "RlpExpectedToBeList"},
        {"0xc0", "expected a 9-field legacy transaction"},
        {unfunded_raw, "insufficient funds for gas * price + value: balance 0, cost 21000"},
        {far_nonce_raw, "nonce too high: next nonce 1, tx nonce 7"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rpc(request("eth_sendRawTransaction", "[\"" + c.raw + "\"]")),
                  err(c.message, c.code))
            << c.raw;
    EXPECT_EQ(blocks(), 3U);
}

TEST_F(JsonRpc, ContractsCallsEstimatesStorageAndLogs) {
    send_ethers_transfer();
    const auto [contract, hash] = deploy();
    ASSERT_EQ(contract.size(), 42U);
    std::string upper = contract;
    for (std::size_t i = 2; i < upper.size(); ++i)
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));

    const std::string log =
        R"({"address":")" + contract +
        R"(","blockHash":"0x0000000000000000000000000000000000000000000000000000000000000003",)"
        R"("blockNumber":"0x3","data":"0x)" +
        std::string(62, '0') + R"(ff","logIndex":"0x0","removed":false,"topics":["0x)" +
        std::string(63, '0') + R"(1"],"transactionHash":")" + hash +
        R"(","transactionIndex":"0x0"})";
    const std::string word42 = "\"0x" + std::string(62, '0') + "2a\"";
    api::Bloom expected_bloom{};
    api::bloom_add(expected_bloom, *util::from_hex(contract.substr(2)));
    api::bloom_add(expected_bloom, *util::from_hex(std::string(63, '0') + "1"));
    const std::string bloom = "0x" + util::to_hex(expected_bloom);

    struct Case {
        std::string body;
        std::string reply;
    };
    const Case cases[] = {
        {request("eth_getCode", "[\"" + contract + "\",\"latest\"]"),
         ok("\"0x" + std::string(kRuntime) + "\"")},
        {request("eth_getStorageAt", "[\"" + contract + "\",\"0x5\"]"), ok(word42)},
        {request("eth_getStorageAt", "[\"" + contract + "\",\"0x05\"]"), ok(word42)},
        {request("eth_getStorageAt", "[\"" + contract + "\",\"0x0x0005\"]"), ok(word42)},
        {request("eth_getStorageAt", "[\"" + contract + "\",\"0x0\"]"), ok(as_json(kZeroWord))},
        {request("eth_getStorageAt", "[\"" + contract + "\",\"" + std::string(kZeroWord) + "\"]"),
         ok(as_json(kZeroWord))},
        {request("eth_getStorageAt", "[\"" + upper + "\",\"5\"]"), ok(word42)},
        {request("eth_getStorageAt", R"(["0x12","0x5"])"), err("invalid address", -32602)},
        {request("eth_call", "[{\"to\":\"" + contract + "\"},\"latest\"]"), ok(word42)},
        // From an address without funds: the dry run lifts its balance.
        {request("eth_call", "[{\"from\":\"0x0000000000000000000000000000000000000bad\",\"to\":\"" +
                                 contract + "\",\"value\":\"0x10\"}]"),
         ok(word42)},
        // Revert data that is neither Error(string) nor Panic(uint256): a bare reason.
        {request("eth_call", "[{\"to\":\"" + contract + "\",\"data\":\"0x01\"}]"),
         R"({"error":{"code":3,"data":"0xdeadbeef","message":"execution reverted"},"id":1,)"
         R"("jsonrpc":"2.0"})"},
        // web3.js names the call data "input".
        {request("eth_call", "[{\"to\":\"" + contract + "\",\"input\":\"0x01\"}]"),
         R"({"error":{"code":3,"data":"0xdeadbeef","message":"execution reverted"},"id":1,)"
         R"("jsonrpc":"2.0"})"},
        // No "to": a creation, whose init code here is the INVALID instruction.
        {request("eth_call", R"([{"data":"0xfe"}])"), err("execution halted: invalid instruction")},
        {request("eth_call", R"([{"to":"0x0000000000000000000000000000000000000bad"}])"),
         ok(R"("0x")")},
        {request("eth_estimateGas",
                 "[{\"to\":\"" + std::string(kRecipient) + "\",\"value\":\"0x1\"}]"),
         ok(R"("0x6270")")},
        {request("eth_estimateGas"), ok(R"("0xf870")")},
        // A revert is reported, not estimated.
        {request("eth_estimateGas", "[{\"to\":\"" + contract + "\",\"data\":\"0x01\"}]"),
         R"({"error":{"code":3,"data":"0xdeadbeef","message":"execution reverted"},"id":1,)"
         R"("jsonrpc":"2.0"})"},
        // A halt, and a run that cannot fit the caller's gas.
        {request("eth_estimateGas", R"([{"data":"0xfe"}])"),
         err("execution halted: invalid instruction")},
        {request("eth_estimateGas", "[{\"to\":\"" + contract + "\",\"gas\":\"0x5300\"}]"),
         err("gas required exceeds allowance (21248)")},
        {request("eth_getLogs"), ok("[" + log + "]")},
        {request("eth_getLogs", "[{\"address\":\"" + upper + "\",\"fromBlock\":\"0x0\"}]"),
         ok("[" + log + "]")},
        {request("eth_getLogs", R"([{"address":"0x0000000000000000000000000000000000000bad"}])"),
         ok("[]")},
        {request("eth_getTransactionReceipt", "[\"" + hash + "\"]"),
         ok(R"({"blockHash":"0x0000000000000000000000000000000000000000000000000000000000000003",)"
            R"("blockNumber":"0x3","contractAddress":")" +
            contract + R"(","cumulativeGasUsed":")" + receipt_gas(hash) +
            R"(","effectiveGasPrice":"0x3b9aca00","from":")" + std::string(kSender) +
            R"(","gasUsed":")" + receipt_gas(hash) + R"(","logs":[)" + log + R"(],"logsBloom":")" +
            bloom + R"(","status":"0x1","to":null,"transactionHash":")" + hash +
            R"(","transactionIndex":"0x0","type":"0x0"})")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rpc(c.body), c.reply) << c.body;
}

// Runtime: LOG2 with topic 0 = call-data word 0 and topic 1 = call-data word 1, no data.
constexpr std::string_view kLoggerInit = "600b80600b6000396000f3602035600035600080a200";

/// A 32-byte topic ending in `last`.
std::string topic(char last) {
    return "0x" + std::string(63, '0') + last;
}

TEST_F(JsonRpc, LogsFilteredByRangeAddressAndTopics) {
    send_ethers_transfer();                    // block 2
    const std::string first = deploy().first;  // block 3, one log with topic 1
    const std::string logger = create(2, std::string(kLoggerInit));  // block 4
    ASSERT_EQ(logger.size(), 42U);
    const std::string a = topic('a');
    const std::string b = topic('b');
    const std::string x = topic('c');
    const std::string y = topic('d');
    const auto words = [](const std::string& t0, const std::string& t1) {
        return t0.substr(2) + t1.substr(2);
    };
    call(3, logger, words(a, x));  // block 5
    call(4, logger, words(b, y));  // block 6
    call(5, logger, words(a, y));  // block 7

    // The blocks of the logs a filter selects, in answer order.
    const auto blocks_of = [&](const std::string& filter) {
        const auto reply = parsed(rpc(request("eth_getLogs", "[" + filter + "]")));
        std::vector<std::string> out;
        for (const auto& log : reply.at("result"))
            out.push_back(log["blockNumber"]);
        return out;
    };
    using B = std::vector<std::string>;
    const std::string at_logger = R"("address":")" + logger + R"(")";
    struct Case {
        std::string filter;
        B blocks;
    };
    const Case cases[] = {
        {"{}", {"0x7"}},  // latest to latest
        {"{" + at_logger + R"(,"fromBlock":"0x5","toBlock":"0x6"})", {"0x5", "0x6"}},
        {"{" + at_logger + R"(,"fromBlock":"earliest","toBlock":"0x5"})", {"0x5"}},
        {R"({"fromBlock":"0x0","topics":[")" + a + R"("]})", {"0x5", "0x7"}},
        {R"({"fromBlock":"0x0","topics":[[")" + a + R"(",")" + b + R"("]]})",
         {"0x5", "0x6", "0x7"}},
        {R"({"fromBlock":"0x0","topics":[null,")" + y + R"("]})", {"0x6", "0x7"}},
        {R"({"fromBlock":"0x0","topics":[")" + a + R"(",")" + y + R"("]})", {"0x7"}},
        {R"({"fromBlock":"0x0","topics":[[")" + a + R"(",null]]})", {"0x3", "0x5", "0x6", "0x7"}},
        // A third topic position: none of these logs has one.
        {R"({"fromBlock":"0x0","topics":[null,null,")" + a + R"("]})", {}},
        {R"({"fromBlock":"0x0","address":[")" + logger + R"(",")" + first + R"("]})",
         {"0x3", "0x5", "0x6", "0x7"}},
        {R"({"fromBlock":"0x0","address":")" + first + R"(","topics":[")" + a + R"("]})", {}},
        {R"({"blockHash":"0x)" + std::string(63, '0') + R"(6"})", {"0x6"}},
        {R"({"fromBlock":"0x8"})", {}},
        {R"({"fromBlock":"0x6","toBlock":"0x99"})", {"0x6", "0x7"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(blocks_of(c.filter), c.blocks) << c.filter;

    // One log in full: the block-wide position and the transaction's index.
    const auto log =
        result("eth_getLogs", R"([{"blockHash":"0x)" + std::string(63, '0') + R"(6"}])")[0];
    EXPECT_EQ(log["address"], logger);
    EXPECT_EQ(log["topics"], nlohmann::json::array({b, y}));
    EXPECT_EQ(log["logIndex"], "0x0");
    EXPECT_EQ(log["transactionIndex"], "0x0");
    EXPECT_EQ(log["blockHash"], "0x" + std::string(63, '0') + "6");
    EXPECT_EQ(log["data"], "0x");

    const Case refused[] = {
        {R"({"fromBlock":"0x7","toBlock":"0x5"})", {}},
        {R"({"blockHash":"0x)" + std::string(64, '0') + R"(","fromBlock":"0x1"})", {}},
        {R"({"topics":["0x12"]})", {}},
        {R"({"address":"0x12"})", {}},
        {R"({"fromBlock":"next"})", {}},
        {R"("all")", {}},
    };
    for (const auto& c : refused)
        EXPECT_EQ(parsed(rpc(request("eth_getLogs", "[" + c.filter + "]")))["error"]["code"],
                  -32602)
            << c.filter;
}

TEST_F(JsonRpc, FiltersReportEachChangeOnce) {
    send_ethers_transfer();
    const std::string logger = create(1, std::string(kLoggerInit));  // block 3
    const std::string a = topic('a');
    const std::string b = topic('b');
    const std::string logs_filter =
        result("eth_newFilter", R"([{"address":")" + logger + R"(","topics":[")" + a + R"("]}])");
    const std::string all_filter = result("eth_newFilter", R"([{"fromBlock":"0x0"}])");
    const std::string blocks_filter = result("eth_newBlockFilter");
    EXPECT_NE(logs_filter, all_filter);
    const auto changes = [&](const std::string& id) {
        return result("eth_getFilterChanges", "[\"" + id + "\"]");
    };
    EXPECT_EQ(changes(logs_filter), nlohmann::json::array());
    EXPECT_EQ(changes(blocks_filter), nlohmann::json::array());

    call(2, logger, a.substr(2) + b.substr(2));  // block 4
    call(3, logger, b.substr(2) + b.substr(2));  // block 5
    const auto first = changes(logs_filter);
    ASSERT_EQ(first.size(), 1U);
    EXPECT_EQ(first[0]["blockNumber"], "0x4");
    EXPECT_EQ(changes(logs_filter), nlohmann::json::array());
    EXPECT_EQ(changes(all_filter).size(), 2U);
    EXPECT_EQ(changes(blocks_filter), nlohmann::json::array({padded(4), padded(5)}));
    EXPECT_EQ(changes(blocks_filter), nlohmann::json::array());

    call(4, logger, a.substr(2) + a.substr(2));  // block 6
    EXPECT_EQ(changes(logs_filter).size(), 1U);
    // eth_getFilterLogs answers the whole filter again: from the given start, or the tip.
    EXPECT_EQ(result("eth_getFilterLogs", "[\"" + all_filter + "\"]").size(), 3U);
    EXPECT_EQ(result("eth_getFilterLogs", "[\"" + logs_filter + "\"]").size(), 1U);

    EXPECT_EQ(result("eth_uninstallFilter", "[\"" + logs_filter + "\"]"), true);
    EXPECT_EQ(result("eth_uninstallFilter", "[\"" + logs_filter + "\"]"), false);
    EXPECT_EQ(rpc(request("eth_getFilterChanges", "[\"" + logs_filter + "\"]")),
              err("filter not found"));
    EXPECT_EQ(rpc(request("eth_getFilterLogs", "[\"" + blocks_filter + "\"]")),
              err("filter not found"));
    EXPECT_EQ(parsed(rpc(request("eth_newFilter", R"([{"topics":"x"}])")))["error"]["code"],
              -32602);
}

TEST_F(JsonRpc, AfterAChainSwitchFiltersReportTheDroppedLogsAsRemovedThenTheNewOnes) {
    send_ethers_transfer();                                          // block 2
    const std::string logger = create(1, std::string(kLoggerInit));  // block 3
    const std::string a = topic('a');
    const std::string b = topic('b');
    const auto word = [](const std::string& t) { return t.substr(2); };
    const auto common = chain_now();
    // The chain a peer will offer: three blocks of its own after the common ones.
    call(2, logger, word(a) + word(b));  // 4': (a, b)
    call(3, logger, word(b) + word(b));  // 5': (b, b)
    call(4, logger, word(a) + word(a));  // 6': (a, a)
    const auto longer = chain_now();
    ASSERT_TRUE(switch_chain(common, true));

    const auto install = [&](const std::string& criteria) {
        return result("eth_newFilter", "[" + criteria + "]").get<std::string>();
    };
    const auto changes = [&](const std::string& id) {
        return result("eth_getFilterChanges", "[\"" + id + "\"]");
    };
    const std::string a_filter = install(R"({"topics":[")" + a + R"("]})");
    const std::string any_filter = install("{}");
    const std::string ended_filter = install(R"({"fromBlock":"0x0","toBlock":"0x4"})");
    const std::string blocks_filter = result("eth_newBlockFilter");
    call(2, logger, word(a) + word(a));  // 4: (a, a)
    const std::string late_filter = install(R"({"topics":[")" + a + R"("]})");
    call(3, logger, word(b) + word(a));  // 5: (b, a)

    const auto reported = changes(a_filter);
    ASSERT_EQ(reported.size(), 1U);
    EXPECT_EQ(reported[0]["blockNumber"], "0x4");
    const auto reported_any = changes(any_filter);
    ASSERT_EQ(reported_any.size(), 2U);
    EXPECT_EQ(changes(ended_filter).size(), 1U);
    EXPECT_EQ(changes(late_filter), nlohmann::json::array());
    EXPECT_EQ(changes(blocks_filter), nlohmann::json::array({padded(4), padded(5)}));

    ASSERT_TRUE(switch_chain(longer));
    // Each filter: the dropped logs it reported, as they were but for the flag, then the logs
    // of the adopted blocks, in block order.
    struct Case {
        std::string name;
        std::string id;
        nlohmann::json removed;
        std::vector<std::string> fresh_blocks;
    };
    const Case cases[] = {
        {"topic a", a_filter, reported, {"0x4", "0x6"}},
        {"any log", any_filter, reported_any, {"0x4", "0x5", "0x6"}},
        // Its range ends at block 4: only that block's logs, old and new.
        {"up to block 4", ended_filter, nlohmann::json::array({reported_any[0]}), {"0x4"}},
        // Installed after block 4: nothing of it was reported, but block 4 is new again.
        {"installed later", late_filter, nlohmann::json::array(), {"0x4", "0x6"}},
    };
    for (const auto& c : cases) {
        const auto got = changes(c.id);
        ASSERT_EQ(got.size(), c.removed.size() + c.fresh_blocks.size()) << c.name << got;
        for (std::size_t i = 0; i < c.removed.size(); ++i) {
            auto unflagged = got[i];
            EXPECT_EQ(unflagged["removed"], true) << c.name;
            unflagged["removed"] = false;
            EXPECT_EQ(unflagged, c.removed[i]) << c.name;
        }
        for (std::size_t i = 0; i < c.fresh_blocks.size(); ++i) {
            const auto& log = got[c.removed.size() + i];
            EXPECT_EQ(log["removed"], false) << c.name;
            EXPECT_EQ(log["blockNumber"], c.fresh_blocks[i]) << c.name;
        }
        EXPECT_EQ(changes(c.id), nlohmann::json::array()) << c.name << ": reported twice";
    }
    EXPECT_EQ(changes(blocks_filter), nlohmann::json::array({padded(4), padded(5), padded(6)}));
    // The whole filter again reads only the chain that holds now.
    const auto whole = result("eth_getFilterLogs", "[\"" + ended_filter + "\"]");
    ASSERT_EQ(whole.size(), 1U);
    EXPECT_EQ(whole[0]["blockHash"], result("eth_getBlockByNumber", R"(["0x4",false])")["hash"]);
}

TEST_F(JsonRpc, EstimatesAreLimitsThatSucceed) {
    send_ethers_transfer();
    // Init stores 1 in slots 0..9; the clearing_code clears them, so most of its gas comes back as
    // a refund and the gas used is well below the limit the call needs.
    std::string init;
    std::string clearing_code;
    for (char slot = '0'; slot <= '9'; ++slot) {
        init += std::string("600160") + '0' + slot + "55";
        clearing_code += std::string("600060") + '0' + slot + "55";
    }
    clearing_code += "00";
    const std::string clearer = create(1, init + "603380603d6000396000f3" + clearing_code);
    ASSERT_EQ(clearer.size(), 42U);
    const std::string estimate = result("eth_estimateGas", R"([{"from":")" + std::string(kSender) +
                                                               R"(","to":")" + clearer + R"("}])");
    const std::uint64_t limit = std::stoull(estimate, nullptr, 16);
    const std::string hash = call(2, clearer, "", limit);
    const auto receipt = result("eth_getTransactionReceipt", "[\"" + hash + "\"]");
    EXPECT_EQ(receipt["status"], "0x1");
    const std::uint64_t used = std::stoull(receipt["gasUsed"].get<std::string>(), nullptr, 16);
    EXPECT_GT(limit, api::gas_estimate(used));
    // Plain estimates keep the 1.2 margin.
    EXPECT_EQ(result("eth_estimateGas", R"([{"to":")" + std::string(kRecipient) + R"("}])"),
              "0x6270");
}

/// ABI-encoded Error(string) with `reason`.
std::string error_string(std::string_view reason) {
    std::string text = util::to_hex(
        std::span(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
    text.append((64 - text.size() % 64) % 64, '0');
    return "08c379a0" + api::padded_quantity(32).substr(2) +
           api::padded_quantity(reason.size()).substr(2) + text;
}

TEST_F(JsonRpc, RevertReasonsAreDecoded) {
    send_ethers_transfer();
    // Runtime: reverts with its call data.
    const std::string echo = create(1,
                                    "600980600b6000396000f3"
                                    "36600080373660"
                                    "00fd");
    ASSERT_EQ(echo.size(), 42U);
    const std::string panic = "4e487b71" + std::string(62, '0') + "11";
    struct Case {
        std::string data;
        std::string message;
    };
    const Case cases[] = {
        {error_string("boom"), "execution reverted: boom"},
        {error_string(""), "execution reverted: "},
        {error_string(std::string(40, 'x')), "execution reverted: " + std::string(40, 'x')},
        {panic, "execution reverted: arithmetic underflow or overflow (panic code 0x11)"},
        {"4e487b71" + std::string(62, '0') + "99",
         "execution reverted: unknown panic code (panic code 0x99)"},
        {"", "execution reverted"},
        {"08c379a0", "execution reverted"},
        // An Error(string) whose length runs past the data.
        {error_string("boom").substr(0, 136), "execution reverted"},
    };
    for (const auto& c : cases)
        for (const char* method : {"eth_call", "eth_estimateGas"}) {
            const auto reply = parsed(
                rpc(request(method, R"([{"to":")" + echo + R"(","data":"0x)" + c.data + R"("}])")));
            EXPECT_EQ(reply["error"]["code"], 3) << method << c.data;
            EXPECT_EQ(reply["error"]["message"], c.message) << method << c.data;
            EXPECT_EQ(reply["error"]["data"], "0x" + c.data) << method << c.data;
        }
}

TEST_F(JsonRpc, BatchesAnswerEachRequestInOrder) {
    struct Case {
        std::string body;
        std::string reply;
    };
    const std::string chain_id = R"({"id":1,"jsonrpc":"2.0","result":"0xc05a6"})";
    const Case cases[] = {
        {R"([{"id":1,"method":"eth_chainId"},{"id":"b","method":"eth_blockNumber"}])",
         "[" + chain_id + R"(,{"id":"b","jsonrpc":"2.0","result":"0x0"}])"},
        {R"([{"id":1,"method":"eth_chainId"}])", "[" + chain_id + "]"},
        // Elements that are not requests get their own errors, with their id when readable.
        {R"([{"id":1,"method":"eth_chainId"},5,{"id":9},{"id":3,"method":"nope"}])",
         "[" + chain_id +
             R"(,{"error":{"code":-32600,"message":"bad JSON-RPC request: invalid type: )"
             R"(integer `5`, expected struct JsonRpcRequest at line 1 column 34"},"id":null,)"
             R"("jsonrpc":"2.0"},{"error":{"code":-32600,"message":"bad JSON-RPC request: )"
             R"(missing field `method` at line 1 column 43"},"id":9,"jsonrpc":"2.0"},)"
             R"({"error":{"code":-32601,"message":"method not supported: nope"},"id":3,)"
             R"("jsonrpc":"2.0"}])"},
        {R"([[7,"eth_chainId"]])", R"([{"id":7,"jsonrpc":"2.0","result":"0xc05a6"}])"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rpc(c.body), c.reply) << c.body;

    std::string big = "[";
    for (std::size_t i = 0; i <= api::kMaxBatchSize; ++i)
        big += std::string(i ? "," : "") + R"({"id":1,"method":"eth_chainId"})";
    big += "]";
    EXPECT_EQ(rpc(big),
              R"({"error":{"code":-32600,"message":"bad JSON-RPC request: a batch of 1001 )"
              R"(requests; at most 1000 are answered"},"id":null,"jsonrpc":"2.0"})");
    big.replace(1, std::string(R"({"id":1,"method":"eth_chainId"},)").size(), "");
    EXPECT_EQ(parsed(rpc(big)).size(), api::kMaxBatchSize);
}

TEST(JsonRpcForms, QuantitiesAndEstimates) {
    EXPECT_EQ(api::quantity(0), "0x0");
    EXPECT_EQ(api::quantity(255), "0xff");
    EXPECT_EQ(api::quantity(util::kUint128Max), "0x" + std::string(32, 'f'));
    EXPECT_EQ(api::padded_quantity(0), "0x" + std::string(64, '0'));
    EXPECT_EQ(api::padded_quantity(0xabc), "0x" + std::string(61, '0') + "abc");
    EXPECT_EQ(api::gas_estimate(21000), 25200U);
    EXPECT_EQ(api::gas_estimate(53000), 63600U);
    EXPECT_EQ(api::gas_estimate(1), 1U);
    EXPECT_EQ(api::gas_estimate(~std::uint64_t{0}), ~std::uint64_t{0});
    EXPECT_EQ(api::rpc_err("null", "a \"b\"\n"),
              R"({"error":{"code":-32000,"message":"a \"b\"\n"},"id":null,"jsonrpc":"2.0"})");
}

}  // namespace

namespace {

TEST(JsonRpcDecodeAhead, DecodesOnlyTheRawTransactionsOfSendRequests) {
    const Signer sender(0x44);
    LegacyTx tx;
    tx.gas_price = 1;
    tx.to = evmledger::parse_address(kRecipient);
    const auto raw = sender.sign(tx);
    const std::string raw_text = "0x" + util::to_hex(raw);
    tx.nonce = 1;
    const auto other = sender.sign(tx);
    const std::string other_text = "0x" + util::to_hex(other);
    // r and s of all ones are past the group order: a signature that cannot be parsed.
    const util::Bytes ones(32, 0xff);
    const auto unparsable = evmledger_test::encode_raw(tx, 2 * 787878 + 35, ones, ones);

    const auto send = [](const std::string& raw_param) {
        return R"({"jsonrpc":"2.0","id":1,"method":"eth_sendRawTransaction","params":[")" +
               raw_param + "\"]}";
    };
    struct Case {
        std::string what;
        std::string body;
        bool raw_cached;
        bool other_cached;
    };
    const Case cases[] = {
        {"one send", send(raw_text), true, false},
        {"a batch with a send among other requests",
         "[" + send(other_text) + R"(,{"jsonrpc":"2.0","id":2,"method":"eth_chainId"},)" +
             send("0xabc") + "]",
         false, true},
        {"the same text under another method",
         R"({"jsonrpc":"2.0","id":1,"method":"eth_call","params":[")" + raw_text + "\"]}", false,
         false},
        {"a body that is not JSON", "{" + send(raw_text), false, false},
    };
    for (const auto& c : cases) {
        evmledger::DecodeCache cache(1 << 20);
        api::decode_ahead(c.body, cache);
        EXPECT_EQ(cache.contains(raw), c.raw_cached) << c.what;
        EXPECT_EQ(cache.contains(other), c.other_cached) << c.what;
    }

    // A refused decoding is not kept; the request itself reports it in its turn.
    evmledger::DecodeCache cache(1 << 20);
    api::decode_ahead(send("0x" + util::to_hex(unparsable)), cache);
    EXPECT_EQ(cache.size(), 0U);
}

}  // namespace
