#include "api/json_rpc.hpp"

#include <gtest/gtest.h>

#include <string>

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

std::string err(std::string_view message) {
    return R"({"error":{"code":-32000,"message":")" + std::string(message) +
           R"("},"id":1,"jsonrpc":"2.0"})";
}

std::string as_json(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

class JsonRpc : public ::testing::Test {
protected:
    static state::ChainConfig config() {
        state::ChainConfig c;
        c.evm_executor = evmledger::make_evm_executor();
        return c;
    }

    api::Reply post(std::string target, std::string body) {
        return api::respond(api::Request{"POST", std::move(target), std::move(body)}, context);
    }

    /// The body of POST "/" with `body`.
    std::string rpc(std::string body) { return post("/", std::move(body)).body; }

    std::uint64_t blocks() {
        auto count = [&]() -> network::asio::awaitable<std::uint64_t> {
            auto chain = co_await context.state->chain.lock();
            co_return chain->blocks().size();
        };
        return network::run_to_completion(runtime.executor(), count());
    }

    std::uint64_t tip_timestamp() {
        auto read = [&]() -> network::asio::awaitable<std::uint64_t> {
            auto chain = co_await context.state->chain.lock();
            co_return chain->tip().timestamp;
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
            co_return chain->world_state().evm.receipts.at(hash).contract_address.value_or("");
        };
        return {network::run_to_completion(runtime.executor(), contract()), hash};
    }

    /// The receipt's gas used as a quantity.
    std::string receipt_gas(const std::string& hash) {
        auto read = [&]() -> network::asio::awaitable<std::uint64_t> {
            auto chain = co_await context.state->chain.lock();
            co_return chain->world_state().evm.receipts.at(hash).gas_used;
        };
        return api::quantity(network::run_to_completion(runtime.executor(), read()));
    }

    const Signer key{0x11};
    network::Runtime runtime{1};
    api::ApiContext context{
        std::make_shared<network::SharedState>(std::nullopt, std::nullopt, config()),
        runtime.executor()};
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
        // Every block asked for is the tip; on a fresh chain that is genesis (timestamp 0).
        {request("eth_getBlockByNumber", R"(["0x0",false])"),
         ok(R"({"difficulty":"0x0","extraData":"0x","gasLimit":"0x1c9c380","gasUsed":"0x0",)"
            R"("hash":")" +
            std::string(kZeroWord) +
            R"(","miner":"0x0000000000000000000000000000000000000000","number":"0x0",)"
            R"("parentHash":")" +
            std::string(kZeroWord) + R"(","timestamp":"0x0","transactions":[],"uncles":[]})")},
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
        // Method names are compared exactly.
        {request("ETH_CHAINID"), err("method not supported: ETH_CHAINID")},
        {request("eth_maxPriorityFeePerGas"),
         err("method not supported: eth_maxPriorityFeePerGas")},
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
    };
    const Case cases[] = {
        {"{}", "missing field `method` at line 1 column 2"},
        {R"({"id":1})", "missing field `method` at line 1 column 8"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"method":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
        {R"({"method":"eth_chainId","params":{}})",
         "invalid type: map, expected a sequence at line 1 column 35"},
        {R"({"method":"eth_chainId","params":null})",
         "invalid type: null, expected a sequence at line 1 column 37"},
        {R"({"method":"a","method":"b"})", "duplicate field `method` at line 1 column 26"},
        {R"("eth_chainId")",
         R"(invalid type: string \"eth_chainId\", expected struct JsonRpcRequest at line 1 column 13)"},
        // A batch: its second element is a request, not a method name.
        {R"([{"id":1,"method":"eth_chainId"},{"id":2,"method":"eth_chainId"}])",
         "invalid type: map, expected a string at line 1 column 64"},
        {"[1]",
         "invalid length 1, expected struct JsonRpcRequest with 3 elements at line 1 "
         "column 3"},
        // An id number beyond a double's range was echoed as <discarded>: no JSON (found by
        // fuzzing).
        {R"({"id":1e400,"method":"eth_chainId"})", "number out of range at line 1 column 11"},
        {R"([1e400,"eth_chainId"])", "number out of range at line 1 column 6"},
        {R"({"id":{"a":[-1e999]},"method":"m"})", "number out of range at line 1 column 20"},
    };
    for (const auto& c : cases) {
        const api::Reply reply = post("/", c.body);
        EXPECT_EQ(reply.status, 200U) << c.body;
        EXPECT_EQ(reply.body, R"({"error":{"code":-32000,"message":"bad JSON-RPC request: )" +
                                  c.message + R"("},"id":null,"jsonrpc":"2.0"})")
            << c.body;
    }
}

