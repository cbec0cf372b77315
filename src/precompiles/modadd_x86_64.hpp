#pragma once

// Modular addition and subtraction for 4- and 6-limb moduli in x86-64 inline assembly.
// GCC turns the portable carry chains of limbs.hpp into long sequences of flag round trips;
// these are straight ADD/ADC (SUB/SBB) chains with CMOV selection, no branches. Both need a
// modulus with a spare top bit (a + b never carries out of N limbs) and operands below p.
//
//   add: s = a + b; d = s - p; out = borrow ? s : d
//   sub: d = a - b; s = d + p; out = borrow ? s : d
//
// The first result is parked in `out` and the CMOV reads it back, which keeps the register
// count at N + 1 plus the four pointers. `out` may alias `a` or `b`: every input limb is read
// before the first store. The result is written 16 bytes at a time: the compiler copies field
// elements with 16-byte loads, which cannot be forwarded from two 8-byte stores.
#include <cstdint>

#include "precompiles/limbs.hpp"

#if defined(__x86_64__)

namespace precompiles::detail {

// The memory operands' type: clang takes no std::array as an asm memory operand, so the fuzz
// build (clang) gets a plain struct of the same layout; GCC keeps the array.

template <std::size_t N>
inline void add_mod_asm(std::uint64_t* out, const std::uint64_t* a, const std::uint64_t* b,
                        const std::uint64_t* p) noexcept = delete;
template <std::size_t N>
inline void sub_mod_asm(std::uint64_t* out, const std::uint64_t* a, const std::uint64_t* b,
                        const std::uint64_t* p) noexcept = delete;

template <>
inline void add_mod_asm<4>(std::uint64_t* out, const std::uint64_t* a, const std::uint64_t* b,
                           const std::uint64_t* p) noexcept {
    std::uint64_t r0, r1, r2, r3;
#if defined(__clang__)
    struct Block {
        std::uint64_t limbs[4];
    };
#else
    using Block = Limbs<4>;
#endif
    asm("movq 0(%[a]), %[r0]\n\t"
        "movq 8(%[a]), %[r1]\n\t"
        "movq 16(%[a]), %[r2]\n\t"
        "movq 24(%[a]), %[r3]\n\t"
        "addq 0(%[b]), %[r0]\n\t"
        "adcq 8(%[b]), %[r1]\n\t"
        "adcq 16(%[b]), %[r2]\n\t"
        "adcq 24(%[b]), %[r3]\n\t"
        "movq %[r0], 0(%[o])\n\t"
        "movq %[r1], 8(%[o])\n\t"
        "movq %[r2], 16(%[o])\n\t"
        "movq %[r3], 24(%[o])\n\t"
        "subq 0(%[p]), %[r0]\n\t"
        "sbbq 8(%[p]), %[r1]\n\t"
        "sbbq 16(%[p]), %[r2]\n\t"
        "sbbq 24(%[p]), %[r3]\n\t"
        "cmovcq 0(%[o]), %[r0]\n\t"
        "cmovcq 8(%[o]), %[r1]\n\t"
        "cmovcq 16(%[o]), %[r2]\n\t"
        "cmovcq 24(%[o]), %[r3]\n\t"
        "movq %[r0], %%xmm0\n\t"
        "movq %[r1], %%xmm1\n\t"
        "punpcklqdq %%xmm1, %%xmm0\n\t"
        "movdqu %%xmm0, 0(%[o])\n\t"
        "movq %[r2], %%xmm0\n\t"
        "movq %[r3], %%xmm1\n\t"
        "punpcklqdq %%xmm1, %%xmm0\n\t"
        "movdqu %%xmm0, 16(%[o])\n\t"
        : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3),
          "=m"(*reinterpret_cast<Block*>(out))
        : [a] "r"(a), [b] "r"(b), [o] "r"(out), [p] "r"(p), "m"(*reinterpret_cast<const Block*>(a)),
          "m"(*reinterpret_cast<const Block*>(b)), "m"(*reinterpret_cast<const Block*>(p))
        : "cc", "xmm0", "xmm1");
}

