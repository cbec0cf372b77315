/*
 * Checks that decode_and_recover turns raw legacy EIP-155 transactions into sender, hash and
 * fields, and that it refuses bad input with exact error texts. Wallet-signed reference
 * transactions fix the expected bytes. One test proves the Signer helper reproduces them byte for
 * byte, so the other tests can build variants with it and with encode_raw. DecodeCache must answer
 * exactly as decode_and_recover does, keep only accepted transactions, stay within its byte budget
 * and evict entries seen once before replayed ones. A separate test drives the secp256k1 library
 * directly to back the decoder's reliance on recovery alone.
 */
#include "evmledger/transaction.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "evmledger/rlp_decode.hpp"
#include "signer.hpp"

namespace evmledger {
namespace {

using evmledger_test::address;
using evmledger_test::encode_raw;
using evmledger_test::hex;
using evmledger_test::LegacyTx;
using evmledger_test::Signer;

// Signed with ethers 6.13.4 by the key 0x1111...11 (address below).
constexpr const char* kEthersSigner = "0x19e7e376e7c213b7e7e7e46cc70a5dd086daff2a";
// Transfer: nonce 0, gas price 1 gwei, gas 21000, to 0x2222...22, value 1234567890123456789.
constexpr const char* kEthersTransfer =
    "f86e80843b9aca0082520894222222222222222222222222222222222222222288112210f47de981158083180b"
    "70a05ce6227b0d003a5148b83b7321042d80d5f6e7c101e6311be83f8cc9a9b538b0a073eb0096b7308171246c"
    "4018a19703bcc19221419a18697cc6516c85663852f2";
constexpr const char* kEthersTransferHash =
    "8a932aa7b0c53a9688ea5368c6b6d54bd480379d7b9ff5e6d3ad5a77d5195241";
// Creation: nonce 7, gas price 0, gas 100000, init code 6001600055.
constexpr const char* kEthersCreate =
    "f8540780830186a0808085600160005583180b6fa0979fb0f972254352a56b35a74d204cdfd9e0c5580dc0ebae"
    "88d27bc62f123cbfa0121ba961a44a81de02e78f9208565d56c04e75bc257aa57f6e77fb63f7c8494f";
constexpr const char* kEthersCreateHash =
    "6bd1d655072c47f57a5bf1bc0a21eee05f6e7de34b90689f4c3e5c60bc28ae81";
// The transfer's fields with value 1, signed for chain id 1.
constexpr const char* kEthersChain1 =
    "f86380843b9aca00825208942222222222222222222222222222222222222222018026a00572e00d85e09089a7"
    "80f3c67ea3f0f7a748daacb70093a04fe29c3c29a207a3a03affbdef648b9812a44680352ffd6949dd5a54795c"
    "0a69a78bcfc70ec960ca8c";
// EIP-1559 (type 2) transfer for chain id 787878.
constexpr const char* kEthersType2 =
    "02f869830c05a68001843b9aca008252089422222222222222222222222222222222222222220180c001a0182c"
    "5e4244137023a622337b2de5775ae42c818b7dc06cc06f24da020e3df7aca021f8cf6ebab7c7bc0d22c1987c2a"
    "30c086ed883096136ba4242d31c5f3c8b570";

// Built once on first use and shared, so every test signs with the same key; the byte-for-byte
// test ties its address to kEthersSigner.
const Signer& key() {
    static const Signer s(0x11);
    return s;
}

// The field values of kEthersTransfer, so signing this with key() must reproduce that constant
// exactly; tests copy and edit it rather than building transactions from scratch.
LegacyTx transfer() {
    LegacyTx t;
    t.nonce = 0;
    t.gas_price = 1'000'000'000;
    t.gas_limit = 21000;
    t.to = address("0x2222222222222222222222222222222222222222");
    t.value = 1234567890123456789ULL;
    return t;
}

// Hex of the 32 hash bytes, compared as a string against the hash constants.
std::string hash_hex(const evm::Bytes32& h) {
    return util::to_hex(h.bytes);
}

// Decodes one call and one contract creation; for the creation the empty to field must come back
// as an absent recipient and the init code as data.
TEST(DecodeAndRecover, ReadsTransactionsSignedByEthers) {
    const auto tx = decode_and_recover(hex(kEthersTransfer));
    ASSERT_TRUE(tx.has_value()) << tx.error();
    EXPECT_EQ(evmledger::addr_key(tx->from), kEthersSigner);
    EXPECT_EQ(hash_hex(tx->hash), kEthersTransferHash);
    EXPECT_EQ(tx->nonce, 0u);
    EXPECT_EQ(tx->gas_price, 1'000'000'000u);
    EXPECT_EQ(tx->gas_limit, 21000u);
    EXPECT_EQ(tx->to, address("0x2222222222222222222222222222222222222222"));
    EXPECT_EQ(tx->value, 1234567890123456789ULL);
    EXPECT_TRUE(tx->data.empty());

    const auto create = decode_and_recover(hex(kEthersCreate));
    ASSERT_TRUE(create.has_value()) << create.error();
    EXPECT_EQ(evmledger::addr_key(create->from), kEthersSigner);
    EXPECT_EQ(hash_hex(create->hash), kEthersCreateHash);
    EXPECT_EQ(create->nonce, 7u);
    EXPECT_EQ(create->gas_price, 0u);
    EXPECT_FALSE(create->to.has_value());
    EXPECT_EQ(create->data, hex("6001600055"));
}

TEST(DecodeAndRecover, TestSignerMatchesEthersByteForByte) {
    // The helper the other tests sign with must produce what a wallet produces.
    EXPECT_EQ(key().sign(transfer()), hex(kEthersTransfer));
    EXPECT_EQ(evmledger::addr_key(key().address()), kEthersSigner);
    // The value changes along with the chain id, to match the fields kEthersChain1 was signed
    // over.
    LegacyTx chain1 = transfer();
    chain1.value = 1;
    // For chain id 1, v is 1 * 2 + 35 + recid, so 37 or 38 in the encoding.
    EXPECT_EQ(key().sign(chain1, 1), hex(kEthersChain1));
}

TEST(DecodeAndRecover, SigningHashIsWhatTheWalletSigned) {
    const auto tx = decode_and_recover(hex(kEthersTransfer));
    ASSERT_TRUE(tx.has_value());
    // signing_hash must rebuild, from the decoded fields, the same preimage that Signer::digest
    // builds from the original ones (chain id, 0, 0 appended), and transaction_hash of the raw
    // bytes must equal the hash decode_and_recover reports.
    EXPECT_EQ(signing_hash(*tx), Signer::digest(transfer(), kChainId));
    EXPECT_EQ(transaction_hash(hex(kEthersTransfer)), tx->hash);
}

TEST(DecodeAndRecover, LongerROrSReadsItsLastThirtyTwoBytes) {
    const LegacyTx t = transfer();
    const auto sig = key().sign_digest(Signer::digest(t, kChainId));
    const std::uint64_t v = kChainId * 2 + 35 + static_cast<std::uint64_t>(sig.recid);
    // r33 is r with one zero byte in front, and s40 is s behind eight 0xee bytes; both still end
    // in the real 32 bytes, so reading only the last 32 bytes must give the same sender.
    util::Bytes r33(33, 0);
    std::copy(sig.r.begin(), sig.r.end(), r33.begin() + 1);
    util::Bytes s40(40, 0xee);
    std::copy(sig.s.begin(), sig.s.end(), s40.begin() + 8);

    // encode_raw writes r and s untrimmed, so the odd lengths reach the decoder exactly as built.
    const auto plain = decode_and_recover(encode_raw(t, v, sig.r, sig.s));
    const auto wide_r = decode_and_recover(encode_raw(t, v, r33, sig.s));
    const auto wide_s = decode_and_recover(encode_raw(t, v, sig.r, s40));
    ASSERT_TRUE(plain.has_value()) << plain.error();
    ASSERT_TRUE(wide_r.has_value()) << wide_r.error();
    ASSERT_TRUE(wide_s.has_value()) << wide_s.error();
    EXPECT_EQ(plain->from, key().address());
    EXPECT_EQ(wide_r->from, plain->from);
    EXPECT_EQ(wide_s->from, plain->from);
    // The hash is of the bytes as received, so it differs.
    EXPECT_NE(wide_r->hash, plain->hash);
}

/// n - s for a 32-byte s, n the secp256k1 group order.
util::Bytes negate_s(const util::Bytes& s) {
    // Subtracting a low s from n gives its high twin, still 32 bytes, which is valid ECDSA but
    // must be refused by the decoder.
    const evm::Uint256 n =
        evm::parse_hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141").value();
    evm::Bytes32 out = evm::to_bytes32(n - evm::load_be32(s.data()));
    return util::Bytes(out.bytes, out.bytes + 32);
}

// Each case must be refused with exactly the listed text, so inputs that could trip several checks
// also pin which check runs first.
TEST(DecodeAndRecover, RefusalsComeInTheirOrderWithTheirTexts) {
    const LegacyTx t = transfer();
    const auto sig = key().sign_digest(Signer::digest(t, kChainId));
    const std::uint64_t v = kChainId * 2 + 35 + static_cast<std::uint64_t>(sig.recid);
    const util::Bytes zero32(32, 0);
    const util::Bytes order =
        hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");

    // Lists of 8 and 10 items built from the nine signed ones.
    util::Bytes nine_items = evmledger_test::fields_payload(t);
    // nine_items holds the six fields, v and r; with a wrap this is the eight-item list, and
    // ten_items extends a copy of it.
    evm::rlp::append_uint(nine_items, evm::Uint256{v});
    evm::rlp::append_bytes(nine_items, sig.r);
    // The copy is taken before s is appended, then gets s and one extra empty item, making ten.
    util::Bytes ten_items = nine_items;
    evm::rlp::append_bytes(ten_items, sig.s);
    evm::rlp::append_bytes(ten_items, {});

    // A nine-item list whose to field has 19 bytes; nonce, gas price and gas limit are 0, 1 and
    // 21000, and the two empty items are value and data.
    util::Bytes bad_to_payload;
    evm::rlp::append_uint(bad_to_payload, evm::Uint256{0});
    evm::rlp::append_uint(bad_to_payload, evm::Uint256{1});
    evm::rlp::append_uint(bad_to_payload, evm::Uint256{21000});
    evm::rlp::append_bytes(bad_to_payload, util::Bytes(19, 0x22));
    for (int i = 0; i < 2; ++i)
        evm::rlp::append_bytes(bad_to_payload, {});
    evm::rlp::append_uint(bad_to_payload, evm::Uint256{v});
    evm::rlp::append_bytes(bad_to_payload, sig.r);
    evm::rlp::append_bytes(bad_to_payload, sig.s);

    // A correctly signed transaction whose only defect, after the edit below, is the non-canonical
    // nonce.
    util::Bytes leading_zero_nonce = key().sign(t);
    // After the two-byte list header, nonce 0 is 0x80; 0x00 is a non-canonical zero.
    ASSERT_EQ(leading_zero_nonce[2], 0x80);
    leading_zero_nonce[2] = 0x00;
    // Flipping the low bit swaps recovery id 0 and 1, so other_v differs from v by one.
    const std::uint64_t other_v = kChainId * 2 + 35 + static_cast<std::uint64_t>(sig.recid ^ 1);

    const std::string wrong_chain = "wrong chain id: transaction signed for ";
    const std::string eip155 =
        "only EIP-155 signed transactions are accepted (v must encode a chain id)";
    struct Case {
        const char* name;
        util::Bytes raw;
        std::string error;
    };
    // A typed transaction starts with its type byte, not a list header. v = 27 and v = 34 are
    // below 35 and so carry no chain id. v = 36 gives (36 - 35) / 2 = chain 0 with recovery id 1.
    // kChainId * 2 + 37 gives kChainId + 1, hence 787879. Zero, empty or out-of-range r and s fail
    // as a bad signature, while a high s fails later at recovery, whichever recovery id v names.
    const Case cases[] = {
        {"empty input", {}, "RlpIsTooShort"},
        {"EIP-1559 transaction", hex(kEthersType2), "RlpExpectedToBeList"},
        {"trailing byte",
         [] {
             auto b = hex(kEthersTransfer);
             b.push_back(0);
             return b;
         }(),
         "RlpIsTooBig"},
        {"cut short",
         [] {
             auto b = hex(kEthersTransfer);
             b.pop_back();
             return b;
         }(),
         "RlpIsTooShort"},
        {"eight items",
         [&] {
             auto p = evmledger_test::fields_payload(t);
             evm::rlp::append_uint(p, evm::Uint256{v});
             evm::rlp::append_bytes(p, sig.r);
             return evm::rlp::wrap_list(p);
         }(),
         "expected a 9-field legacy transaction"},
        {"ten items", evm::rlp::wrap_list(ten_items), "expected a 9-field legacy transaction"},
        {"nonce with a leading zero byte", leading_zero_nonce, "RlpInvalidIndirection"},
        {"19-byte recipient", evm::rlp::wrap_list(bad_to_payload),
         "invalid recipient: to must be empty or 20 bytes, got 19"},
        {"v = 27", encode_raw(t, 27, sig.r, sig.s), eip155},
        {"v = 34", encode_raw(t, 34, sig.r, sig.s), eip155},
        {"v = 36", encode_raw(t, 36, sig.r, sig.s), wrong_chain + "0, this node is 787878"},
        {"chain id 1 (ethers)", hex(kEthersChain1), wrong_chain + "1, this node is 787878"},
        {"v one past the chain", encode_raw(t, kChainId * 2 + 37, sig.r, sig.s),
         wrong_chain + "787879, this node is 787878"},
        {"zero r", encode_raw(t, v, zero32, sig.s), "bad signature: signature error"},
        {"zero s", encode_raw(t, v, sig.r, zero32), "bad signature: signature error"},
        {"empty r", encode_raw(t, v, {}, sig.s), "bad signature: signature error"},
        {"r equal to the group order", encode_raw(t, v, order, sig.s),
         "bad signature: signature error"},
        {"high s", encode_raw(t, v, sig.r, negate_s(sig.s)),
         "signature recovery failed: signature error"},
        {"high s with the other recovery id", encode_raw(t, other_v, sig.r, negate_s(sig.s)),
         "signature recovery failed: signature error"},
    };
    // ASSERT stops at the first input that is wrongly accepted, naming its case.
    for (const auto& c : cases) {
        const auto got = decode_and_recover(c.raw);
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error(), c.error) << c.name;
    }
}

TEST(DecodeCache, AnswersLikeDecodingAndKeepsOnlyAcceptedTransactions) {
    // A budget of 1 << 20 = 1,048,576 bytes; the bytes() check below expects both accepted entries
    // to still be held.
    DecodeCache cache(1 << 20);
    const util::Bytes a = hex(kEthersTransfer);
    const util::Bytes b = hex(kEthersCreate);
    const util::Bytes bad = hex(kEthersChain1);

    // The second round is a cache hit; both rounds must equal a fresh decode and leave a single
    // entry.
    for (int round = 0; round < 2; ++round) {
        const auto got = cache.decode(a);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, decode_and_recover(a).value());
    }
    EXPECT_EQ(cache.size(), 1u);
    // A refused transaction returns the same error text as a fresh decode and adds no entry.
    EXPECT_EQ(cache.decode(bad).error(), decode_and_recover(bad).error());
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_FALSE(cache.contains(bad));
    EXPECT_EQ(cache.decode(b).value(), decode_and_recover(b).value());
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.bytes(), DecodeCache::entry_cost(decode_and_recover(a).value()) +
                                 DecodeCache::entry_cost(decode_and_recover(b).value()));

