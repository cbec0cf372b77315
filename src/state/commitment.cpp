#include "state/commitment.hpp"

#include <algorithm>

#include "util/hex.hpp"

namespace state {

std::array<std::uint8_t, 8> koru_leaf_value(std::uint64_t balance) {
    std::array<std::uint8_t, 8> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(balance >> (8 * (out.size() - 1 - i)));
    return out;
}

std::array<std::uint8_t, 16> evm_leaf_value(Uint128 balance) {
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(balance >> (8 * (out.size() - 1 - i)));
    return out;
}

merkle::MerkleTree build_merkle_tree(const WorldState& state) {
    const auto& accounts = state.evm.accounts;
    const auto& balances = state.koru.balances;
    std::size_t key_bytes = 0;
    for (const auto& entry : accounts)
        key_bytes += kEvmLeafPrefix.size() + entry.first.size();
    for (const auto& entry : balances)
        key_bytes += kKoruLeafPrefix.size() + entry.first.size();

    merkle::LeafList leaves;
    leaves.reserve(accounts.size() + balances.size(), key_bytes);
    // Both maps iterate in key order and every "evm:" key sorts before every "koru:" key, so
    // the leaves arrive sorted and the tree has nothing to reorder.
    for (const auto& [key, account] : accounts)
        leaves.add(kEvmLeafPrefix, key, evm_leaf_value(account.balance));
    for (const auto& [account, balance] : balances)
        leaves.add(kKoruLeafPrefix, account, koru_leaf_value(balance));
    return merkle::MerkleTree::build(std::move(leaves));
}

namespace {

/// Level 0 of the state's tree. Both maps iterate in key order and every "evm:" key sorts
/// before every "koru:" key, so hashing the entries in map order yields the sorted leaves
/// directly: no key is copied and nothing is sorted. When `target` is the address of a key
/// stored in one of the maps, `target_index` receives the position of its leaf.
std::vector<merkle::Hash> sorted_leaf_hashes(const WorldState& state, merkle::Hasher& hasher,
                                             const std::string* target = nullptr,
                                             std::size_t* target_index = nullptr) {
    std::vector<merkle::Hash> level;
    level.reserve(state.evm.accounts.size() + state.koru.balances.size());
    for (const auto& [key, account] : state.evm.accounts) {
        if (&key == target)
            *target_index = level.size();
        level.push_back(hasher.leaf(kEvmLeafPrefix, key, evm_leaf_value(account.balance)));
    }
    for (const auto& [account, balance] : state.koru.balances) {
        if (&account == target)
            *target_index = level.size();
        level.push_back(hasher.leaf(kKoruLeafPrefix, account, koru_leaf_value(balance)));
    }
    return level;
}

/// The proof of the leaf of the map key stored at `key`.
merkle::Proof prove_leaf(const WorldState& state, const std::string& key) {
    merkle::Hasher hasher;
    std::size_t index = 0;
    auto level = sorted_leaf_hashes(state, hasher, &key, &index);
    merkle::Proof steps;
    merkle::fold_to_root(level, hasher, index, steps);
    return steps;
}

}  // namespace

std::string compute_state_root(const WorldState& state) {
    merkle::Hasher hasher;
    auto level = sorted_leaf_hashes(state, hasher);
    return util::to_hex(merkle::fold_to_root(level, hasher));
}

std::optional<BalanceProof<std::uint64_t>> prove_koru_balance(const WorldState& state,
                                                              std::string_view account) {
    const auto it = state.koru.balances.find(account);
    if (it == state.koru.balances.end())
        return std::nullopt;
    return BalanceProof<std::uint64_t>{it->second, prove_leaf(state, it->first)};
}

std::optional<BalanceProof<Uint128>> prove_evm_balance(const WorldState& state,
                                                       std::string_view key) {
    const auto it = state.evm.accounts.find(key);
    if (it == state.evm.accounts.end())
        return std::nullopt;
    return BalanceProof<Uint128>{it->second.balance, prove_leaf(state, it->first)};
}

namespace {

evm::Uint256 widen(Uint128 value) {
    return evm::Uint256(static_cast<std::uint64_t>(value), static_cast<std::uint64_t>(value >> 64),
                        0, 0);
}

}  // namespace

BalanceSums sum_balances(const WorldState& state) {
    BalanceSums sums;
    for (const auto& [account, balance] : state.koru.balances)
        sums.koru += balance;
    for (const auto& [key, account] : state.evm.accounts)
        sums.evm = sums.evm + widen(account.balance);
    return sums;
}

StateCommitment::StateCommitment(const WorldState& state)
    : m_tree(build_merkle_tree(state)), m_sums(sum_balances(state)) {}

void StateCommitment::track(WorldState& state) {
    state.koru.changed_balances.switch_on();
    state.evm.changed_accounts.switch_on();
}

std::vector<std::string> StateCommitment::take_changes(WorldState& state) {
    std::vector<std::string> keys;
    for (std::string& account : state.koru.changed_balances.take())
        keys.push_back(std::string(kKoruLeafPrefix) + account);
    for (std::string& key : state.evm.changed_accounts.take())
        keys.push_back(std::string(kEvmLeafPrefix) + key);
    return keys;
}

void StateCommitment::sync(const WorldState& state, std::span<const std::string> leaf_keys) {
    // A key named twice moves the sums once: both times it takes the state's current balance.
    std::vector<std::string_view> distinct(leaf_keys.begin(), leaf_keys.end());
    std::sort(distinct.begin(), distinct.end());
    std::vector<bool> summed(distinct.size());
    std::vector<merkle::LeafUpdate> updates;
    updates.reserve(leaf_keys.size());
    for (const std::string& leaf : leaf_keys) {
        merkle::LeafUpdate u{leaf, std::nullopt};
        const std::string_view key = leaf;
        std::optional<Uint128> balance;
        const bool koru = key.starts_with(kKoruLeafPrefix);
        if (koru) {
            const auto it = state.koru.balances.find(key.substr(kKoruLeafPrefix.size()));
            if (it != state.koru.balances.end()) {
                balance = it->second;
                const auto value = koru_leaf_value(it->second);
                u.value.emplace(value.begin(), value.end());
            }
        } else if (key.starts_with(kEvmLeafPrefix)) {
            const auto it = state.evm.accounts.find(key.substr(kEvmLeafPrefix.size()));
            if (it != state.evm.accounts.end()) {
                balance = it->second.balance;
                const auto value = evm_leaf_value(it->second.balance);
                u.value.emplace(value.begin(), value.end());
            }
        }
        if (koru || key.starts_with(kEvmLeafPrefix)) {
            const auto at = static_cast<std::size_t>(
                std::lower_bound(distinct.begin(), distinct.end(), key) - distinct.begin());
            if (!summed[at]) {
                follow_sums(key, koru, balance);
                summed[at] = true;
            }
        }
        updates.push_back(std::move(u));
    }
    m_tree.update(updates);
}

void StateCommitment::follow_sums(std::string_view leaf, bool koru,
                                  std::optional<Uint128> balance) {
    // The sums lose the leaf's last balance, which the tree still holds, and gain its new one.
    Uint128 before = 0;
    if (const auto kept = m_tree.value(leaf))
        for (const std::uint8_t byte : *kept)
            before = (before << 8) | byte;
    if (koru)
        m_sums.koru = m_sums.koru - before + balance.value_or(0);
    else
        m_sums.evm = m_sums.evm - widen(before) + widen(balance.value_or(0));
}

std::optional<BalanceProof<std::uint64_t>> StateCommitment::prove_koru_balance(
    const WorldState& state, std::string_view account) const {
    const auto it = state.koru.balances.find(account);
    if (it == state.koru.balances.end())
        return std::nullopt;
    auto steps = m_tree.prove(std::string(kKoruLeafPrefix) + it->first);
    if (!steps)
        return std::nullopt;
    return BalanceProof<std::uint64_t>{it->second, std::move(*steps)};
}

std::optional<BalanceProof<Uint128>> StateCommitment::prove_evm_balance(
    const WorldState& state, std::string_view key) const {
    const auto it = state.evm.accounts.find(key);
    if (it == state.evm.accounts.end())
        return std::nullopt;
    auto steps = m_tree.prove(std::string(kEvmLeafPrefix) + it->first);
    if (!steps)
        return std::nullopt;
    return BalanceProof<Uint128>{it->second.balance, std::move(*steps)};
}

}  // namespace state