template <>
inline void sub_mod_asm<4>(std::uint64_t* out, const std::uint64_t* a, const std::uint64_t* b,
                           const std::uint64_t* p) noexcept {
    std::uint64_t r0, r1, r2, r3, m;
#if defined(__clang__)
    struct Block {
        std::uint64_t limbs[4];
    };
#else
    using Block = Limbs<4>;
#endif
    asm("movq 0(%[a]), %[r0]\n\t"
        "movq 8(%[a]), %[r1]\n\t"
        "movq 16(%[a]), %[r2]\n\t"
        "movq 24(%[a]), %[r3]\n\t"
        "subq 0(%[b]), %[r0]\n\t"
        "sbbq 8(%[b]), %[r1]\n\t"
        "sbbq 16(%[b]), %[r2]\n\t"
        "sbbq 24(%[b]), %[r3]\n\t"
        "sbbq %[m], %[m]\n\t"
        "movq %[r0], 0(%[o])\n\t"
        "movq %[r1], 8(%[o])\n\t"
        "movq %[r2], 16(%[o])\n\t"
        "movq %[r3], 24(%[o])\n\t"
        "addq 0(%[p]), %[r0]\n\t"
        "adcq 8(%[p]), %[r1]\n\t"
        "adcq 16(%[p]), %[r2]\n\t"
        "adcq 24(%[p]), %[r3]\n\t"
        "testq %[m], %[m]\n\t"
        "cmovzq 0(%[o]), %[r0]\n\t"
        "cmovzq 8(%[o]), %[r1]\n\t"
        "cmovzq 16(%[o]), %[r2]\n\t"
        "cmovzq 24(%[o]), %[r3]\n\t"
        "movq %[r0], %%xmm0\n\t"
        "movq %[r1], %%xmm1\n\t"
        "punpcklqdq %%xmm1, %%xmm0\n\t"
        "movdqu %%xmm0, 0(%[o])\n\t"
        "movq %[r2], %%xmm0\n\t"
        "movq %[r3], %%xmm1\n\t"
        "punpcklqdq %%xmm1, %%xmm0\n\t"
        "movdqu %%xmm0, 16(%[o])\n\t"
        : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [m] "=&r"(m),
          "=m"(*reinterpret_cast<Block*>(out))
        : [a] "r"(a), [b] "r"(b), [o] "r"(out), [p] "r"(p), "m"(*reinterpret_cast<const Block*>(a)),
          "m"(*reinterpret_cast<const Block*>(b)), "m"(*reinterpret_cast<const Block*>(p))
        : "cc", "xmm0", "xmm1");
}

template <>
inline void add_mod_asm<6>(std::uint64_t* out, const std::uint64_t* a, const std::uint64_t* b,
                           const std::uint64_t* p) noexcept {
    std::uint64_t r0, r1, r2, r3, r4, r5;
#if defined(__clang__)
    struct Block {
        std::uint64_t limbs[6];
    };
#else
    using Block = Limbs<6>;
#endif
    asm("movq 0(%[a]), %[r0]\n\t"
        "movq 8(%[a]), %[r1]\n\t"
        "movq 16(%[a]), %[r2]\n\t"
        "movq 24(%[a]), %[r3]\n\t"
        "movq 32(%[a]), %[r4]\n\t"
        "movq 40(%[a]), %[r5]\n\t"
        "addq 0(%[b]), %[r0]\n\t"
        "adcq 8(%[b]), %[r1]\n\t"
        "adcq 16(%[b]), %[r2]\n\t"
        "adcq 24(%[b]), %[r3]\n\t"
        "adcq 32(%[b]), %[r4]\n\t"
        "adcq 40(%[b]), %[r5]\n\t"
        "movq %[r0], 0(%[o])\n\t"
        "movq %[r1], 8(%[o])\n\t"
        "movq %[r2], 16(%[o])\n\t"
        "movq %[r3], 24(%[o])\n\t"
        "movq %[r4], 32(%[o])\n\t"
        "movq %[r5], 40(%[o])\n\t"
        "subq 0(%[p]), %[r0]\n\t"
        "sbbq 8(%[p]), %[r1]\n\t"
        "sbbq 16(%[p]), %[r2]\n\t"
        "sbbq 24(%[p]), %[r3]\n\t"
        "sbbq 32(%[p]), %[r4]\n\t"
        "sbbq 40(%[p]), %[r5]\n\t"
        "cmovcq 0(%[o]), %[r0]\n\t"
        "cmovcq 8(%[o]), %[r1]\n\t"
        "cmovcq 16(%[o]), %[r2]\n\t"
        "cmovcq 24(%[o]), %[r3]\n\t"
        "cmovcq 32(%[o]), %[r4]\n\t"
        "cmovcq 40(%[o]), %[r5]\n\t"
        "movq %[r0], %%xmm0\n\t"
        "movq %[r1], %%xmm1\n\t"
        "punpcklqdq %%xmm1, %%xmm0\n\t"
        "movdqu %%xmm0, 0(%[o])\n\t"
        "movq %[r2], %%xmm0\n\t"
        "movq %[r3], %%xmm1\n\t"
        "punpcklqdq %%xmm1, %%xmm0\n\t"
        "movdqu %%xmm0, 16(%[o])\n\t"
        "movq %[r4], %%xmm0\n\t"
        "movq %[r5], %%xmm1\n\t"
        "punpcklqdq %%xmm1, %%xmm0\n\t"
        "movdqu %%xmm0, 32(%[o])\n\t"
        : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4),
          [r5] "=&r"(r5), "=m"(*reinterpret_cast<Block*>(out))
        : [a] "r"(a), [b] "r"(b), [o] "r"(out), [p] "r"(p), "m"(*reinterpret_cast<const Block*>(a)),
          "m"(*reinterpret_cast<const Block*>(b)), "m"(*reinterpret_cast<const Block*>(p))
        : "cc", "xmm0", "xmm1");
}

