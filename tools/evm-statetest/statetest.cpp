#include "statetest.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "evm/executor.hpp"
#include "evm/keccak.hpp"
#include "evm/testing/memory_state.hpp"

namespace statetest {
namespace {

using nlohmann::json;

/// A fixture value that does not fit its field: such a transaction cannot be encoded, so
/// it counts as refused.
struct BadValue {
    std::string what;
};

evm::Uint256 u256(const json& j) {
    const auto v = evm::parse_hex(j.get<std::string>());
    if (!v)
        throw BadValue{"value does not fit 256 bits: " + j.get<std::string>()};
    return *v;
}

std::uint64_t u64(const json& j) {
    const evm::Uint256 v = u256(j);
    if (!v.fits_u64())
        throw BadValue{"value does not fit 64 bits: " + j.get<std::string>()};
    return v.low();
}

util::Bytes bytes(const json& j) {
    std::string s = j.get<std::string>();
    if (s.rfind("0x", 0) == 0)
        s.erase(0, 2);
    auto b = util::from_hex(s);
    if (!b)
        throw BadValue{"bad hex: " + s};
    return *b;
}

evm::Address address(const json& j) {
    const auto a = evm::parse_address_hex(j.get<std::string>());
    if (!a)
        throw BadValue{"bad address: " + j.get<std::string>()};
    return *a;
}

evm::Bytes32 bytes32(const json& j) {
    const auto b = evm::parse_bytes32_hex(j.get<std::string>());
    if (!b)
        throw BadValue{"bad 32-byte value: " + j.get<std::string>()};
    return *b;
}

/// The fixtures' convention for BLOCKHASH: keccak256 of the block number in decimal.
class FixtureState : public evm::MemoryState {
public:
    evm::Bytes32 block_hash(const evm::Uint256& number) const override {
        const std::string s = evm::to_decimal(number);
        return evm::keccak256(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    }
};

FixtureState load_world(const json& pre) {
    FixtureState world;
    for (const auto& [addr_text, acc] : pre.items()) {
        evm::MemoryAccount& a = world.set_account(address(json(addr_text)), u256(acc.at("balance")),
                                                  bytes(acc.at("code")), u64(acc.at("nonce")));
        for (const auto& [k, v] : acc.at("storage").items()) {
            const auto key = evm::parse_hex(k);
            const evm::Uint256 value = u256(v);
            if (key && !value.is_zero())
                a.storage[*key] = value;
        }
    }
    return world;
}

evm::BlockEnv load_env(const json& env) {
    evm::BlockEnv b;
    b.number = u64(env.at("currentNumber"));
    b.timestamp = u64(env.at("currentTimestamp"));
    b.coinbase = address(env.at("currentCoinbase"));
    b.gas_limit = u256(env.at("currentGasLimit"));
    b.base_fee = u256(env.at("currentBaseFee"));
    b.prev_randao = evm::to_bytes32(u256(env.at("currentRandom")));
    b.excess_blob_gas =
        env.contains("currentExcessBlobGas") ? u64(env.at("currentExcessBlobGas")) : 0;
    return b;
}

evm::Transaction build_tx(const json& t, std::size_t d, std::size_t g, std::size_t v) {
    evm::Transaction tx;
    tx.caller = address(t.at("sender"));
    const std::string to = t.at("to").get<std::string>();
    if (!to.empty())
        tx.to = address(t.at("to"));
    tx.data = bytes(t.at("data").at(d));
    tx.gas_limit = u64(t.at("gasLimit").at(g));
    tx.value = u256(t.at("value").at(v));
    tx.nonce = u64(t.at("nonce"));
    if (t.contains("gasPrice")) {
        tx.gas_price = u256(t.at("gasPrice"));
    } else {
        tx.gas_price = u256(t.at("maxFeePerGas"));
        tx.max_priority_fee_per_gas = u256(t.at("maxPriorityFeePerGas"));
    }
    if (t.contains("accessLists") && d < t.at("accessLists").size() &&
        !t.at("accessLists").at(d).is_null()) {
        for (const json& e : t.at("accessLists").at(d)) {
            evm::AccessListEntry entry;
            entry.address = address(e.at("address"));
            for (const json& k : e.at("storageKeys"))
                entry.storage_keys.push_back(evm::to_bytes32(u256(k)));
            tx.access_list.push_back(std::move(entry));
        }
    }
    if (t.contains("maxFeePerBlobGas")) {
        tx.max_fee_per_blob_gas = u256(t.at("maxFeePerBlobGas"));
        for (const json& h : t.at("blobVersionedHashes"))
            tx.blob_hashes.push_back(bytes32(h));
    }
    return tx;
}

std::string hex_of(const evm::Bytes32& b) {
    return evm::to_hex(b);
}

}  // namespace

std::optional<KnownFailure> parse_known_failure(const std::string& line) {
    std::string text = line.substr(0, line.find(" -- "));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.pop_back();
    if (text.empty() || text[0] == '#')
        return std::nullopt;
    KnownFailure k;
    const auto bracket = text.find(" [");
    if (bracket != std::string::npos && text.back() == ']') {
        k.index = text.substr(bracket + 2, text.size() - bracket - 3);
        text.resize(bracket);
    }
    k.path = text;
    return k;
}

bool is_known(const std::vector<KnownFailure>& known, const Failure& failure) {
    const std::string file = std::filesystem::path(failure.file).generic_string();
    for (const KnownFailure& k : known) {
        if (!k.index.empty() && k.index != failure.index)
            continue;
        // Entries are relative to the fixture folder: match them after a path separator.
        std::string needle(1, '/');
        needle.append(k.path);
        const bool wildcard = needle.back() == '*';
        if (wildcard)
            needle.pop_back();
        const auto at = file.rfind(needle);
        if (at == std::string::npos)
            continue;
        if (wildcard || at + needle.size() == file.size())
            return true;
    }
    return false;
}

void run_file(const std::filesystem::path& path, evm::Executor& executor, Summary& summary) {
    const std::string file = path.string();
    json doc;
    try {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        doc = json::parse(ss.str());
    } catch (const std::exception& e) {
        summary.failures.push_back({file, "", "", std::string("cannot read: ") + e.what()});
        return;
    }
    evm::Config config;
    config.revision = evm::Revision::cancun;
    config.chain_id = 1;

    for (const auto& [name, test] : doc.items()) {
        const json* post = nullptr;
        if (test.contains("post") && test.at("post").contains("Cancun"))
            post = &test.at("post").at("Cancun");
        if (!post)
            continue;
        FixtureState pre;
        evm::BlockEnv env;
        try {
            pre = load_world(test.at("pre"));
            env = load_env(test.at("env"));
        } catch (const std::exception& e) {
            summary.failures.push_back({file, name, "", std::string("bad fixture: ") + e.what()});
            continue;
        } catch (const BadValue& e) {
            summary.failures.push_back({file, name, "", "bad fixture: " + e.what});
            continue;
        }
        for (const json& c : *post) {
            const auto& idx = c.at("indexes");
            const auto d = idx.at("data").get<std::size_t>();
            const auto g = idx.at("gas").get<std::size_t>();
            const auto v = idx.at("value").get<std::size_t>();
            const std::string index =
                std::to_string(d) + "/" + std::to_string(g) + "/" + std::to_string(v);
            const bool expect_exception = c.contains("expectException");

            std::string refusal;
            FixtureState post_world = pre;
            std::vector<evm::Log> logs;
            try {
                const evm::Transaction tx = build_tx(test.at("transaction"), d, g, v);
                auto result = executor.execute(pre, config, env, tx);
                if (result) {
                    post_world.apply(*result);
                    logs = std::move(result->logs);
                } else {
                    refusal = result.error();
                }
            } catch (const BadValue& e) {
                refusal = e.what;
            }

            std::string what;
            if (expect_exception && refusal.empty())
                what = "expected exception " + c.at("expectException").get<std::string>() +
                       " but the transaction ran";
            else if (!expect_exception && !refusal.empty())
                what = "transaction refused: " + refusal;
            const evm::Bytes32 root = post_world.state_root();
            const std::string want_root = c.at("hash").get<std::string>();
            if (what.empty() && hex_of(root) != want_root)
                what = "state root " + hex_of(root) + ", want " + want_root;
            const std::string want_logs = c.at("logs").get<std::string>();
            const evm::Bytes32 lh = evm::logs_hash(logs);
            if (what.empty() && hex_of(lh) != want_logs)
                what = "logs hash " + hex_of(lh) + ", want " + want_logs;
            if (what.empty())
                ++summary.passed;
            else
                summary.failures.push_back({file, name, index, what});
        }
    }
}

}  // namespace statetest