TEST_F(JsonRpc, RawTransactionBecomesABlockAndAReceipt) {
    send_ethers_transfer();
    ASSERT_EQ(blocks(), 3U);
    const std::string sender(kSender);
    const std::string recipient(kRecipient);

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
        {request("eth_getBalance", R"(["0x1234"])"), err("invalid address")},
        {request("eth_getBalance"), err("invalid address")},
        {request("eth_getTransactionCount", "[\"" + sender + "\",\"pending\"]"), ok(R"("0x1")")},
        {request("eth_getTransactionCount", "[\"" + recipient + "\"]"), ok(R"("0x0")")},
        {request("eth_getTransactionCount", "[5]"), err("invalid address")},
        {request("eth_getCode", "[\"" + recipient + "\"]"), ok(R"("0x")")},
        {request("eth_getTransactionReceipt", "[\"" + std::string(kEthersTransferHash) + "\"]"),
         ok(R"({"blockHash":"0x0000000000000000000000000000000000000000000000000000000000000002",)"
            R"("blockNumber":"0x2","contractAddress":null,"cumulativeGasUsed":"0x5208",)"
            R"("from":")" +
            sender + R"(","gasUsed":"0x5208","logs":[],"logsBloom":"0x)" + std::string(512, '0') +
            R"(","status":"0x1","to":")" + recipient + R"(","transactionHash":")" +
            std::string(kEthersTransferHash) + R"(","transactionIndex":"0x0"})")},
        {request("eth_getTransactionByHash", "[\"" + std::string(kEthersTransferHash) + "\"]"),
         ok(R"({"blockHash":"0x0000000000000000000000000000000000000000000000000000000000000002",)"
            R"("blockNumber":"0x2","from":")" +
            sender + R"(","gas":"0x5208","gasPrice":"0x3b9aca00","hash":")" +
            std::string(kEthersTransferHash) +
            R"(","input":"0x","nonce":"0x0","r":"0x0","s":"0x0","to":")" + recipient +
            R"(","transactionIndex":"0x0","v":"0x0","value":"0x0"})")},
        // Hashes are looked up exactly as written.
        {request("eth_getTransactionReceipt",
                 R"(["0x8A932AA7B0C53A9688EA5368C6B6D54BD480379D7B9FF5E6D3AD5A77D5195241"])"),
         ok("null")},
        {request("eth_getTransactionByHash", "[\"" + std::string(kZeroWord) + "\"]"), ok("null")},
        {request("eth_getTransactionReceipt"), ok("null")},
        {request("eth_getBlockByHash", R"(["0x1",false])"),
         ok(R"({"difficulty":"0x0","extraData":"0x","gasLimit":"0x1c9c380","gasUsed":"0x0",)"
            R"("hash":"0x0000000000000000000000000000000000000000000000000000000000000002",)"
            R"("miner":"0x0000000000000000000000000000000000000000","number":"0x2",)"
            R"("parentHash":")" +
            std::string(kBlock1Hash) + R"(","timestamp":")" + api::quantity(tip_timestamp()) +
            R"(","transactions":[],"uncles":[]})")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rpc(c.body), c.reply) << c.body;
}