template <>
inline void sub_mod_asm<6>(std::uint64_t* out, const std::uint64_t* a, const std::uint64_t* b,
                           const std::uint64_t* p) noexcept {
    std::uint64_t r0, r1, r2, r3, r4, r5, m;
#if defined(__clang__)
    struct Block {
        std::uint64_t limbs[6];
    };
#else
    using Block = Limbs<6>;
#endif
    asm("movq 0(%[a]), %[r0]\n\t"
        "movq 8(%[a]), %[r1]\n\t"
        "movq 16(%[a]), %[r2]\n\t"
        "movq 24(%[a]), %[r3]\n\t"
        "movq 32(%[a]), %[r4]\n\t"
        "movq 40(%[a]), %[r5]\n\t"
        "subq 0(%[b]), %[r0]\n\t"
        "sbbq 8(%[b]), %[r1]\n\t"
        "sbbq 16(%[b]), %[r2]\n\t"
        "sbbq 24(%[b]), %[r3]\n\t"
        "sbbq 32(%[b]), %[r4]\n\t"
        "sbbq 40(%[b]), %[r5]\n\t"
        "sbbq %[m], %[m]\n\t"
        "movq %[r0], 0(%[o])\n\t"
        "movq %[r1], 8(%[o])\n\t"
        "movq %[r2], 16(%[o])\n\t"
        "movq %[r3], 24(%[o])\n\t"
        "movq %[r4], 32(%[o])\n\t"
        "movq %[r5], 40(%[o])\n\t"
        "addq 0(%[p]), %[r0]\n\t"
        "adcq 8(%[p]), %[r1]\n\t"
        "adcq 16(%[p]), %[r2]\n\t"
        "adcq 24(%[p]), %[r3]\n\t"
        "adcq 32(%[p]), %[r4]\n\t"
        "adcq 40(%[p]), %[r5]\n\t"
        "testq %[m], %[m]\n\t"
        "cmovzq 0(%[o]), %[r0]\n\t"
        "cmovzq 8(%[o]), %[r1]\n\t"
        "cmovzq 16(%[o]), %[r2]\n\t"
        "cmovzq 24(%[o]), %[r3]\n\t"
        "cmovzq 32(%[o]), %[r4]\n\t"
        "cmovzq 40(%[o]), %[r5]\n\t"
        "movq %[r0], %%xmm0\n\t"
        "movq %[r1], %%xmm1\n\t"
        "punpcklqdq %%xmm1, %%xmm0\n\t"
        "movdqu %%xmm0, 0(%[o])\n\t"
        "movq %[r2], %%xmm0\n\t"
        "movq %[r3], %%xmm1\n\t"
        "punpcklqdq %%xmm1, %%xmm0\n\t"
        "movdqu %%xmm0, 16(%[o])\n\t"
        "movq %[r4], %%xmm0\n\t"
        "movq %[r5], %%xmm1\n\t"
        "punpcklqdq %%xmm1, %%xmm0\n\t"
        "movdqu %%xmm0, 32(%[o])\n\t"
        : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4),
          [r5] "=&r"(r5), [m] "=&r"(m), "=m"(*reinterpret_cast<Block*>(out))
        : [a] "r"(a), [b] "r"(b), [o] "r"(out), [p] "r"(p), "m"(*reinterpret_cast<const Block*>(a)),
          "m"(*reinterpret_cast<const Block*>(b)), "m"(*reinterpret_cast<const Block*>(p))
        : "cc", "xmm0", "xmm1");
}

}  // namespace precompiles::detail

#endif
