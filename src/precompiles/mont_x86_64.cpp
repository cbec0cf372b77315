// Montgomery multiplication for the two base fields in x86-64 assembly with MULX/ADCX/ADOX
// (BMI2 + ADX), used when the CPU has them; everything else uses the portable C++ in
// field.hpp, which the unit tests compare against GMP either way.
//
// vantorel_mont_mul_<curve>(r, a, b) computes r = a b / 2^(64N) mod p (operands below p,
// result fully reduced). It is CIOS, fully unrolled: for each limb b[i]
//   t += a * b[i]                 one MULX per limb, low halves on the ADCX (carry flag)
//                                 chain and high halves on the ADOX (overflow flag) chain
//   m = t[0] * (-p^-1 mod 2^64)
//   t = (t + m * p) / 2^64        the same two chains; t[0] becomes zero and the register
//                                 names rotate instead of moving data
// with t in N + 2 registers, then one conditional subtraction of p (SUB/SBB, CMOVNC).
// The result is written 16 bytes at a time: callers copy it with 16-byte loads, and a load
// that spans two 8-byte stores cannot be forwarded from them (a stall of ~20 cycles).
// The modulus and -p^-1 sit in .rodata beside each function.
#include <cstdint>

#include "precompiles/field.hpp"

#if defined(__x86_64__)

namespace precompiles::detail {

namespace {

// Reports whether the CPU can run the hand-written multiply routines, which pair MULX (BMI2) with
// ADCX and ADOX (ADX) in every limb step. Both features are required: a CPU with BMI2 but no ADX
// would still fault on the first ADCX. Under clang the answer is fixed at false, so that build
// always takes the portable path, whatever the hardware offers.
bool cpu_has_mulx_adx() {
#if defined(__clang__)
    // clang 14 (the fuzz build) does not know "adx" for __builtin_cpu_supports.
    return false;
#else
    // Fills in the feature data that __builtin_cpu_supports reads. This call matters here because
    // the function runs during static initialization, which may happen before the runtime's own
    // setup of that data. A second call after that setup does no harm.
    __builtin_cpu_init();
    // Both bits must be set before the routines may be used; with && the ADX query is skipped when
    // BMI2 is already missing. A false result only means the portable code in field.hpp runs,
    // which gives the same values more slowly.
    return __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("adx");
#endif
}

}  // namespace

// Evaluated once, during dynamic initialization of this translation unit, and constant afterwards,
// so the CPU query never runs on a hot path. Before that initialization runs, the object is
// zero-initialized and reads as false. The flag and both routines exist only on x86-64 builds,
// because the whole section sits inside the __x86_64__ check.
const bool g_cpu_has_mulx_adx = cpu_has_mulx_adx();

}  // namespace precompiles::detail