TEST_F(JsonRpc, RefusedRawTransactionsMakeNoBlock) {
    send_ethers_transfer();
    const Signer stranger(0x33);
    LegacyTx unfunded;
    unfunded.gas_price = 1;
    unfunded.to = state::parse_address(kRecipient);
    const std::string unfunded_raw = "0x" + util::to_hex(stranger.sign(unfunded));

    struct Case {
        std::string raw;
        std::string message;
    };
    const Case cases[] = {
        {std::string(kEthersTransfer), "bad nonce: expected 1, got 0"},
        {"0xabc", "bad hex: Odd number of digits"},
        {"0xzz", "bad hex: Invalid character 'z' at position 0"},
        {"0X12", "bad hex: Invalid character 'X' at position 1"},
        {"", "RlpIsTooShort"},
        {"0x02c0", "RlpExpectedToBeList"},
        {"0xc0", "expected a 9-field legacy transaction"},
        {unfunded_raw,
         "execution error: insufficient funds for gas * price + value: balance 0, "
         "cost 21000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rpc(request("eth_sendRawTransaction", "[\"" + c.raw + "\"]")), err(c.message))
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
        {request("eth_getStorageAt", R"(["0x12","0x5"])"), err("invalid address")},
        {request("eth_call", "[{\"to\":\"" + contract + "\"},\"latest\"]"), ok(word42)},
        // From an address without funds: the dry run lifts its balance.
        {request("eth_call", "[{\"from\":\"0x0000000000000000000000000000000000000bad\",\"to\":\"" +
                                 contract + "\",\"value\":\"0x10\"}]"),
         ok(word42)},
        {request("eth_call", "[{\"to\":\"" + contract + "\",\"data\":\"0x01\"}]"),
         R"({"error":{"code":-32000,"data":"0xdeadbeef","message":"execution reverted: )"
         R"(0xdeadbeef"},"id":1,"jsonrpc":"2.0"})"},
        // No "to": a creation, whose init code here is the INVALID instruction.
        {request("eth_call", R"([{"data":"0xfe"}])"), err("execution halted: invalid instruction")},
        {request("eth_call", R"([{"to":"0x0000000000000000000000000000000000000bad"}])"),
         ok(R"("0x")")},
        {request("eth_estimateGas",
                 "[{\"to\":\"" + std::string(kRecipient) + "\",\"value\":\"0x1\"}]"),
         ok(R"("0x6270")")},
        {request("eth_estimateGas"), ok(R"("0xf870")")},
        // A revert is estimated, not reported.
        {request("eth_estimateGas", "[{\"to\":\"" + contract + "\",\"data\":\"0x01\"}]"),
         // 21000 + 16 for the data byte + 34 for the code up to REVERT = 21050; × 1.2 = 25260
         ok(R"("0x62ac")")},
        {request("eth_getLogs"), ok("[" + log + "]")},
        {request("eth_getLogs", "[{\"address\":\"" + upper + "\",\"fromBlock\":\"0x0\"}]"),
         ok("[" + log + "]")},
        {request("eth_getLogs", R"([{"address":"0x0000000000000000000000000000000000000bad"}])"),
         ok("[]")},
        {request("eth_getTransactionReceipt", "[\"" + hash + "\"]"),
         ok(R"({"blockHash":"0x0000000000000000000000000000000000000000000000000000000000000003",)"
            R"("blockNumber":"0x3","contractAddress":")" +
            contract + R"(","cumulativeGasUsed":")" + receipt_gas(hash) + R"(","from":")" +
            std::string(kSender) + R"(","gasUsed":")" + receipt_gas(hash) + R"(","logs":[)" + log +
            R"(],"logsBloom":"0x)" + std::string(512, '0') +
            R"(","status":"0x1","to":null,"transactionHash":")" + hash +
            R"(","transactionIndex":"0x0"})")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rpc(c.body), c.reply) << c.body;
}

TEST(JsonRpcForms, QuantitiesAndEstimates) {
    EXPECT_EQ(api::quantity(0), "0x0");
    EXPECT_EQ(api::quantity(255), "0xff");
    EXPECT_EQ(api::quantity(state::kUint128Max), "0x" + std::string(32, 'f'));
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