    // A zero budget still decodes and answers but keeps nothing.
    DecodeCache none(0);
    EXPECT_TRUE(none.decode(a).has_value());
    EXPECT_EQ(none.size(), 0u);
}

/// A free transaction (gas price 0) with `size` bytes of data: what a peer can send for nothing.
util::Bytes free_with_data(std::uint64_t nonce, std::size_t size) {
    // The data is filled with the nonce's low byte. Different nonces give different raw bytes, so
    // each becomes a new cache key. Equal arguments give equal bytes, because signing uses RFC
    // 6979 nonces, which lets contains() be asked with a freshly built copy.
    LegacyTx tx = transfer();
    tx.nonce = nonce;
    tx.gas_price = 0;
    tx.data.assign(size, static_cast<std::uint8_t>(nonce));
    return key().sign(tx);
}

TEST(DecodeCache, HoldsAtMostItsBudgetInBytes) {
    // Before, the bound was 131,072 entries whatever their size: megabytes each could be pinned.
    constexpr std::size_t kData = 100'000;
    // Every entry carries at least 100,000 data bytes, so four cannot fit in 350,000; the expected
    // size of 3 after ten inserts shows that three do fit.
    DecodeCache cache(350'000);
    for (std::uint64_t n = 0; n < 10; ++n) {
        ASSERT_TRUE(cache.decode(free_with_data(n, kData)).has_value());
        EXPECT_LE(cache.bytes(), 350'000u);
    }
    EXPECT_EQ(cache.size(), 3u);
    // The newest are kept.
    EXPECT_TRUE(cache.contains(free_with_data(9, kData)));
    EXPECT_FALSE(cache.contains(free_with_data(0, kData)));
    // One larger than the whole budget is answered but never kept.
    const util::Bytes huge = free_with_data(99, 400'000);
    EXPECT_TRUE(cache.decode(huge).has_value());
    EXPECT_FALSE(cache.contains(huge));
    EXPECT_LE(cache.bytes(), 350'000u);
}

TEST(DecodeCache, TransactionsSeenOnceGoBeforeThoseReplayed) {
    // The node's own chain is replayed and hits the cache again; a refused chain's transactions
    // are decoded once. A flood of the latter must not push out the former.
    const util::Bytes small = free_with_data(1000, 10);
    // The budget is two small entries plus 200,000 bytes: room for the three 20,000-byte own
    // transactions and some, not all twenty, of the 30,000-byte flood.
    const std::size_t small_cost = DecodeCache::entry_cost(decode_and_recover(small).value());
    DecodeCache cache(small_cost * 2 + 200'000);
    std::vector<util::Bytes> own;
    for (std::uint64_t n = 0; n < 3; ++n)
        own.push_back(free_with_data(2000 + n, 20'000));
    // Each own transaction is decoded twice, so it has been replayed before the flood arrives.
    for (int replay = 0; replay < 2; ++replay)
        for (const auto& raw : own)
            ASSERT_TRUE(cache.decode(raw).has_value());
    for (std::uint64_t n = 0; n < 20; ++n)
        ASSERT_TRUE(cache.decode(free_with_data(n, 30'000)).has_value());
    for (const auto& raw : own)
        EXPECT_TRUE(cache.contains(raw));
    // The first flood entry is the oldest of those seen once and must have been pushed out.
    EXPECT_FALSE(cache.contains(free_with_data(0, 30'000)));
    EXPECT_LE(cache.bytes(), small_cost * 2 + 200'000);
}

TEST(DecodeAndRecover, EveryRecoveredKeyVerifies) {
    // decode_and_recover skips the verification of the recovered key because recovery implies
    // it; check that claim over arbitrary low-S signatures and digests.
    const secp256k1_context* ctx = secp256k1_context_static;
    int recovered = 0;
    // Digest, r and s are keccak256 of two-byte inputs, so the 200 cases are the same on every
    // run.
    for (std::uint8_t i = 0; i < 200; ++i) {
        const evm::Bytes32 digest = evm::keccak256(util::Bytes{i, 0});
        const evm::Bytes32 r = evm::keccak256(util::Bytes{i, 1});
        const evm::Bytes32 s = evm::keccak256(util::Bytes{i, 2});
        std::uint8_t compact[64];
        std::copy(r.bytes, r.bytes + 32, compact);
        std::copy(s.bytes, s.bytes + 32, compact + 32);
        secp256k1_ecdsa_signature plain;
        // Skips pairs the library refuses to parse, such as an r or s not below the group order.
        if (!secp256k1_ecdsa_signature_parse_compact(ctx, &plain, compact))
            continue;
        // Normalizing replaces a high s with n - s, giving the low-S form the decoder accepts; the
        // compact bytes are rewritten so the recoverable parse sees that low s.
        secp256k1_ecdsa_signature_normalize(ctx, &plain, &plain);
        secp256k1_ecdsa_signature_serialize_compact(ctx, compact, &plain);
        secp256k1_ecdsa_recoverable_signature rec;
        secp256k1_pubkey key;
        // Recovery fails when r is not the x coordinate of a curve point for that id; such cases
        // are skipped rather than counted.
        if (!secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rec, compact, i % 2) ||
            !secp256k1_ecdsa_recover(ctx, &key, &rec, digest.bytes))
            continue;
        ++recovered;
        EXPECT_TRUE(secp256k1_ecdsa_verify(ctx, &plain, digest.bytes, &key)) << int{i};
    }
    // About half of all r are the x of a curve point.
    EXPECT_GT(recovered, 60);
}

TEST(DecodeAndRecover, WrongRecoveryIdGivesAnotherSender) {
    // Not an error: the other id recovers some other key, which simply owns nothing.
    const LegacyTx t = transfer();
    const auto sig = key().sign_digest(Signer::digest(t, kChainId));
    // The flipped recovery id, as a sender would get from a wrong v.
    const std::uint64_t v = kChainId * 2 + 35 + static_cast<std::uint64_t>(sig.recid ^ 1);
    const auto tx = decode_and_recover(encode_raw(t, v, sig.r, sig.s));
    // Either outcome passes: a different address, or the recovery-stage error text.
    if (tx)
        EXPECT_NE(tx->from, key().address());
    else
        EXPECT_EQ(tx.error(), "signature recovery failed: signature error");
}

}  // namespace
}  // namespace evmledger