// clang-format off
asm(R"(
    .text
    .globl vantorel_mont_mul_bn254
    .type vantorel_mont_mul_bn254, @function
    .p2align 4
vantorel_mont_mul_bn254:
    pushq %rbx
    pushq %rbp
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rdi, %r15
    movq %rdx, %rdi
    xorl %ecx, %ecx
    xorl %r8d, %r8d
    xorl %r9d, %r9d
    xorl %r10d, %r10d
    xorl %r11d, %r11d
    xorl %r12d, %r12d
    # t += a * b[0]
    movq 0(%rdi), %rdx
    xorl %eax, %eax
    mulxq 0(%rsi), %rbx, %rbp
    adcxq %rbx, %rcx
    adoxq %rbp, %r8
    mulxq 8(%rsi), %rbx, %rbp
    adcxq %rbx, %r8
    adoxq %rbp, %r9
    mulxq 16(%rsi), %rbx, %rbp
    adcxq %rbx, %r9
    adoxq %rbp, %r10
    mulxq 24(%rsi), %rbx, %rbp
    adcxq %rbx, %r10
    adoxq %rbp, %r11
    adcxq %rax, %r11
    adoxq %rax, %r12
    adcxq %rax, %r12
    # t = (t + m p) / 2^64, m = t0 * pinv
    movq %rcx, %rdx
    imulq .Lvantorel_mont_mul_bn254_pinv(%rip), %rdx
    xorl %eax, %eax
    mulxq .Lvantorel_mont_mul_bn254_p+0(%rip), %rbx, %rbp
    adcxq %rbx, %rcx
    adoxq %rbp, %r8
    mulxq .Lvantorel_mont_mul_bn254_p+8(%rip), %rbx, %rbp
    adcxq %rbx, %r8
    adoxq %rbp, %r9
    mulxq .Lvantorel_mont_mul_bn254_p+16(%rip), %rbx, %rbp
    adcxq %rbx, %r9
    adoxq %rbp, %r10
    mulxq .Lvantorel_mont_mul_bn254_p+24(%rip), %rbx, %rbp
    adcxq %rbx, %r10
    adoxq %rbp, %r11
    adcxq %rax, %r11
    adoxq %rax, %r12
    adcxq %rax, %r12
    # t += a * b[1]
    movq 8(%rdi), %rdx
    xorl %eax, %eax
    mulxq 0(%rsi), %rbx, %rbp
    adcxq %rbx, %r8
    adoxq %rbp, %r9
    mulxq 8(%rsi), %rbx, %rbp
    adcxq %rbx, %r9
    adoxq %rbp, %r10
    mulxq 16(%rsi), %rbx, %rbp
    adcxq %rbx, %r10
    adoxq %rbp, %r11
    mulxq 24(%rsi), %rbx, %rbp
    adcxq %rbx, %r11
    adoxq %rbp, %r12
    adcxq %rax, %r12
    adoxq %rax, %rcx
    adcxq %rax, %rcx
    # t = (t + m p) / 2^64, m = t0 * pinv
    movq %r8, %rdx
    imulq .Lvantorel_mont_mul_bn254_pinv(%rip), %rdx
    xorl %eax, %eax
    mulxq .Lvantorel_mont_mul_bn254_p+0(%rip), %rbx, %rbp
    adcxq %rbx, %r8
    adoxq %rbp, %r9
    mulxq .Lvantorel_mont_mul_bn254_p+8(%rip), %rbx, %rbp
    adcxq %rbx, %r9
    adoxq %rbp, %r10
    mulxq .Lvantorel_mont_mul_bn254_p+16(%rip), %rbx, %rbp
    adcxq %rbx, %r10
    adoxq %rbp, %r11
    mulxq .Lvantorel_mont_mul_bn254_p+24(%rip), %rbx, %rbp
    adcxq %rbx, %r11
    adoxq %rbp, %r12
    adcxq %rax, %r12
    adoxq %rax, %rcx
    adcxq %rax, %rcx
    # t += a * b[2]
    movq 16(%rdi), %rdx
    xorl %eax, %eax
    mulxq 0(%rsi), %rbx, %rbp
    adcxq %rbx, %r9
    adoxq %rbp, %r10
    mulxq 8(%rsi), %rbx, %rbp
    adcxq %rbx, %r10
    adoxq %rbp, %r11
    mulxq 16(%rsi), %rbx, %rbp
    adcxq %rbx, %r11
    adoxq %rbp, %r12
    mulxq 24(%rsi), %rbx, %rbp
    adcxq %rbx, %r12
    adoxq %rbp, %rcx
    adcxq %rax, %rcx
    adoxq %rax, %r8
    adcxq %rax, %r8
    # t = (t + m p) / 2^64, m = t0 * pinv
    movq %r9, %rdx
    imulq .Lvantorel_mont_mul_bn254_pinv(%rip), %rdx
    xorl %eax, %eax
    mulxq .Lvantorel_mont_mul_bn254_p+0(%rip), %rbx, %rbp
    adcxq %rbx, %r9
    adoxq %rbp, %r10
    mulxq .Lvantorel_mont_mul_bn254_p+8(%rip), %rbx, %rbp
    adcxq %rbx, %r10
    adoxq %rbp, %r11
    mulxq .Lvantorel_mont_mul_bn254_p+16(%rip), %rbx, %rbp
    adcxq %rbx, %r11
    adoxq %rbp, %r12
    mulxq .Lvantorel_mont_mul_bn254_p+24(%rip), %rbx, %rbp
    adcxq %rbx, %r12
    adoxq %rbp, %rcx
    adcxq %rax, %rcx
    adoxq %rax, %r8
    adcxq %rax, %r8
    # t += a * b[3]
    movq 24(%rdi), %rdx
    xorl %eax, %eax
    mulxq 0(%rsi), %rbx, %rbp
    adcxq %rbx, %r10
    adoxq %rbp, %r11
    mulxq 8(%rsi), %rbx, %rbp
    adcxq %rbx, %r11
    adoxq %rbp, %r12
    mulxq 16(%rsi), %rbx, %rbp
    adcxq %rbx, %r12
    adoxq %rbp, %rcx
    mulxq 24(%rsi), %rbx, %rbp
    adcxq %rbx, %rcx
    adoxq %rbp, %r8
    adcxq %rax, %r8
    adoxq %rax, %r9
    adcxq %rax, %r9
    # t = (t + m p) / 2^64, m = t0 * pinv
    movq %r10, %rdx
    imulq .Lvantorel_mont_mul_bn254_pinv(%rip), %rdx
    xorl %eax, %eax
    mulxq .Lvantorel_mont_mul_bn254_p+0(%rip), %rbx, %rbp
    adcxq %rbx, %r10
    adoxq %rbp, %r11
    mulxq .Lvantorel_mont_mul_bn254_p+8(%rip), %rbx, %rbp
    adcxq %rbx, %r11
    adoxq %rbp, %r12
    mulxq .Lvantorel_mont_mul_bn254_p+16(%rip), %rbx, %rbp
    adcxq %rbx, %r12
    adoxq %rbp, %rcx
    mulxq .Lvantorel_mont_mul_bn254_p+24(%rip), %rbx, %rbp
    adcxq %rbx, %rcx
    adoxq %rbp, %r8
    adcxq %rax, %r8
    adoxq %rax, %r9
    adcxq %rax, %r9
    # conditional subtraction of p
    movq %r11, %rbx
    subq .Lvantorel_mont_mul_bn254_p+0(%rip), %rbx
    movq %r12, %rbp
    sbbq .Lvantorel_mont_mul_bn254_p+8(%rip), %rbp
    movq %rcx, %rax
    sbbq .Lvantorel_mont_mul_bn254_p+16(%rip), %rax
    movq %r8, %rdx
    sbbq .Lvantorel_mont_mul_bn254_p+24(%rip), %rdx
    sbbq $0, %r9
    cmovncq %rbx, %r11
    cmovncq %rbp, %r12
    movq %r11, %xmm0
    movq %r12, %xmm1
    punpcklqdq %xmm1, %xmm0
    movdqu %xmm0, 0(%r15)
    cmovncq %rax, %rcx
    cmovncq %rdx, %r8
    movq %rcx, %xmm0
    movq %r8, %xmm1
    punpcklqdq %xmm1, %xmm0
    movdqu %xmm0, 16(%r15)
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbp
    popq %rbx
    ret
    .size vantorel_mont_mul_bn254, .-vantorel_mont_mul_bn254
    .section .rodata
    .p2align 3
.Lvantorel_mont_mul_bn254_p:
    .quad 0x3c208c16d87cfd47
    .quad 0x97816a916871ca8d
    .quad 0xb85045b68181585d
    .quad 0x30644e72e131a029
.Lvantorel_mont_mul_bn254_pinv:
    .quad 0x87d20782e4866389
    .text
    .globl vantorel_mont_mul_bls12_381
    .type vantorel_mont_mul_bls12_381, @function
    .p2align 4
vantorel_mont_mul_bls12_381:
    pushq %rbx
    pushq %rbp
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rdi, %r15
    movq %rdx, %rdi
    xorl %ecx, %ecx
    xorl %r8d, %r8d
    xorl %r9d, %r9d
    xorl %r10d, %r10d
    xorl %r11d, %r11d
    xorl %r12d, %r12d
    xorl %r13d, %r13d
    xorl %r14d, %r14d
    # t += a * b[0]
    movq 0(%rdi), %rdx
    xorl %eax, %eax
    mulxq 0(%rsi), %rbx, %rbp
    adcxq %rbx, %rcx
    adoxq %rbp, %r8
    mulxq 8(%rsi), %rbx, %rbp
    adcxq %rbx, %r8
    adoxq %rbp, %r9
    mulxq 16(%rsi), %rbx, %rbp
    adcxq %rbx, %r9
    adoxq %rbp, %r10
    mulxq 24(%rsi), %rbx, %rbp
    adcxq %rbx, %r10
    adoxq %rbp, %r11
    mulxq 32(%rsi), %rbx, %rbp
    adcxq %rbx, %r11
    adoxq %rbp, %r12
    mulxq 40(%rsi), %rbx, %rbp
    adcxq %rbx, %r12
    adoxq %rbp, %r13
    adcxq %rax, %r13
    adoxq %rax, %r14
    adcxq %rax, %r14
    # t = (t + m p) / 2^64, m = t0 * pinv
    movq %rcx, %rdx
    imulq .Lvantorel_mont_mul_bls12_381_pinv(%rip), %rdx
    xorl %eax, %eax
    mulxq .Lvantorel_mont_mul_bls12_381_p+0(%rip), %rbx, %rbp
    adcxq %rbx, %rcx
    adoxq %rbp, %r8
    mulxq .Lvantorel_mont_mul_bls12_381_p+8(%rip), %rbx, %rbp
    adcxq %rbx, %r8
    adoxq %rbp, %r9
    mulxq .Lvantorel_mont_mul_bls12_381_p+16(%rip), %rbx, %rbp
    adcxq %rbx, %r9
    adoxq %rbp, %r10
    mulxq .Lvantorel_mont_mul_bls12_381_p+24(%rip), %rbx, %rbp
    adcxq %rbx, %r10
    adoxq %rbp, %r11
    mulxq .Lvantorel_mont_mul_bls12_381_p+32(%rip), %rbx, %rbp
    adcxq %rbx, %r11
    adoxq %rbp, %r12
    mulxq .Lvantorel_mont_mul_bls12_381_p+40(%rip), %rbx, %rbp
    adcxq %rbx, %r12
    adoxq %rbp, %r13
    adcxq %rax, %r13
    adoxq %rax, %r14
    adcxq %rax, %r14
    # t += a * b[1]
    movq 8(%rdi), %rdx
    xorl %eax, %eax
    mulxq 0(%rsi), %rbx, %rbp
    adcxq %rbx, %r8
    adoxq %rbp, %r9
    mulxq 8(%rsi), %rbx, %rbp
    adcxq %rbx, %r9
    adoxq %rbp, %r10
    mulxq 16(%rsi), %rbx, %rbp
    adcxq %rbx, %r10
    adoxq %rbp, %r11
    mulxq 24(%rsi), %rbx, %rbp
    adcxq %rbx, %r11
    adoxq %rbp, %r12
    mulxq 32(%rsi), %rbx, %rbp
    adcxq %rbx, %r12
    adoxq %rbp, %r13
    mulxq 40(%rsi), %rbx, %rbp
    adcxq %rbx, %r13
    adoxq %rbp, %r14
    adcxq %rax, %r14
    adoxq %rax, %rcx
    adcxq %rax, %rcx
    # t = (t + m p) / 2^64, m = t0 * pinv
    movq %r8, %rdx
    imulq .Lvantorel_mont_mul_bls12_381_pinv(%rip), %rdx
    xorl %eax, %eax
    mulxq .Lvantorel_mont_mul_bls12_381_p+0(%rip), %rbx, %rbp
    adcxq %rbx, %r8
    adoxq %rbp, %r9
    mulxq .Lvantorel_mont_mul_bls12_381_p+8(%rip), %rbx, %rbp
    adcxq %rbx, %r9
    adoxq %rbp, %r10
    mulxq .Lvantorel_mont_mul_bls12_381_p+16(%rip), %rbx, %rbp
    adcxq %rbx, %r10
    adoxq %rbp, %r11
    mulxq .Lvantorel_mont_mul_bls12_381_p+24(%rip), %rbx, %rbp
    adcxq %rbx, %r11
    adoxq %rbp, %r12
    mulxq .Lvantorel_mont_mul_bls12_381_p+32(%rip), %rbx, %rbp
    adcxq %rbx, %r12
    adoxq %rbp, %r13
    mulxq .Lvantorel_mont_mul_bls12_381_p+40(%rip), %rbx, %rbp
    adcxq %rbx, %r13
    adoxq %rbp, %r14
    adcxq %rax, %r14
    adoxq %rax, %rcx
    adcxq %rax, %rcx
    # t += a * b[2]
    movq 16(%rdi), %rdx
    xorl %eax, %eax
    mulxq 0(%rsi), %rbx, %rbp
    adcxq %rbx, %r9
    adoxq %rbp, %r10
    mulxq 8(%rsi), %rbx, %rbp
    adcxq %rbx, %r10
    adoxq %rbp, %r11
    mulxq 16(%rsi), %rbx, %rbp
    adcxq %rbx, %r11
    adoxq %rbp, %r12
    mulxq 24(%rsi), %rbx, %rbp
    adcxq %rbx, %r12
    adoxq %rbp, %r13
    mulxq 32(%rsi), %rbx, %rbp
    adcxq %rbx, %r13
    adoxq %rbp, %r14
    mulxq 40(%rsi), %rbx, %rbp
    adcxq %rbx, %r14
    adoxq %rbp, %rcx
    adcxq %rax, %rcx
    adoxq %rax, %r8
    adcxq %rax, %r8
    # t = (t + m p) / 2^64, m = t0 * pinv
    movq %r9, %rdx
    imulq .Lvantorel_mont_mul_bls12_381_pinv(%rip), %rdx
    xorl %eax, %eax
    mulxq .Lvantorel_mont_mul_bls12_381_p+0(%rip), %rbx, %rbp
    adcxq %rbx, %r9
    adoxq %rbp, %r10
    mulxq .Lvantorel_mont_mul_bls12_381_p+8(%rip), %rbx, %rbp
    adcxq %rbx, %r10
    adoxq %rbp, %r11
    mulxq .Lvantorel_mont_mul_bls12_381_p+16(%rip), %rbx, %rbp
    adcxq %rbx, %r11
    adoxq %rbp, %r12
    mulxq .Lvantorel_mont_mul_bls12_381_p+24(%rip), %rbx, %rbp
    adcxq %rbx, %r12
    adoxq %rbp, %r13
    mulxq .Lvantorel_mont_mul_bls12_381_p+32(%rip), %rbx, %rbp
    adcxq %rbx, %r13
    adoxq %rbp, %r14
    mulxq .Lvantorel_mont_mul_bls12_381_p+40(%rip), %rbx, %rbp
    adcxq %rbx, %r14
    adoxq %rbp, %rcx
    adcxq %rax, %rcx
    adoxq %rax, %r8
    adcxq %rax, %r8
    # t += a * b[3]
    movq 24(%rdi), %rdx
    xorl %eax, %eax
    mulxq 0(%rsi), %rbx, %rbp
    adcxq %rbx, %r10
    adoxq %rbp, %r11
    mulxq 8(%rsi), %rbx, %rbp
    adcxq %rbx, %r11
    adoxq %rbp, %r12
    mulxq 16(%rsi), %rbx, %rbp
    adcxq %rbx, %r12
    adoxq %rbp, %r13
    mulxq 24(%rsi), %rbx, %rbp
    adcxq %rbx, %r13
    adoxq %rbp, %r14
    mulxq 32(%rsi), %rbx, %rbp
    adcxq %rbx, %r14
    adoxq %rbp, %rcx
    mulxq 40(%rsi), %rbx, %rbp
    adcxq %rbx, %rcx
    adoxq %rbp, %r8
    adcxq %rax, %r8
    adoxq %rax, %r9
    adcxq %rax, %r9
    # t = (t + m p) / 2^64, m = t0 * pinv
    movq %r10, %rdx
    imulq .Lvantorel_mont_mul_bls12_381_pinv(%rip), %rdx
    xorl %eax, %eax
    mulxq .Lvantorel_mont_mul_bls12_381_p+0(%rip), %rbx, %rbp
    adcxq %rbx, %r10
    adoxq %rbp, %r11
    mulxq .Lvantorel_mont_mul_bls12_381_p+8(%rip), %rbx, %rbp
    adcxq %rbx, %r11
    adoxq %rbp, %r12
    mulxq .Lvantorel_mont_mul_bls12_381_p+16(%rip), %rbx, %rbp
    adcxq %rbx, %r12
    adoxq %rbp, %r13
    mulxq .Lvantorel_mont_mul_bls12_381_p+24(%rip), %rbx, %rbp
    adcxq %rbx, %r13
    adoxq %rbp, %r14
    mulxq .Lvantorel_mont_mul_bls12_381_p+32(%rip), %rbx, %rbp
    adcxq %rbx, %r14
    adoxq %rbp, %rcx
    mulxq .Lvantorel_mont_mul_bls12_381_p+40(%rip), %rbx, %rbp
    adcxq %rbx, %rcx
    adoxq %rbp, %r8
    adcxq %rax, %r8
    adoxq %rax, %r9
    adcxq %rax, %r9
    # t += a * b[4]
    movq 32(%rdi), %rdx
    xorl %eax, %eax
    mulxq 0(%rsi), %rbx, %rbp
    adcxq %rbx, %r11
    adoxq %rbp, %r12
    mulxq 8(%rsi), %rbx, %rbp
    adcxq %rbx, %r12
    adoxq %rbp, %r13
    mulxq 16(%rsi), %rbx, %rbp
    adcxq %rbx, %r13
    adoxq %rbp, %r14
    mulxq 24(%rsi), %rbx, %rbp
    adcxq %rbx, %r14
    adoxq %rbp, %rcx
    mulxq 32(%rsi), %rbx, %rbp
    adcxq %rbx, %rcx
    adoxq %rbp, %r8
    mulxq 40(%rsi), %rbx, %rbp
    adcxq %rbx, %r8
    adoxq %rbp, %r9
    adcxq %rax, %r9
    adoxq %rax, %r10
    adcxq %rax, %r10
    # t = (t + m p) / 2^64, m = t0 * pinv
    movq %r11, %rdx
    imulq .Lvantorel_mont_mul_bls12_381_pinv(%rip), %rdx
    xorl %eax, %eax
    mulxq .Lvantorel_mont_mul_bls12_381_p+0(%rip), %rbx, %rbp
    adcxq %rbx, %r11
    adoxq %rbp, %r12
    mulxq .Lvantorel_mont_mul_bls12_381_p+8(%rip), %rbx, %rbp
    adcxq %rbx, %r12
    adoxq %rbp, %r13
    mulxq .Lvantorel_mont_mul_bls12_381_p+16(%rip), %rbx, %rbp
    adcxq %rbx, %r13
    adoxq %rbp, %r14
    mulxq .Lvantorel_mont_mul_bls12_381_p+24(%rip), %rbx, %rbp
    adcxq %rbx, %r14
    adoxq %rbp, %rcx
    mulxq .Lvantorel_mont_mul_bls12_381_p+32(%rip), %rbx, %rbp
    adcxq %rbx, %rcx
    adoxq %rbp, %r8
    mulxq .Lvantorel_mont_mul_bls12_381_p+40(%rip), %rbx, %rbp
    adcxq %rbx, %r8
    adoxq %rbp, %r9
    adcxq %rax, %r9
    adoxq %rax, %r10
    adcxq %rax, %r10
    # t += a * b[5]
    movq 40(%rdi), %rdx
    xorl %eax, %eax
    mulxq 0(%rsi), %rbx, %rbp
    adcxq %rbx, %r12
    adoxq %rbp, %r13
    mulxq 8(%rsi), %rbx, %rbp
    adcxq %rbx, %r13
    adoxq %rbp, %r14
    mulxq 16(%rsi), %rbx, %rbp
    adcxq %rbx, %r14
    adoxq %rbp, %rcx
    mulxq 24(%rsi), %rbx, %rbp
    adcxq %rbx, %rcx
    adoxq %rbp, %r8
    mulxq 32(%rsi), %rbx, %rbp
    adcxq %rbx, %r8
    adoxq %rbp, %r9
    mulxq 40(%rsi), %rbx, %rbp
    adcxq %rbx, %r9
    adoxq %rbp, %r10
    adcxq %rax, %r10
    adoxq %rax, %r11
    adcxq %rax, %r11
    # t = (t + m p) / 2^64, m = t0 * pinv
    movq %r12, %rdx
    imulq .Lvantorel_mont_mul_bls12_381_pinv(%rip), %rdx
    xorl %eax, %eax
    mulxq .Lvantorel_mont_mul_bls12_381_p+0(%rip), %rbx, %rbp
    adcxq %rbx, %r12
    adoxq %rbp, %r13
    mulxq .Lvantorel_mont_mul_bls12_381_p+8(%rip), %rbx, %rbp
    adcxq %rbx, %r13
    adoxq %rbp, %r14
    mulxq .Lvantorel_mont_mul_bls12_381_p+16(%rip), %rbx, %rbp
    adcxq %rbx, %r14
    adoxq %rbp, %rcx
    mulxq .Lvantorel_mont_mul_bls12_381_p+24(%rip), %rbx, %rbp
    adcxq %rbx, %rcx
    adoxq %rbp, %r8
    mulxq .Lvantorel_mont_mul_bls12_381_p+32(%rip), %rbx, %rbp
    adcxq %rbx, %r8
    adoxq %rbp, %r9
    mulxq .Lvantorel_mont_mul_bls12_381_p+40(%rip), %rbx, %rbp
    adcxq %rbx, %r9
    adoxq %rbp, %r10
    adcxq %rax, %r10
    adoxq %rax, %r11
    adcxq %rax, %r11
    # conditional subtraction of p
    movq %r13, %rbx
    subq .Lvantorel_mont_mul_bls12_381_p+0(%rip), %rbx
    movq %r14, %rbp
    sbbq .Lvantorel_mont_mul_bls12_381_p+8(%rip), %rbp
    movq %rcx, %rax
    sbbq .Lvantorel_mont_mul_bls12_381_p+16(%rip), %rax
    movq %r8, %rdx
    sbbq .Lvantorel_mont_mul_bls12_381_p+24(%rip), %rdx
    movq %r9, %rsi
    sbbq .Lvantorel_mont_mul_bls12_381_p+32(%rip), %rsi
    movq %r10, %rdi
    sbbq .Lvantorel_mont_mul_bls12_381_p+40(%rip), %rdi
    sbbq $0, %r11
    cmovncq %rbx, %r13
    cmovncq %rbp, %r14
    movq %r13, %xmm0
    movq %r14, %xmm1
    punpcklqdq %xmm1, %xmm0
    movdqu %xmm0, 0(%r15)
    cmovncq %rax, %rcx
    cmovncq %rdx, %r8
    movq %rcx, %xmm0
    movq %r8, %xmm1
    punpcklqdq %xmm1, %xmm0
    movdqu %xmm0, 16(%r15)
    cmovncq %rsi, %r9
    cmovncq %rdi, %r10
    movq %r9, %xmm0
    movq %r10, %xmm1
    punpcklqdq %xmm1, %xmm0
    movdqu %xmm0, 32(%r15)
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbp
    popq %rbx
    ret
    .size vantorel_mont_mul_bls12_381, .-vantorel_mont_mul_bls12_381
    .section .rodata
    .p2align 3
.Lvantorel_mont_mul_bls12_381_p:
    .quad 0xb9feffffffffaaab
    .quad 0x1eabfffeb153ffff
    .quad 0x6730d2a0f6b0f624
    .quad 0x64774b84f38512bf
    .quad 0x4b1ba7b6434bacd7
    .quad 0x1a0111ea397fe69a
.Lvantorel_mont_mul_bls12_381_pinv:
    .quad 0x89f3fffcfffcfffd
    .text
)");
// clang-format on

#endif
