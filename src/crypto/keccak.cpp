#include "crypto/keccak.hpp"

#include <cstring>

namespace crypto {
namespace {

constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

inline std::uint64_t rotl(std::uint64_t x, int n) {
    return (x << n) | (x >> (64 - n));
}

inline std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

constexpr std::size_t kRate = 136;

}  // namespace

// Built twice, picked at load time: CPUs with BMI1/BMI2 (x86-64-v3) get ANDN and RORX, which
// make chi and rho a third cheaper. Not under ThreadSanitizer: the load-time resolver would run
// before the sanitizer's runtime is up and crash the program.
#if defined(__SANITIZE_THREAD__)
#define VANTOREL_KECCAK_CLONES
#else
#define VANTOREL_KECCAK_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
VANTOREL_KECCAK_CLONES void keccak_f1600(std::uint64_t st[25]) noexcept {
    // Two rounds per iteration, from the lanes a<x>_<y> to e<x>_<y> and back, so nothing is
    // copied between rounds. Each output plane is built from just the five rho-pi values it
    // needs (b0..b4), which keeps few enough values live for the registers.
    std::uint64_t a0_0 = st[0], a1_0 = st[1], a2_0 = st[2], a3_0 = st[3], a4_0 = st[4],
                  a0_1 = st[5], a1_1 = st[6], a2_1 = st[7], a3_1 = st[8], a4_1 = st[9],
                  a0_2 = st[10], a1_2 = st[11], a2_2 = st[12], a3_2 = st[13], a4_2 = st[14],
                  a0_3 = st[15], a1_3 = st[16], a2_3 = st[17], a3_3 = st[18], a4_3 = st[19],
                  a0_4 = st[20], a1_4 = st[21], a2_4 = st[22], a3_4 = st[23], a4_4 = st[24];
    std::uint64_t e0_0, e1_0, e2_0, e3_0, e4_0, e0_1, e1_1, e2_1, e3_1, e4_1, e0_2, e1_2, e2_2,
        e3_2, e4_2, e0_3, e1_3, e2_3, e3_3, e4_3, e0_4, e1_4, e2_4, e3_4, e4_4;
    std::uint64_t b0, b1, b2, b3, b4, c0, c1, c2, c3, c4, d0, d1, d2, d3, d4;
    for (int round = 0; round < 24; round += 2) {
        c0 = a0_0 ^ a0_1 ^ a0_2 ^ a0_3 ^ a0_4;
        c1 = a1_0 ^ a1_1 ^ a1_2 ^ a1_3 ^ a1_4;
        c2 = a2_0 ^ a2_1 ^ a2_2 ^ a2_3 ^ a2_4;
        c3 = a3_0 ^ a3_1 ^ a3_2 ^ a3_3 ^ a3_4;
        c4 = a4_0 ^ a4_1 ^ a4_2 ^ a4_3 ^ a4_4;
        d0 = c4 ^ rotl(c1, 1);
        d1 = c0 ^ rotl(c2, 1);
        d2 = c1 ^ rotl(c3, 1);
        d3 = c2 ^ rotl(c4, 1);
        d4 = c3 ^ rotl(c0, 1);
        b0 = a0_0 ^ d0;
        b1 = rotl(a1_1 ^ d1, 44);
        b2 = rotl(a2_2 ^ d2, 43);
        b3 = rotl(a3_3 ^ d3, 21);
        b4 = rotl(a4_4 ^ d4, 14);
        e0_0 = b0 ^ (~b1 & b2);
        e1_0 = b1 ^ (~b2 & b3);
        e2_0 = b2 ^ (~b3 & b4);
        e3_0 = b3 ^ (~b4 & b0);
        e4_0 = b4 ^ (~b0 & b1);
        b0 = rotl(a3_0 ^ d3, 28);
        b1 = rotl(a4_1 ^ d4, 20);
        b2 = rotl(a0_2 ^ d0, 3);
        b3 = rotl(a1_3 ^ d1, 45);
        b4 = rotl(a2_4 ^ d2, 61);
        e0_1 = b0 ^ (~b1 & b2);
        e1_1 = b1 ^ (~b2 & b3);
        e2_1 = b2 ^ (~b3 & b4);
        e3_1 = b3 ^ (~b4 & b0);
        e4_1 = b4 ^ (~b0 & b1);
        b0 = rotl(a1_0 ^ d1, 1);
        b1 = rotl(a2_1 ^ d2, 6);
        b2 = rotl(a3_2 ^ d3, 25);
        b3 = rotl(a4_3 ^ d4, 8);
        b4 = rotl(a0_4 ^ d0, 18);
        e0_2 = b0 ^ (~b1 & b2);
        e1_2 = b1 ^ (~b2 & b3);
        e2_2 = b2 ^ (~b3 & b4);
        e3_2 = b3 ^ (~b4 & b0);
        e4_2 = b4 ^ (~b0 & b1);
        b0 = rotl(a4_0 ^ d4, 27);
        b1 = rotl(a0_1 ^ d0, 36);
        b2 = rotl(a1_2 ^ d1, 10);
        b3 = rotl(a2_3 ^ d2, 15);
        b4 = rotl(a3_4 ^ d3, 56);
        e0_3 = b0 ^ (~b1 & b2);
        e1_3 = b1 ^ (~b2 & b3);
        e2_3 = b2 ^ (~b3 & b4);
        e3_3 = b3 ^ (~b4 & b0);
        e4_3 = b4 ^ (~b0 & b1);
        b0 = rotl(a2_0 ^ d2, 62);
        b1 = rotl(a3_1 ^ d3, 55);
        b2 = rotl(a4_2 ^ d4, 39);
        b3 = rotl(a0_3 ^ d0, 41);
        b4 = rotl(a1_4 ^ d1, 2);
        e0_4 = b0 ^ (~b1 & b2);
        e1_4 = b1 ^ (~b2 & b3);
        e2_4 = b2 ^ (~b3 & b4);
        e3_4 = b3 ^ (~b4 & b0);
        e4_4 = b4 ^ (~b0 & b1);
        e0_0 ^= kRoundConstants[round];
        c0 = e0_0 ^ e0_1 ^ e0_2 ^ e0_3 ^ e0_4;
        c1 = e1_0 ^ e1_1 ^ e1_2 ^ e1_3 ^ e1_4;
        c2 = e2_0 ^ e2_1 ^ e2_2 ^ e2_3 ^ e2_4;
        c3 = e3_0 ^ e3_1 ^ e3_2 ^ e3_3 ^ e3_4;
        c4 = e4_0 ^ e4_1 ^ e4_2 ^ e4_3 ^ e4_4;
        d0 = c4 ^ rotl(c1, 1);
        d1 = c0 ^ rotl(c2, 1);
        d2 = c1 ^ rotl(c3, 1);
        d3 = c2 ^ rotl(c4, 1);
        d4 = c3 ^ rotl(c0, 1);
        b0 = e0_0 ^ d0;
        b1 = rotl(e1_1 ^ d1, 44);
        b2 = rotl(e2_2 ^ d2, 43);
        b3 = rotl(e3_3 ^ d3, 21);
        b4 = rotl(e4_4 ^ d4, 14);
        a0_0 = b0 ^ (~b1 & b2);
        a1_0 = b1 ^ (~b2 & b3);
        a2_0 = b2 ^ (~b3 & b4);
        a3_0 = b3 ^ (~b4 & b0);
        a4_0 = b4 ^ (~b0 & b1);
        b0 = rotl(e3_0 ^ d3, 28);
        b1 = rotl(e4_1 ^ d4, 20);
        b2 = rotl(e0_2 ^ d0, 3);
        b3 = rotl(e1_3 ^ d1, 45);
        b4 = rotl(e2_4 ^ d2, 61);
        a0_1 = b0 ^ (~b1 & b2);
        a1_1 = b1 ^ (~b2 & b3);
        a2_1 = b2 ^ (~b3 & b4);
        a3_1 = b3 ^ (~b4 & b0);
        a4_1 = b4 ^ (~b0 & b1);
        b0 = rotl(e1_0 ^ d1, 1);
        b1 = rotl(e2_1 ^ d2, 6);
        b2 = rotl(e3_2 ^ d3, 25);
        b3 = rotl(e4_3 ^ d4, 8);
        b4 = rotl(e0_4 ^ d0, 18);
        a0_2 = b0 ^ (~b1 & b2);
        a1_2 = b1 ^ (~b2 & b3);
        a2_2 = b2 ^ (~b3 & b4);
        a3_2 = b3 ^ (~b4 & b0);
        a4_2 = b4 ^ (~b0 & b1);
        b0 = rotl(e4_0 ^ d4, 27);
        b1 = rotl(e0_1 ^ d0, 36);
        b2 = rotl(e1_2 ^ d1, 10);
        b3 = rotl(e2_3 ^ d2, 15);
        b4 = rotl(e3_4 ^ d3, 56);
        a0_3 = b0 ^ (~b1 & b2);
        a1_3 = b1 ^ (~b2 & b3);
        a2_3 = b2 ^ (~b3 & b4);
        a3_3 = b3 ^ (~b4 & b0);
        a4_3 = b4 ^ (~b0 & b1);
        b0 = rotl(e2_0 ^ d2, 62);
        b1 = rotl(e3_1 ^ d3, 55);
        b2 = rotl(e4_2 ^ d4, 39);
        b3 = rotl(e0_3 ^ d0, 41);
        b4 = rotl(e1_4 ^ d1, 2);
        a0_4 = b0 ^ (~b1 & b2);
        a1_4 = b1 ^ (~b2 & b3);
        a2_4 = b2 ^ (~b3 & b4);
        a3_4 = b3 ^ (~b4 & b0);
        a4_4 = b4 ^ (~b0 & b1);
        a0_0 ^= kRoundConstants[round + 1];
    }
    st[0] = a0_0;
    st[1] = a1_0;
    st[2] = a2_0;
    st[3] = a3_0;
    st[4] = a4_0;
    st[5] = a0_1;
    st[6] = a1_1;
    st[7] = a2_1;
    st[8] = a3_1;
    st[9] = a4_1;
    st[10] = a0_2;
    st[11] = a1_2;
    st[12] = a2_2;
    st[13] = a3_2;
    st[14] = a4_2;
    st[15] = a0_3;
    st[16] = a1_3;
    st[17] = a2_3;
    st[18] = a3_3;
    st[19] = a4_3;
    st[20] = a0_4;
    st[21] = a1_4;
    st[22] = a2_4;
    st[23] = a3_4;
    st[24] = a4_4;
}

void keccak256(std::span<const std::uint8_t> data, std::uint8_t out[32]) noexcept {
    std::uint64_t st[25] = {};
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    while (n >= kRate) {
        for (std::size_t i = 0; i < kRate / 8; ++i)
            st[i] ^= load_le64(p + 8 * i);
        keccak_f1600(st);
        p += kRate;
        n -= kRate;
    }
    std::uint8_t last[kRate] = {};
    if (n != 0)
        std::memcpy(last, p, n);
    last[n] ^= 0x01;
    last[kRate - 1] ^= 0x80;
    for (std::size_t i = 0; i < kRate / 8; ++i)
        st[i] ^= load_le64(last + 8 * i);
    keccak_f1600(st);
    std::memcpy(out, st, 32);
}

}  // namespace crypto
