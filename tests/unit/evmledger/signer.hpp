#pragma once

// Signs legacy EIP-155 transactions the way wallets do (RFC 6979 nonces, low S), so tests can
// feed decode_and_recover and apply real raw transactions. The encoding is built here with
// the executor's RLP writer, independently of the decoder under test.

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "evm/keccak.hpp"
#include "evm/rlp.hpp"
#include "evmledger/evm_state.hpp"
#include "util/hex.hpp"

namespace evmledger_test {

using util::Uint128;

/// The signed fields of a legacy transaction.
struct LegacyTx {
    std::uint64_t nonce = 0;
    Uint128 gas_price = 0;
    std::uint64_t gas_limit = 21000;
    std::optional<evmledger::Address> to;
    Uint128 value = 0;
    util::Bytes data;
};

struct Signature {
    util::Bytes r;  ///< 32 bytes, big-endian
    util::Bytes s;  ///< 32 bytes, big-endian
    int recid = 0;
};

inline evm::Uint256 wide(Uint128 v) {
    return {static_cast<std::uint64_t>(v), static_cast<std::uint64_t>(v >> 64), 0, 0};
}

/// The first six items, RLP-encoded back to back.
inline util::Bytes fields_payload(const LegacyTx& tx) {
    util::Bytes p;
    evm::rlp::append_uint(p, evm::Uint256{tx.nonce});
    evm::rlp::append_uint(p, wide(tx.gas_price));
    evm::rlp::append_uint(p, evm::Uint256{tx.gas_limit});
    if (tx.to)
        evm::rlp::append_bytes(p, *tx.to);
    else
        evm::rlp::append_bytes(p, {});
    evm::rlp::append_uint(p, wide(tx.value));
    evm::rlp::append_bytes(p, tx.data);
    return p;
}

/// Encodes an integer given as big-endian bytes the canonical way (leading zeros dropped).
inline void append_be_uint(util::Bytes& out, const util::Bytes& be) {
    std::size_t i = 0;
    while (i < be.size() && be[i] == 0)
        ++i;
    evm::rlp::append_bytes(out, std::span<const std::uint8_t>(be).subspan(i));
}

/// The raw transaction with the given v, r and s; r and s are written as given (no trimming)
/// so tests can send odd lengths.
inline util::Bytes encode_raw(const LegacyTx& tx, std::uint64_t v, const util::Bytes& r,
                              const util::Bytes& s) {
    util::Bytes p = fields_payload(tx);
    evm::rlp::append_uint(p, evm::Uint256{v});
    evm::rlp::append_bytes(p, r);
    evm::rlp::append_bytes(p, s);
    return evm::rlp::wrap_list(p);
}

class Signer {
public:
    explicit Signer(std::uint8_t fill) { m_secret.fill(fill); }

    /// Keccak-256 of the uncompressed public key, last 20 bytes.
    evmledger::Address address() const {
        secp256k1_pubkey pub;
        if (!secp256k1_ec_pubkey_create(context(), &pub, m_secret.data()))
            throw std::runtime_error("bad test key");
        std::uint8_t out[65];
        std::size_t len = sizeof out;
        secp256k1_ec_pubkey_serialize(context(), out, &len, &pub, SECP256K1_EC_UNCOMPRESSED);
        const evm::Bytes32 h = evm::keccak256(std::span<const std::uint8_t>(out + 1, 64));
        evmledger::Address a;
        std::copy(h.bytes + 12, h.bytes + 32, a.begin());
        return a;
    }

    /// ECDSA over a 32-byte digest (RFC 6979 nonce, low S).
    Signature sign_digest(const evm::Bytes32& digest) const {
        secp256k1_ecdsa_recoverable_signature sig;
        if (!secp256k1_ecdsa_sign_recoverable(context(), &sig, digest.bytes, m_secret.data(),
                                              nullptr, nullptr))
            throw std::runtime_error("signing failed");
        std::uint8_t compact[64];
        Signature out;
        secp256k1_ecdsa_recoverable_signature_serialize_compact(context(), compact, &out.recid,
                                                                &sig);
        out.r.assign(compact, compact + 32);
        out.s.assign(compact + 32, compact + 64);
        return out;
    }

    /// What an EIP-155 wallet signs for `chain_id`.
    static evm::Bytes32 digest(const LegacyTx& tx, std::uint64_t chain_id) {
        util::Bytes p = fields_payload(tx);
        evm::rlp::append_uint(p, evm::Uint256{chain_id});
        evm::rlp::append_uint(p, evm::Uint256{0});
        evm::rlp::append_uint(p, evm::Uint256{0});
        return evm::keccak256(evm::rlp::wrap_list(p));
    }

    /// The signed raw transaction, v = chain_id * 2 + 35 + recovery id.
    util::Bytes sign(const LegacyTx& tx, std::uint64_t chain_id = 787878) const {
        const Signature sig = sign_digest(digest(tx, chain_id));
        util::Bytes p = fields_payload(tx);
        evm::rlp::append_uint(
            p, evm::Uint256{chain_id * 2 + 35 + static_cast<std::uint64_t>(sig.recid)});
        append_be_uint(p, sig.r);
        append_be_uint(p, sig.s);
        return evm::rlp::wrap_list(p);
    }

private:
    static secp256k1_context* context() {
        static secp256k1_context* const ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        return ctx;
    }

    std::array<std::uint8_t, 32> m_secret{};
};

inline util::Bytes hex(std::string_view text) {
    if (text.starts_with("0x"))
        text.remove_prefix(2);
    auto bytes = util::from_hex(text);
    if (!bytes)
        throw std::invalid_argument("bad hex in test");
    return *bytes;
}

inline evmledger::Address address(std::string_view text) {
    return evmledger::parse_address(text).value();
}

}  // namespace evmledger_test
