// Raw EVM transactions from JSON-RPC clients and peers' blocks: the strict RLP reader and
// decode_and_recover, directly and through the decode cache the node uses.
#include "evm/rlp.hpp"
#include "evmledger/rlp_decode.hpp"
#include "evmledger/transaction.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> raw(data, size);
    namespace rlp = evmledger::rlp;

    if (const auto items = rlp::decode_list(raw)) {
        for (const rlp::Item& item : *items) {
            // The reader is strict, so every byte string it accepts is in the shortest form,
            // which is exactly what the encoder writes.
            if (const auto bytes = rlp::as_bytes(item)) {
                fuzz::check(
                    evm::rlp::encode_bytes(*bytes).size() == item.header_len + item.payload.size(),
                    "an accepted byte string is in its shortest encoding");
            }
            (void)rlp::as_uint(item, 16);
            (void)rlp::decode_list(item.payload);
        }
    } else {
        fuzz::check(rlp::rlp_error_name(items.error())[0] != '\0', "a refusal has a name");
    }

    static evmledger::DecodeCache cache(64 << 10);
    const auto tx = evmledger::decode_and_recover(raw);
    const auto cached = cache.decode(raw);
    fuzz::check(tx.has_value() == cached.has_value(), "the cache answers like decoding");
    fuzz::check(cache.bytes() <= (64 << 10), "the cache keeps within its budget");
    if (!tx) {
        fuzz::check(cached.error() == tx.error(), "the cache refuses like decoding");
        return 0;
    }
    fuzz::check(*cached == *tx, "the cache answers like decoding");
    fuzz::check(tx->hash == evmledger::transaction_hash(raw), "the hash is that of the raw bytes");
    (void)evmledger::signing_hash(*tx);
    return 0;
}
