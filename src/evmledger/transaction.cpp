#include "evmledger/transaction.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "crypto/secp256k1.hpp"
#include "evm/keccak.hpp"
#include "evm/rlp.hpp"
#include "evmledger/rlp_decode.hpp"

namespace evmledger {
namespace {

constexpr std::size_t kItemCount = 9;

/// v of an EIP-155 signature is chain_id * 2 + 35 + recovery id.
constexpr std::uint64_t kEip155VBase = 35;

/// Half the secp256k1 group order, big-endian: s above it is the malleable twin (EIP-2).
constexpr std::uint8_t kHalfOrder[32] = {
    0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0x5d, 0x57, 0x6e, 0x73, 0x57, 0xa4, 0x50, 0x1d, 0xdf, 0xe9, 0x2f, 0x46, 0x68, 0x1b, 0x20, 0xa0};

/// libsecp256k1 says only that a signature failed, never why: this is the whole description.
constexpr const char* kSignatureError = "signature error";

util::Result<DecodedTx> rlp_fault(rlp::RlpError error) {
    return util::fail(rlp::rlp_error_name(error));
}

evm::Uint256 to_uint256(util::Uint128 v) {
    return {static_cast<std::uint64_t>(v), static_cast<std::uint64_t>(v >> 64), 0, 0};
}

/// Copies the last (up to) 32 bytes of `in` right-aligned into `out`.
void right_align(std::span<const std::uint8_t> in, std::uint8_t* out) {
    const std::size_t n = std::min<std::size_t>(in.size(), 32);
    std::memcpy(out + 32 - n, in.data() + in.size() - n, n);
}

bool all_zero(const std::uint8_t* p, std::size_t n) {
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

evm::Bytes32 transaction_hash(std::span<const std::uint8_t> raw) {
    return evm::keccak256(raw);
}

evm::Bytes32 signing_hash(const DecodedTx& tx) {
    util::Bytes payload;
    evm::rlp::append_uint(payload, evm::Uint256{tx.nonce});
    evm::rlp::append_uint(payload, to_uint256(tx.gas_price));
    evm::rlp::append_uint(payload, evm::Uint256{tx.gas_limit});
    if (tx.to)
        evm::rlp::append_bytes(payload, *tx.to);
    else
        evm::rlp::append_bytes(payload, {});
    evm::rlp::append_uint(payload, to_uint256(tx.value));
    evm::rlp::append_bytes(payload, tx.data);
    evm::rlp::append_uint(payload, evm::Uint256{kChainId});
    evm::rlp::append_uint(payload, evm::Uint256{0});
    evm::rlp::append_uint(payload, evm::Uint256{0});
    return evm::keccak256(evm::rlp::wrap_list(payload));
}

util::Result<DecodedTx> decode_and_recover(std::span<const std::uint8_t> raw) {
    const auto items = rlp::decode_list(raw);
    if (!items)
        return rlp_fault(items.error());
    if (items->size() != kItemCount)
        return util::fail("expected a 9-field legacy transaction");
    const auto& it = *items;

    DecodedTx tx;
    // Fields in order, so the first bad one names the fault.
    const auto nonce = rlp::as_uint(it[0], 8);
    if (!nonce)
        return rlp_fault(nonce.error());
    tx.nonce = static_cast<std::uint64_t>(*nonce);
    const auto gas_price = rlp::as_uint(it[1], 16);
    if (!gas_price)
        return rlp_fault(gas_price.error());
    tx.gas_price = *gas_price;
    const auto gas_limit = rlp::as_uint(it[2], 8);
    if (!gas_limit)
        return rlp_fault(gas_limit.error());
    tx.gas_limit = static_cast<std::uint64_t>(*gas_limit);

    const auto to = rlp::as_bytes(it[3]);
    if (!to)
        return rlp_fault(to.error());
    if (to->size() == 20) {
        tx.to.emplace();
        std::copy(to->begin(), to->end(), tx.to->begin());
    } else if (!to->empty()) {
        return util::fail("invalid recipient: to must be empty or 20 bytes, got " +
                          std::to_string(to->size()));
    }

    const auto value = rlp::as_uint(it[4], 16);
    if (!value)
        return rlp_fault(value.error());
    tx.value = *value;
    const auto data = rlp::as_bytes(it[5]);
    if (!data)
        return rlp_fault(data.error());
    tx.data.assign(data->begin(), data->end());
    const auto v_item = rlp::as_uint(it[6], 8);
    if (!v_item)
        return rlp_fault(v_item.error());
    const auto v = static_cast<std::uint64_t>(*v_item);
    const auto r = rlp::as_bytes(it[7]);
    if (!r)
        return rlp_fault(r.error());
    const auto s = rlp::as_bytes(it[8]);
    if (!s)
        return rlp_fault(s.error());

    if (v < kEip155VBase)
        return util::fail(
            "only EIP-155 signed transactions are accepted (v must encode a chain id)");
    const std::uint64_t chain_id = (v - kEip155VBase) / 2;
    if (chain_id != kChainId)
        return util::fail("wrong chain id: transaction signed for " + std::to_string(chain_id) +
                          ", this node is " + std::to_string(kChainId));

    const evm::Bytes32 sighash = signing_hash(tx);

    // r and s right-aligned into 64 bytes; longer inputs keep their last 32 bytes.
    std::uint8_t compact[64] = {};
    right_align(*r, compact);
    right_align(*s, compact + 32);

    // r or s at or above the group order does not parse; zero would.
    if (all_zero(compact, 32) || all_zero(compact + 32, 32) ||
        !crypto::is_compact_signature(compact))
        return util::fail(std::string("bad signature: ") + kSignatureError);

    const int recid = static_cast<int>((v - kEip155VBase) % 2);
    const auto recovery_failed = [] {
        return util::fail(std::string("signature recovery failed: ") + kSignatureError);
    };
    // High-S signatures are the malleable twins of low-S ones (EIP-2); libsecp256k1 would
    // recover them, so refuse them first.
    if (std::memcmp(compact + 32, kHalfOrder, 32) > 0)
        return recovery_failed();
    // A recovered key always verifies: recovery computes Q = r^-1 (sR - eG), and verifying
    // finds u1 G + u2 Q = (e/s) G + (r/s) Q = R, whose x is r. With zero and high S already
    // refused, a second check with secp256k1_ecdsa_verify would only double the cost.
    const auto from = crypto::recover_address(sighash.bytes, compact, recid);
    if (!from)
        return recovery_failed();
    tx.from = *from;
    tx.hash = transaction_hash(raw);
    return tx;
}

DecodeCache::DecodeCache(std::size_t budget_bytes) : m_budget(budget_bytes) {
    m_index.reserve(budget_bytes / entry_cost(DecodedTx{}));
}

std::size_t DecodeCache::entry_cost(const DecodedTx& tx) {
    // The list node (two links) and the index node with its bucket come on top of the entry.
    constexpr std::size_t kOverhead = sizeof(Entry) + 2 * sizeof(void*) + sizeof(evm::Bytes32) +
                                      sizeof(List::iterator) + 4 * sizeof(void*);
    return kOverhead + tx.data.capacity();
}

util::Result<DecodedTx> DecodeCache::decode(std::span<const std::uint8_t> raw) {
    const evm::Bytes32 key = transaction_hash(raw);
    {
        const std::lock_guard lock(m_mutex);
        const auto it = m_index.find(key);
        if (it != m_index.end()) {
            Entry& entry = *it->second;
            if (entry.is_protected) {
                m_protected.splice(m_protected.begin(), m_protected, it->second);
            } else {
                entry.is_protected = true;
                m_probation_bytes -= entry.cost;
                m_protected_bytes += entry.cost;
                m_protected.splice(m_protected.begin(), m_probation, it->second);
                shrink();
            }
            return entry.tx;
        }
    }
    // Recovery runs outside the lock: it is the slow part, and two threads decoding the same
    // bytes at once both get the same answer.
    auto tx = decode_and_recover(raw);
    if (!tx)
        return tx;
    const std::size_t cost = entry_cost(*tx);
    if (cost > m_budget)
        return tx;
    const std::lock_guard lock(m_mutex);
    if (m_index.contains(key))
        return tx;
    m_probation.push_front(Entry{key, *tx, cost, false});
    m_index.emplace(key, m_probation.begin());
    m_probation_bytes += cost;
    shrink();
    return tx;
}

void DecodeCache::shrink() {
    while (m_protected_bytes > m_budget / 4 * 3) {
        Entry& oldest = m_protected.back();
        oldest.is_protected = false;
        m_protected_bytes -= oldest.cost;
        m_probation_bytes += oldest.cost;
        m_probation.splice(m_probation.begin(), m_protected, std::prev(m_protected.end()));
    }
    while (m_probation_bytes + m_protected_bytes > m_budget) {
        // The protected part alone fits, so the probation part is never empty here.
        const Entry& oldest = m_probation.back();
        m_probation_bytes -= oldest.cost;
        m_index.erase(oldest.key);
        m_probation.pop_back();
    }
}

bool DecodeCache::contains(std::span<const std::uint8_t> raw) const {
    const evm::Bytes32 key = transaction_hash(raw);
    const std::lock_guard lock(m_mutex);
    return m_index.contains(key);
}

std::size_t DecodeCache::size() const {
    const std::lock_guard lock(m_mutex);
    return m_index.size();
}

std::size_t DecodeCache::bytes() const {
    const std::lock_guard lock(m_mutex);
    return m_probation_bytes + m_protected_bytes;
}

}  // namespace evmledger
