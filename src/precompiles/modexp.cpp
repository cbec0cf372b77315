#include <gmp.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "precompiles/limbs.hpp"
#include "precompiles/precompiles.hpp"

namespace precompiles {
namespace {

/// Copies `length` bytes starting at `offset`, zero-padded past the input's end.
void read_bytes(Input input, std::uint64_t offset, std::uint64_t length,
                std::uint8_t* out) noexcept {
    std::memset(out, 0, length);
    if (offset < input.size())
        std::memcpy(out, input.data() + offset,
                    std::min<std::uint64_t>(length, input.size() - offset));
}

constexpr std::uint64_t kSaturated = ~0ULL;
/// Lengths past this cannot be paid for; they only need to saturate the gas.
constexpr std::uint64_t kLengthLimit = 1ULL << 32;

/// The 32-byte big-endian length word at `offset` (zero-padded past the input's end), or
/// kLengthLimit when it is that large or larger.
std::uint64_t read_length(Input input, std::size_t offset) noexcept {
    std::uint8_t word[32];
    read_bytes(input, offset, 32, word);
    for (int i = 0; i < 28; ++i)
        if (word[i] != 0)
            return kLengthLimit;
    return std::uint64_t{word[28]} << 24 | std::uint64_t{word[29]} << 16 |
           std::uint64_t{word[30]} << 8 | word[31];
}

/// The number of significant bits of the big-endian bytes.
unsigned bit_length(std::span<const std::uint8_t> bytes) noexcept {
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] != 0)
            return static_cast<unsigned>(8 * (bytes.size() - i - 1)) +
                   static_cast<unsigned>(std::bit_width(bytes[i]));
    return 0;
}

}  // namespace

// EIP-2565: max(200, ceil(max(blen, mlen) / 8)^2 * iterations / 3).
std::uint64_t modexp_gas(Input input) noexcept {
    const std::uint64_t blen = read_length(input, 0);
    const std::uint64_t elen = read_length(input, 32);
    const std::uint64_t mlen = read_length(input, 64);
    const std::uint64_t max_len = std::max(blen, mlen);
    if (max_len == 0)
        return 200;
    if (max_len >= kLengthLimit)
        return kSaturated;
    const Uint128 words = (max_len + 7) / 8;
    const Uint128 complexity = words * words;

    // The exponent's head: its first (at most) 32 bytes, starting after the base.
    Uint128 iterations = 0;
    if (elen >= kLengthLimit)
        return kSaturated;
    std::uint8_t head[32] = {};
    const std::uint64_t head_len = std::min<std::uint64_t>(elen, 32);
    read_bytes(input, 96 + blen, head_len, head);
    const unsigned head_bits = bit_length(std::span<const std::uint8_t>(head, head_len));
    if (elen <= 32)
        iterations = head_bits == 0 ? 0 : head_bits - 1;
    else
        iterations = static_cast<Uint128>(8) * (elen - 32) + (head_bits == 0 ? 0 : head_bits - 1);
    iterations = std::max<Uint128>(iterations, 1);
    const Uint128 gas = complexity * iterations / 3;
    if (gas > kSaturated)
        return kSaturated;
    return std::max<std::uint64_t>(200, static_cast<std::uint64_t>(gas));
}

bool modexp_run(Input input, util::Bytes& output) noexcept {
    const std::uint64_t blen = read_length(input, 0);
    const std::uint64_t elen = read_length(input, 32);
    const std::uint64_t mlen = read_length(input, 64);
    output.clear();
    if (mlen == 0)
        return true;
    if (blen >= kLengthLimit || elen >= kLengthLimit || mlen >= kLengthLimit)
        return false;
    output.assign(mlen, 0);

    util::Bytes buf(std::max({blen, elen, mlen, std::uint64_t{1}}));
    mpz_t b, e, m, r;
    mpz_inits(b, e, m, r, nullptr);
    read_bytes(input, 96, blen, buf.data());
    mpz_import(b, blen, 1, 1, 1, 0, buf.data());
    read_bytes(input, 96 + blen, elen, buf.data());
    mpz_import(e, elen, 1, 1, 1, 0, buf.data());
    read_bytes(input, 96 + blen + elen, mlen, buf.data());
    mpz_import(m, mlen, 1, 1, 1, 0, buf.data());
    if (mpz_sgn(m) != 0) {
        if (mpz_sgn(e) == 0)
            mpz_set_ui(r, mpz_cmp_ui(m, 1) == 0 ? 0 : 1);
        else
            mpz_powm(r, b, e, m);
        std::size_t count = 0;
        const std::size_t size = (mpz_sizeinbase(r, 2) + 7) / 8;
        if (mpz_sgn(r) != 0 && size <= mlen)
            mpz_export(output.data() + (mlen - size), &count, 1, 1, 1, 0, r);
    }
    mpz_clears(b, e, m, r, nullptr);
    return true;
}

}  // namespace precompiles
