/*
 * Computes modulo the prime and the group order of P-256 with two class templates whose bool
 * parameter fixes at compile time whether products come from the MULX/ADX kernels or from the code
 * beside them. Both paths take operands below the modulus and return fully reduced results, so
 * their values can be mixed. TMontField4 holds the constants that Init derives and reaches Mul and
 * Sqr through Self(), so conversions, powers and Inv run on whichever product was chosen. Init has
 * to come before those; the field's Add, Sub, Mul and Sqr work from built-in constants alone.
 */
#pragma once

// The P-256 field and scalar arithmetic: the special reduction of p, the MULX/ADX kernels and
// the divsteps inversion modulo p and n. Private to the EC sources.

#include "crypto/internal/ZQECField.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace zq {

namespace internal {
// Whether P-256 takes the MULX/ADX and AVX2 code: the processor has both, or ForceP256FastCode
// (crypto/ZQEC.h) asked for it. One flag for the whole program.
bool HasP256FastCode() noexcept;
} // namespace internal

namespace {

#if defined(__x86_64__) && defined(__GNUC__)

// Each source that includes this header reaches only the kernels of the fields it uses; the
// others are dropped (hence maybe_unused).
// Montgomery products of four limbs in MULX/ADX code. A row adds A·bᵢ to the accumulator T0…T4
// (T4 at most 1) in two carry chains, the low halves in CF and the high ones in OF, and the
// carry out lands in T5; a reduction step then clears T0 and the accumulator moves up a limb.
// Temporaries: RAX and R14; A at RSI, B at RDI.
#define ZQ_EC_ROW_FIRST(T0, T1, T2, T3, T4, T5)                                                              \
  "movq 0(%%rdi), %%rdx\n\t"                                                                                 \
  "xorl %%" #T5 "d, %%" #T5 "d\n\t"                                                                          \
  "mulxq 0(%%rsi), %%" #T0 ", %%" #T1 "\n\t"                                                                 \
  "mulxq 8(%%rsi), %%rax, %%" #T2 "\n\t"                                                                     \
  "addq %%rax, %%" #T1 "\n\t"                                                                                \
  "mulxq 16(%%rsi), %%rax, %%" #T3 "\n\t"                                                                    \
  "adcq %%rax, %%" #T2 "\n\t"                                                                                \
  "mulxq 24(%%rsi), %%rax, %%" #T4 "\n\t"                                                                    \
  "adcq %%rax, %%" #T3 "\n\t"                                                                                \
  "adcq $0, %%" #T4 "\n\t"
// The XOR on T5 does two jobs: it clears CF and OF so both chains start without a carry, and it
// zeroes a register that still holds what the previous reduction step left in it (q >> 32 in the
// case of p). MULX leaves the flags alone and ADCX and ADOX touch one flag each, which is what
// lets the two chains interleave; an ordinary ADD in between would break both. At the end T4 takes
// the last CF carry, and T5 collects OF and then the carry out of T4.
#define ZQ_EC_ROW(OFF, T0, T1, T2, T3, T4, T5)                                                               \
  "movq " #OFF "(%%rdi), %%rdx\n\t"                                                                          \
  "xorl %%" #T5 "d, %%" #T5 "d\n\t"                                                                          \
  "mulxq 0(%%rsi), %%rax, %%r14\n\t"                                                                         \
  "adcxq %%rax, %%" #T0 "\n\t"                                                                               \
  "adoxq %%r14, %%" #T1 "\n\t"                                                                               \
  "mulxq 8(%%rsi), %%rax, %%r14\n\t"                                                                         \
  "adcxq %%rax, %%" #T1 "\n\t"                                                                               \
  "adoxq %%r14, %%" #T2 "\n\t"                                                                               \
  "mulxq 16(%%rsi), %%rax, %%r14\n\t"                                                                        \
  "adcxq %%rax, %%" #T2 "\n\t"                                                                               \
  "adoxq %%r14, %%" #T3 "\n\t"                                                                               \
  "mulxq 24(%%rsi), %%rax, %%r14\n\t"                                                                        \
  "adcxq %%rax, %%" #T3 "\n\t"                                                                               \
  "adoxq %%r14, %%" #T4 "\n\t"                                                                               \
  "adcxq %%" #T5 ", %%" #T4 "\n\t"                                                                           \
  "adoxq %%" #T5 ", %%" #T5 "\n\t"                                                                           \
  "adcq $0, %%" #T5 "\n\t"
// P-256 reduction step: q = T0 and q·p = q·2^96 + q·p₃·2^192 − q (p₃ in R15); RBX is a temporary.
#define ZQ_EC_P256_REDUCE(T0, T1, T2, T3, T4, T5)                                                            \
  "movq %%" #T0 ", %%rdx\n\t"                                                                                \
  "mulxq %%r15, %%rax, %%r14\n\t"                                                                            \
  "movq %%" #T0 ", %%rbx\n\t"                                                                                \
  "shlq $32, %%rbx\n\t"                                                                                      \
  "shrq $32, %%" #T0 "\n\t"                                                                                  \
  "addq %%rbx, %%" #T1 "\n\t"                                                                                \
  "adcq %%" #T0 ", %%" #T2 "\n\t"                                                                            \
  "adcq %%rax, %%" #T3 "\n\t"                                                                                \
  "adcq %%r14, %%" #T4 "\n\t"                                                                                \
  "adcq $0, %%" #T5 "\n\t"
// Reduction step modulo the order n: q = T0·(−n⁻¹) and q·n added in two carry chains (RBX zero).
#define ZQ_EC_ORDER_REDUCE(T0, T1, T2, T3, T4, T5)                                                           \
  "movq %%" #T0 ", %%rdx\n\t"                                                                                \
  "imulq %[n0], %%rdx\n\t"                                                                                   \
  "xorl %%ebx, %%ebx\n\t"                                                                                    \
  "mulxq %[m0], %%rax, %%r14\n\t"                                                                            \
  "adcxq %%rax, %%" #T0 "\n\t"                                                                               \
  "adoxq %%r14, %%" #T1 "\n\t"                                                                               \
  "mulxq %[m1], %%rax, %%r14\n\t"                                                                            \
  "adcxq %%rax, %%" #T1 "\n\t"                                                                               \
  "adoxq %%r14, %%" #T2 "\n\t"                                                                               \
  "mulxq %[m2], %%rax, %%r14\n\t"                                                                            \
  "adcxq %%rax, %%" #T2 "\n\t"                                                                               \
  "adoxq %%r14, %%" #T3 "\n\t"                                                                               \
  "mulxq %[m3], %%rax, %%r14\n\t"                                                                            \
  "adcxq %%rax, %%" #T3 "\n\t"                                                                               \
  "adoxq %%r14, %%" #T4 "\n\t"                                                                               \
  "adcxq %%rbx, %%" #T4 "\n\t"                                                                               \
  "adoxq %%rbx, %%" #T5 "\n\t"                                                                               \
  "adcxq %%rbx, %%" #T5 "\n\t"
// Four rows, each followed by a reduction step; the result (below 2m) ends in R12, R13, R8, R9
// with its top bit in R10.
#define ZQ_EC_MONT_MUL(REDUCE)                                                                               \
  ZQ_EC_ROW_FIRST(r8, r9, r10, r11, r12, r13)                                                                \
  REDUCE(r8, r9, r10, r11, r12, r13)                                                                         \
  ZQ_EC_ROW(8, r9, r10, r11, r12, r13, r8)                                                                   \
  REDUCE(r9, r10, r11, r12, r13, r8)                                                                         \
  ZQ_EC_ROW(16, r10, r11, r12, r13, r8, r9)                                                                  \
  REDUCE(r10, r11, r12, r13, r8, r9)                                                                         \
  ZQ_EC_ROW(24, r11, r12, r13, r8, r9, r10)                                                                  \
  REDUCE(r11, r12, r13, r8, r9, r10)
// Stores the result less the modulus (limbs M0…M3 as operands) unless that borrows.
#define ZQ_EC_FINAL_SUBTRACT(M0, M1, M2, M3)                                                                 \
  "movq %%r12, %%rax\n\t"                                                                                    \
  "movq %%r13, %%rdx\n\t"                                                                                    \
  "movq %%r8, %%rbx\n\t"                                                                                     \
  "movq %%r9, %%r14\n\t"                                                                                     \
  "subq " M0 ", %%rax\n\t"                                                                                   \
  "sbbq " M1 ", %%rdx\n\t"                                                                                   \
  "sbbq " M2 ", %%rbx\n\t"                                                                                   \
  "sbbq " M3 ", %%r14\n\t"                                                                                   \
  "sbbq $0, %%r10\n\t"                                                                                       \
  "cmovcq %%r12, %%rax\n\t"                                                                                  \
  "cmovcq %%r13, %%rdx\n\t"                                                                                  \
  "cmovcq %%r8, %%rbx\n\t"                                                                                   \
  "cmovcq %%r9, %%r14\n\t"                                                                                   \
  "movq %%rax, 0(%%rcx)\n\t"                                                                                 \
  "movq %%rdx, 8(%%rcx)\n\t"                                                                                 \
  "movq %%rbx, 16(%%rcx)\n\t"                                                                                \
  "movq %%r14, 24(%%rcx)\n\t"

// A·B·2^−256 mod p for the P-256 prime, result fully reduced.
[[maybe_unused]] void P256MulAdx(uint64_t* R, const uint64_t* A, const uint64_t* B) noexcept {
  // With A and B below p the accumulator stays below A + p, hence below 2p, after each row and
  // reduction, so R10 is at most 1 and one conditional subtraction is enough. RDI can be reused
  // for limb 1 of p because B has been read for the last time by then, and that is why B is an
  // in/out operand. Limbs 0 and 2 fit as immediates (−1 and 0); 0xFFFFFFFF does not, since 64-bit
  // SBB sign-extends its 32-bit immediate. R is written last, so it may be A or B.
  __asm__ volatile(
      "movabsq $0xFFFFFFFF00000001, %%r15\n\t" ZQ_EC_MONT_MUL(
          ZQ_EC_P256_REDUCE) "movl $0xFFFFFFFF, %%edi\n\t" ZQ_EC_FINAL_SUBTRACT("$-1", "%%rdi", "$0", "%%r15")
      : "+S"(A), "+D"(B)
      : "c"(R)
      : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory");
}

// The 512-bit square of the four limbs at RSI into R8…R15: the six cross products once, doubled,
// then the squares on the diagonal added.
#define ZQ_EC_SQUARE                                                                                         \
  "movq 0(%%rsi), %%rdx\n\t"                                                                                 \
  "mulxq 8(%%rsi), %%r9, %%r10\n\t"                                                                          \
  "mulxq 16(%%rsi), %%rax, %%r11\n\t"                                                                        \
  "addq %%rax, %%r10\n\t"                                                                                    \
  "mulxq 24(%%rsi), %%rax, %%r12\n\t"                                                                        \
  "adcq %%rax, %%r11\n\t"                                                                                    \
  "adcq $0, %%r12\n\t"                                                                                       \
  "movq 8(%%rsi), %%rdx\n\t"                                                                                 \
  "mulxq 16(%%rsi), %%rax, %%rbx\n\t"                                                                        \
  "mulxq 24(%%rsi), %%r14, %%r13\n\t"                                                                        \
  "addq %%rax, %%r11\n\t"                                                                                    \
  "adcq %%rbx, %%r12\n\t"                                                                                    \
  "adcq $0, %%r13\n\t"                                                                                       \
  "addq %%r14, %%r12\n\t"                                                                                    \
  "adcq $0, %%r13\n\t"                                                                                       \
  "movq 16(%%rsi), %%rdx\n\t"                                                                                \
  "mulxq 24(%%rsi), %%rax, %%r14\n\t"                                                                        \
  "addq %%rax, %%r13\n\t"                                                                                    \
  "adcq $0, %%r14\n\t"                                                                                       \
  "xorl %%r15d, %%r15d\n\t"                                                                                  \
  "addq %%r9, %%r9\n\t"                                                                                      \
  "adcq %%r10, %%r10\n\t"                                                                                    \
  "adcq %%r11, %%r11\n\t"                                                                                    \
  "adcq %%r12, %%r12\n\t"                                                                                    \
  "adcq %%r13, %%r13\n\t"                                                                                    \
  "adcq %%r14, %%r14\n\t"                                                                                    \
  "adcq $0, %%r15\n\t"                                                                                       \
  "movq 0(%%rsi), %%rdx\n\t"                                                                                 \
  "mulxq %%rdx, %%r8, %%rax\n\t"                                                                             \
  "addq %%rax, %%r9\n\t"                                                                                     \
  "movq 8(%%rsi), %%rdx\n\t"                                                                                 \
  "mulxq %%rdx, %%rax, %%rbx\n\t"                                                                            \
  "adcq %%rax, %%r10\n\t"                                                                                    \
  "adcq %%rbx, %%r11\n\t"                                                                                    \
  "movq 16(%%rsi), %%rdx\n\t"                                                                                \
  "mulxq %%rdx, %%rax, %%rbx\n\t"                                                                            \
  "adcq %%rax, %%r12\n\t"                                                                                    \
  "adcq %%rbx, %%r13\n\t"                                                                                    \
  "movq 24(%%rsi), %%rdx\n\t"                                                                                \
  "mulxq %%rdx, %%rax, %%rbx\n\t"                                                                            \
  "adcq %%rax, %%r14\n\t"                                                                                    \
  "adcq %%rbx, %%r15\n\t"
// After the low half R8…R11 has been reduced (to at most m): adds the high half R12…R15 (below
// m), then stores the sum less m (limbs M0…M3, set up by SETUP) unless that borrows.
#define ZQ_EC_ADD_HIGH_SUBTRACT(SETUP, M0, M1, M2, M3)                                                       \
  "xorl %%eax, %%eax\n\t"                                                                                    \
  "addq %%r12, %%r8\n\t"                                                                                     \
  "adcq %%r13, %%r9\n\t"                                                                                     \
  "adcq %%r14, %%r10\n\t"                                                                                    \
  "adcq %%r15, %%r11\n\t"                                                                                    \
  "adcq $0, %%rax\n\t"                                                                                       \
  "movq %%r8, %%rbx\n\t"                                                                                     \
  "movq %%r9, %%rdx\n\t"                                                                                     \
  "movq %%r10, %%rsi\n\t"                                                                                    \
  "movq %%r11, %%r12\n\t" SETUP "subq " M0 ", %%rbx\n\t"                                                     \
  "sbbq " M1 ", %%rdx\n\t"                                                                                   \
  "sbbq " M2 ", %%rsi\n\t"                                                                                   \
  "sbbq " M3 ", %%r12\n\t"                                                                                   \
  "sbbq $0, %%rax\n\t"                                                                                       \
  "cmovcq %%r8, %%rbx\n\t"                                                                                   \
  "cmovcq %%r9, %%rdx\n\t"                                                                                   \
  "cmovcq %%r10, %%rsi\n\t"                                                                                  \
  "cmovcq %%r11, %%r12\n\t"                                                                                  \
  "movq %%rbx, 0(%%rcx)\n\t"                                                                                 \
  "movq %%rdx, 8(%%rcx)\n\t"                                                                                 \
  "movq %%rsi, 16(%%rcx)\n\t"                                                                                \
  "movq %%r12, 24(%%rcx)\n\t"

// A²·2^−256 mod p: the square, its low half reduced in four steps (each leaves at most four
// limbs: q = T0, and T0's register takes the new top limb, q·p₃'s high half plus the carry; p₃
// in RDI, RSI a temporary), then the high half added.
[[maybe_unused]] void P256SqrAdx(uint64_t* R, const uint64_t* A) noexcept {
// Works on the four low limbs alone while the high half waits in R12 to R15. After a step the
// value is below 2^192 + p, which is still less than 2^256, so four registers hold it and the
// final ADC into RBX cannot carry out. RSI is free as a temporary because the squaring has already
// read all of A.
#define ZQ_EC_P256_REDUCE_LOW(T0, T1, T2, T3)                                                                \
  "movq %%" #T0 ", %%rdx\n\t"                                                                                \
  "mulxq %%rdi, %%rax, %%rbx\n\t"                                                                            \
  "movq %%" #T0 ", %%rsi\n\t"                                                                                \
  "shlq $32, %%rsi\n\t"                                                                                      \
  "shrq $32, %%" #T0 "\n\t"                                                                                  \
  "addq %%rsi, %%" #T1 "\n\t"                                                                                \
  "adcq %%" #T0 ", %%" #T2 "\n\t"                                                                            \
  "adcq %%rax, %%" #T3 "\n\t"                                                                                \
  "adcq $0, %%rbx\n\t"                                                                                       \
  "movq %%rbx, %%" #T0 "\n\t"
  // The register names rotate by one with each step, since the cleared lowest limb becomes the new
  // top one; after four steps R8 is the lowest limb again, as the addition of the high half
  // expects. The reduced low half is at most p, and the high half of A² is below p when A is, so
  // the sum is below 2p and one subtraction finishes. R13 is loaded with limb 1 of p only after
  // its own limb has been added. R may be A, as the stores come last.
  __asm__ volatile(
      ZQ_EC_SQUARE "movabsq $0xFFFFFFFF00000001, %%rdi\n\t" ZQ_EC_P256_REDUCE_LOW(r8, r9, r10, r11)
          ZQ_EC_P256_REDUCE_LOW(r9, r10, r11, r8) ZQ_EC_P256_REDUCE_LOW(r10, r11, r8, r9)
              ZQ_EC_P256_REDUCE_LOW(r11, r8, r9, r10)
                  ZQ_EC_ADD_HIGH_SUBTRACT("movl $0xFFFFFFFF, %%r13d\n\t", "$-1", "%%r13", "$0", "%%rdi")
      : "+S"(A)
      : "c"(R)
      : "rax", "rbx", "rdx", "rdi", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory");
#undef ZQ_EC_P256_REDUCE_LOW
}

// The P-256 group order n and −n⁻¹ mod 2^64.
constexpr uint64_t kP256Order[4] = {0xF3B9CAC2FC632551, 0xBCE6FAADA7179E84, 0xFFFFFFFFFFFFFFFF,
                                    0xFFFFFFFF00000000};
// Multiplying the lowest accumulator limb by this gives the q for which adding q·n clears that
// limb. The low bytes show the relation: 0x51·0x4F = 0x18FF, which ends in 0xFF just as −1 does.
// It has to match kP256Order; with any other value the dropped limb would not be zero and the
// result would be wrong.
constexpr uint64_t kP256OrderN0 = 0xCCD1C8AAEE00BC4F;

// A·B·2^−256 mod n, result fully reduced.
[[maybe_unused]] void P256OrderMulAdx(uint64_t* R, const uint64_t* A, const uint64_t* B) noexcept {
  // The limbs of n are memory operands because MULX takes its source from a register or memory,
  // never from an immediate. They come from kP256Order and not from a field object, so the modulus
  // is fixed here. As for p, operands below n keep the result below 2n before the final
  // subtraction, and the stores come after the last read of A and B. The "memory" clobber is
  // needed because the arrays behind the three pointers are not operands themselves.
  __asm__ volatile(ZQ_EC_MONT_MUL(ZQ_EC_ORDER_REDUCE) ZQ_EC_FINAL_SUBTRACT("%[m0]", "%[m1]", "%[m2]", "%[m3]")
                   : "+S"(A), "+D"(B)
                   : "c"(R), [n0] "m"(kP256OrderN0), [m0] "m"(kP256Order[0]), [m1] "m"(kP256Order[1]),
                     [m2] "m"(kP256Order[2]), [m3] "m"(kP256Order[3])
                   : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "cc", "memory");
}

// A²·2^−256 mod n as for p, each reduction step q = T0·(−n⁻¹) adding q·n in two carry chains
// (RDI zero), T0's register taking the new top limb.
[[maybe_unused]] void P256OrderSqrAdx(uint64_t* R, const uint64_t* A) noexcept {
// The IMUL that forms q must come before the XOR, because it changes CF and OF while the XOR
// clears both for the two chains that follow. The low chain turns T0 into zero and keeps the
// carry, so the last MULX can drop its high half straight into T0; the leftover carries of both
// chains are then added there. The value after a step is below 2^192 + n, so these additions
// cannot overflow the new top limb.
#define ZQ_EC_ORDER_REDUCE_LOW(T0, T1, T2, T3)                                                               \
  "movq %%" #T0 ", %%rdx\n\t"                                                                                \
  "imulq %[n0], %%rdx\n\t"                                                                                   \
  "xorl %%edi, %%edi\n\t"                                                                                    \
  "mulxq %[m0], %%rax, %%rbx\n\t"                                                                            \
  "adcxq %%rax, %%" #T0 "\n\t"                                                                               \
  "adoxq %%rbx, %%" #T1 "\n\t"                                                                               \
  "mulxq %[m1], %%rax, %%rbx\n\t"                                                                            \
  "adcxq %%rax, %%" #T1 "\n\t"                                                                               \
  "adoxq %%rbx, %%" #T2 "\n\t"                                                                               \
  "mulxq %[m2], %%rax, %%rbx\n\t"                                                                            \
  "adcxq %%rax, %%" #T2 "\n\t"                                                                               \
  "adoxq %%rbx, %%" #T3 "\n\t"                                                                               \
  "mulxq %[m3], %%rax, %%" #T0 "\n\t"                                                                        \
  "adcxq %%rax, %%" #T3 "\n\t"                                                                               \
  "adoxq %%rdi, %%" #T0 "\n\t"                                                                               \
  "adcxq %%rdi, %%" #T0 "\n\t"
  // The order of steps and the rotation of registers are those of P256SqrAdx. SETUP is empty
  // because all four limbs of n are read from memory, so no register has to be loaded for the
  // final subtraction. RSI is an in/out operand since the closing subtraction overwrites it, and
  // RDI is listed as clobbered because the reduction steps use it as their zero.
  __asm__ volatile(
      ZQ_EC_SQUARE ZQ_EC_ORDER_REDUCE_LOW(r8, r9, r10, r11) ZQ_EC_ORDER_REDUCE_LOW(r9, r10, r11, r8)
          ZQ_EC_ORDER_REDUCE_LOW(r10, r11, r8, r9) ZQ_EC_ORDER_REDUCE_LOW(r11, r8, r9, r10)
              ZQ_EC_ADD_HIGH_SUBTRACT("", "%[m0]", "%[m1]", "%[m2]", "%[m3]")
      : "+S"(A)
      : "c"(R), [n0] "m"(kP256OrderN0), [m0] "m"(kP256Order[0]), [m1] "m"(kP256Order[1]),
        [m2] "m"(kP256Order[2]), [m3] "m"(kP256Order[3])
      : "rax", "rbx", "rdx", "rdi", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory");
#undef ZQ_EC_ORDER_REDUCE_LOW
}

#undef ZQ_EC_ROW_FIRST
#undef ZQ_EC_SQUARE
#undef ZQ_EC_ADD_HIGH_SUBTRACT
#undef ZQ_EC_ROW
#undef ZQ_EC_P256_REDUCE
#undef ZQ_EC_ORDER_REDUCE
#undef ZQ_EC_MONT_MUL
#undef ZQ_EC_FINAL_SUBTRACT

#endif

// Arithmetic modulo p = 2^256 − 2^224 + 2^192 + 2^96 − 1 (FIPS 186-4 D.1.2.3), Montgomery form
// with R = 2^256 as in TMontField<4>, whose values it shares. −p⁻¹ ≡ 1 (mod 2^64), so each
// reduction step takes q = t₀ and adds q·p = q·2^96 + q·p₃·2^192 − q, which clears t₀: one
// multiplication per limb instead of four. AAdx: products in MULX/ADX code and the comb's table
// lookups in AVX2 code (chosen at run time for processors that have both).
template <bool AAdx> struct TP256Field : TMontField4<TP256Field<AAdx>> {
  // Hides the false that TMontField declares, so code templated on a field sees the choice at
  // compile time. TP256Order declares no such constant and keeps the inherited false for both
  // values of AAdx.
  static constexpr bool kFast = AAdx;
  // The top limb of p, and the one limb that needs a real multiplication in a reduction step; the
  // others come down to shifts by 32 and a cancelled −q.
  static constexpr uint64_t kP3 = 0xFFFFFFFF00000001;
  // Lowest limb first: the first two limbs together are 2^96 − 1, the third is 0, and kP3·2^192 is
  // 2^256 − 2^224 + 2^192. Being compile-time constants, they can be folded into the code, and the
  // static methods can use them without an initialised object. They have to agree with the modulus
  // given to Init, from which the inherited members work.
  static constexpr uint64_t kPrime[4] = {~uint64_t(0), 0x00000000FFFFFFFF, 0, kP3};

  // T (512 bits) · 2^−256 mod p, fully reduced.
  [[gnu::always_inline]] static void Reduce(TFe<4>& R, uint64_t* T) noexcept {
    // Carry out of the highest limb touched so far. The next round works one limb higher, so it
    // adds Top at exactly the position where the carry belongs. T must be below p·2^256, which a
    // product of two values below p satisfies; that bound is what keeps the final value below 2p.
    uint64_t Top = 0;
#pragma GCC unroll 4
    for (size_t I = 0; I < 4; ++I) {
      // T[I] is cleared arithmetically but never written back, since nothing reads it again; T is
      // left as scratch. With Q = 1 the round adds 2^32 to T[I + 1], nothing to T[I + 2] and kP3
      // to T[I + 3], which is 1 + p = 2^96 + kP3·2^192 with the 1 cancelling T[I].
      const uint64_t Q = T[I];
      // Q·2^96 straddles two limbs: the shift drops the upper 32 bits of Q here on purpose, and Q
      // >> 32 in the next limb brings them back.
      u128 X = u128(T[I + 1]) + (Q << 32);
      T[I + 1] = uint64_t(X);
      X = u128(T[I + 2]) + (Q >> 32) + uint64_t(X >> 64);
      T[I + 2] = uint64_t(X);
      const u128 QP = u128(Q) * kP3;
      X = u128(T[I + 3]) + uint64_t(QP) + uint64_t(X >> 64);
      T[I + 3] = uint64_t(X);
      // Two full limbs and two carries of at most 1 add up to less than 2^65, so the new Top is
      // again 0 or 1.
      X = u128(T[I + 4]) + uint64_t(QP >> 64) + uint64_t(X >> 64) + Top;
      T[I + 4] = uint64_t(X);
      Top = uint64_t(X >> 64);
    }
    // The value T[4..7] + Top·2^256 is below 2p: subtract p once when it is not below p.
    TFe<4> Lo, D;
    // The subtraction is always carried out and the choice is made by mask afterwards, so neither
    // timing nor memory access depends on the value.
    uint64_t Borrow = 0;
#pragma GCC unroll 4
    for (size_t I = 0; I < 4; ++I) {
      Lo[I] = T[I + 4];
      u128 X = u128(T[I + 4]) - kPrime[I] - Borrow;
      D[I] = uint64_t(X);
      Borrow = uint64_t(X >> 64) & 1;
    }
    // D is taken in two cases: no borrow means the low 256 bits are at least p, and Top set means
    // the value is at least 2^256 and so above p. In the second case the subtraction does borrow,
    // but the borrow cancels against Top and D is still right. For a value below p both conditions
    // fail, the mask is zero and Lo is kept.
    Select(R, 0 - (Top | (Borrow ^ 1)), D, Lo);
  }

  // Needs A and B below p, since just one p is subtracted. Hides the out-of-line Add of TMontField
  // and is forced inline. That version still runs during Init, where the base class calls its own
  // method.
  [[gnu::always_inline]] void Add(TFe<4>& R, const TFe<4>& A, const TFe<4>& B) const noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    // C is zeroed first because XOR would destroy the carry if it came after the additions. After
    // the trial subtraction SBB takes the borrow from C: C = 0 with a borrow sets CF, so the sum
    // was below p and CMOV restores S; C = 1 absorbs the borrow and D stays. The outputs are
    // early-clobber because the limbs of B and p are still to be read when the first of them have
    // been written.
    uint64_t S0 = A[0], S1 = A[1], S2 = A[2], S3 = A[3], D0, D1, D2, D3, C;
    // S = A + B with its carry C; D = S − p, kept unless that borrowed out of C.
    __asm__("xorl %k[c], %k[c]\n\t"
            "addq %[b0], %[s0]\n\tadcq %[b1], %[s1]\n\tadcq %[b2], %[s2]\n\tadcq %[b3], %[s3]\n\t"
            "adcq $0, %[c]\n\t"
            "movq %[s0], %[d0]\n\tmovq %[s1], %[d1]\n\tmovq %[s2], %[d2]\n\tmovq %[s3], %[d3]\n\t"
            "subq $-1, %[d0]\n\tsbbq %[p1], %[d1]\n\tsbbq $0, %[d2]\n\tsbbq %[p3], %[d3]\n\t"
            "sbbq $0, %[c]\n\t"
            "cmovcq %[s0], %[d0]\n\tcmovcq %[s1], %[d1]\n\tcmovcq %[s2], %[d2]\n\tcmovcq %[s3], %[d3]"
            : [s0] "+&r"(S0), [s1] "+&r"(S1), [s2] "+&r"(S2), [s3] "+&r"(S3), [d0] "=&r"(D0), [d1] "=&r"(D1),
              [d2] "=&r"(D2), [d3] "=&r"(D3), [c] "=&r"(C)
            : [b0] "rm"(B[0]), [b1] "rm"(B[1]), [b2] "rm"(B[2]), [b3] "rm"(B[3]), [p1] "rm"(kPrime[1]),
              [p3] "rm"(kP3)
            : "cc");
    // R is assigned after the assembly has finished with its operands, so R may be the same object
    // as A or B.
    R = {D0, D1, D2, D3};
#else
    // The same add, trial subtraction and choice in portable form. S and D are kept apart from R
    // until the end, which again allows R to be A or B.
    uint64_t S[4], D[4], Carry = 0, Borrow = 0;
#pragma GCC unroll 4
    for (size_t I = 0; I < 4; ++I) {
      u128 X = u128(A[I]) + B[I] + Carry;
      S[I] = uint64_t(X);
      Carry = uint64_t(X >> 64);
    }
#pragma GCC unroll 4
    for (size_t I = 0; I < 4; ++I) {
      u128 X = u128(S[I]) - kPrime[I] - Borrow;
      D[I] = uint64_t(X);
      Borrow = uint64_t(X >> 64) & 1;
    }
    // All ones when the sum left 256 bits or was at least p, else zero. A carry together with a
    // borrow is the case of a sum between 2^256 and 2p, where D is the correct result.
    const uint64_t Mask = 0 - (Carry | (Borrow ^ 1));
#pragma GCC unroll 4
    for (size_t I = 0; I < 4; ++I) R[I] = (D[I] & Mask) | (S[I] & ~Mask);
#endif
  }

  // Needs A and B below p: the difference then lies above −p, so adding p at most once brings it
  // into range. For example 0 − 1 wraps to 2^256 − 1 with a borrow, and adding p modulo 2^256
  // gives p − 1.
  [[gnu::always_inline]] void Sub(TFe<4>& R, const TFe<4>& A, const TFe<4>& B) const noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    // SBB of Mask with itself turns the borrow into 0 or all ones whatever the register held
    // before, and it must come right after the subtraction because the ANDs that follow destroy
    // CF. Mask serves directly as limb 0 of the masked p, whose lowest limb is all ones, and limb
    // 2 just passes the carry on because that limb of p is zero. The carry out of the last ADC is
    // dropped: it cancels the borrow.
    uint64_t S0 = A[0], S1 = A[1], S2 = A[2], S3 = A[3], Mask, T1, T3;
    // A − B, then p masked by the borrow added back.
    __asm__("subq %[b0], %[s0]\n\tsbbq %[b1], %[s1]\n\tsbbq %[b2], %[s2]\n\tsbbq %[b3], %[s3]\n\t"
            "sbbq %[mask], %[mask]\n\t"
            "movl $0xFFFFFFFF, %k[t1]\n\tandq %[mask], %[t1]\n\t"
            "movabsq $0xFFFFFFFF00000001, %[t3]\n\tandq %[mask], %[t3]\n\t"
            "addq %[mask], %[s0]\n\tadcq %[t1], %[s1]\n\tadcq $0, %[s2]\n\tadcq %[t3], %[s3]"
            : [s0] "+&r"(S0), [s1] "+&r"(S1), [s2] "+&r"(S2), [s3] "+&r"(S3), [mask] "=&r"(Mask),
              [t1] "=&r"(T1), [t3] "=&r"(T3)
            : [b0] "rm"(B[0]), [b1] "rm"(B[1]), [b2] "rm"(B[2]), [b3] "rm"(B[3])
            : "cc");
    R = {S0, S1, S2, S3};
#else
    uint64_t D[4], Borrow = 0, Carry = 0;
#pragma GCC unroll 4
    for (size_t I = 0; I < 4; ++I) {
      u128 X = u128(A[I]) - B[I] - Borrow;
      D[I] = uint64_t(X);
      Borrow = uint64_t(X >> 64) & 1;
    }
    // Turns the borrow into a mask so that p or zero is added by the same instructions. The Carry
    // left after the last limb is ignored, as it is the 2^256 that the borrow had lent.
    const uint64_t Mask = 0 - Borrow;
#pragma GCC unroll 4
    for (size_t I = 0; I < 4; ++I) {
      u128 X = u128(D[I]) + (kPrime[I] & Mask) + Carry;
      R[I] = uint64_t(X);
      Carry = uint64_t(X >> 64);
    }
#endif
  }

  // Needs A and B below p and gives A·B·2^−256 mod p, reduced below p on all three paths. R may be
  // A or B, because each path finishes reading its inputs before it stores the result.
  void Mul(TFe<4>& R, const TFe<4>& A, const TFe<4>& B) const noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    // Decided when the template is instantiated, so there is no test at run time. An object with
    // AAdx set must therefore be used only where the processor has MULX and ADX; elsewhere the
    // first product stops on an illegal instruction.
    if constexpr (AAdx) {
      P256MulAdx(R.data(), A.data(), B.data());
      return;
    }
    // The same steps as below in plain MUL/ADD/ADC (every x86-64 has them), one row of a·bᵢ
    // followed by one reduction step, ending in a subtraction of p kept or dropped by CMOV.
    const uint64_t* PA = A.data();
    // Separate pointer variables are needed because the assembly overwrites RSI and RDI with limbs
    // 3 and 1 of p before the final subtraction; both are declared in/out so that the compiler
    // does not rely on their old values.
    const uint64_t* PB = B.data();
    // RBX holds bᵢ, R15 the top limb of p, and R14 the limb carried along a row or, in a
    // reduction, q << 32. MUL overwrites the flags as well as RDX:RAX, so no carry can stay in CF
    // across it; each addition folds its carry into RDX at once, which cannot overflow because a·b
    // plus two limbs is at most 2^128 − 1. The accumulator moves through R8 to R13 as in the ADX
    // kernel and ends in R12, R13, R8, R9 with its top bit in R10.
    __asm__ volatile("movabsq $0xFFFFFFFF00000001, %%r15\n\t"
                     "movq 0(%%rdi), %%rbx\n\t"
                     "movq 0(%%rsi), %%rax\n\t"
                     "mulq %%rbx\n\t"
                     "movq %%rax, %%r8\n\t"
                     "movq %%rdx, %%r9\n\t"
                     "movq 8(%%rsi), %%rax\n\t"
                     "mulq %%rbx\n\t"
                     "addq %%rax, %%r9\n\t"
                     "adcq $0, %%rdx\n\t"
                     "movq %%rdx, %%r10\n\t"
                     "movq 16(%%rsi), %%rax\n\t"
                     "mulq %%rbx\n\t"
                     "addq %%rax, %%r10\n\t"
                     "adcq $0, %%rdx\n\t"
                     "movq %%rdx, %%r11\n\t"
                     "movq 24(%%rsi), %%rax\n\t"
                     "mulq %%rbx\n\t"
                     "addq %%rax, %%r11\n\t"
                     "adcq $0, %%rdx\n\t"
                     "movq %%rdx, %%r12\n\t"
                     "xorl %%r13d, %%r13d\n\t"
                     "movq %%r8, %%rax\n\t"
                     "mulq %%r15\n\t"
                     "movq %%r8, %%r14\n\t"
                     "shlq $32, %%r14\n\t"
                     "shrq $32, %%r8\n\t"
                     "addq %%r14, %%r9\n\t"
                     "adcq %%r8, %%r10\n\t"
                     "adcq %%rax, %%r11\n\t"
                     "adcq %%rdx, %%r12\n\t"
                     "adcq $0, %%r13\n\t"
                     "movq 8(%%rdi), %%rbx\n\t"
                     "xorl %%r8d, %%r8d\n\t"
                     "movq 0(%%rsi), %%rax\n\t"
                     "mulq %%rbx\n\t"
                     "addq %%rax, %%r9\n\t"
                     "adcq $0, %%rdx\n\t"
                     "movq %%rdx, %%r14\n\t"
                     "movq 8(%%rsi), %%rax\n\t"
                     "mulq %%rbx\n\t"
                     "addq %%r14, %%rax\n\t"
                     "adcq $0, %%rdx\n\t"
                     "addq %%rax, %%r10\n\t"
                     "adcq $0, %%rdx\n\t"
                     "movq %%rdx, %%r14\n\t"
                     "movq 16(%%rsi), %%rax\n\t"
                     "mulq %%rbx\n\t"
                     "addq %%r14, %%rax\n\t"
                     "adcq $0, %%rdx\n\t"
                     "addq %%rax, %%r11\n\t"
                     "adcq $0, %%rdx\n\t"
                     "movq %%rdx, %%r14\n\t"
                     "movq 24(%%rsi), %%rax\n\t"
                     "mulq %%rbx\n\t"
                     "addq %%r14, %%rax\n\t"
                     "adcq $0, %%rdx\n\t"
                     "addq %%rax, %%r12\n\t"
                     "adcq $0, %%rdx\n\t"
                     "addq %%rdx, %%r13\n\t"
                     "adcq $0, %%r8\n\t"
                     "movq %%r9, %%rax\n\t"
                     "mulq %%r15\n\t"
                     "movq %%r9, %%r14\n\t"
                     "shlq $32, %%r14\n\t"
                     "shrq $32, %%r9\n\t"
                     "addq %%r14, %%r10\n\t"
                     "adcq %%r9, %%r11\n\t"
                     "adcq %%rax, %%r12\n\t"
                     "adcq %%rdx, %%r13\n\t"
                     "adcq $0, %%r8\n\t"
                     "movq 16(%%rdi), %%rbx\n\t"
                     "xorl %%r9d, %%r9d\n\t"
                     "movq 0(%%rsi), %%rax\n\t"
                     "mulq %%rbx\n\t"
                     "addq %%rax, %%r10\n\t"
                     "adcq $0, %%rdx\n\t"
                     "movq %%rdx, %%r14\n\t"
                     "movq 8(%%rsi), %%rax\n\t"
                     "mulq %%rbx\n\t"
                     "addq %%r14, %%rax\n\t"
                     "adcq $0, %%rdx\n\t"
                     "addq %%rax, %%r11\n\t"
                     "adcq $0, %%rdx\n\t"
                     "movq %%rdx, %%r14\n\t"
                     "movq 16(%%rsi), %%rax\n\t"
                     "mulq %%rbx\n\t"
                     "addq %%r14, %%rax\n\t"
                     "adcq $0, %%rdx\n\t"
                     "addq %%rax, %%r12\n\t"
                     "adcq $0, %%rdx\n\t"
                     "movq %%rdx, %%r14\n\t"
                     "movq 24(%%rsi), %%rax\n\t"
                     "mulq %%rbx\n\t"
                     "addq %%r14, %%rax\n\t"
                     "adcq $0, %%rdx\n\t"
                     "addq %%rax, %%r13\n\t"
                     "adcq $0, %%rdx\n\t"
                     "addq %%rdx, %%r8\n\t"
                     "adcq $0, %%r9\n\t"
                     "movq %%r10, %%rax\n\t"
                     "mulq %%r15\n\t"
                     "movq %%r10, %%r14\n\t"
                     "shlq $32, %%r14\n\t"
                     "shrq $32, %%r10\n\t"
                     "addq %%r14, %%r11\n\t"
                     "adcq %%r10, %%r12\n\t"
                     "adcq %%rax, %%r13\n\t"
                     "adcq %%rdx, %%r8\n\t"
                     "adcq $0, %%r9\n\t"
                     "movq 24(%%rdi), %%rbx\n\t"
                     "xorl %%r10d, %%r10d\n\t"
                     "movq 0(%%rsi), %%rax\n\t"
                     "mulq %%rbx\n\t"
                     "addq %%rax, %%r11\n\t"
                     "adcq $0, %%rdx\n\t"
                     "movq %%rdx, %%r14\n\t"
                     "movq 8(%%rsi), %%rax\n\t"
                     "mulq %%rbx\n\t"
                     "addq %%r14, %%rax\n\t"
                     "adcq $0, %%rdx\n\t"
                     "addq %%rax, %%r12\n\t"
                     "adcq $0, %%rdx\n\t"
                     "movq %%rdx, %%r14\n\t"
                     "movq 16(%%rsi), %%rax\n\t"
                     "mulq %%rbx\n\t"
                     "addq %%r14, %%rax\n\t"
                     "adcq $0, %%rdx\n\t"
                     "addq %%rax, %%r13\n\t"
                     "adcq $0, %%rdx\n\t"
                     "movq %%rdx, %%r14\n\t"
                     "movq 24(%%rsi), %%rax\n\t"
                     "mulq %%rbx\n\t"
                     "addq %%r14, %%rax\n\t"
                     "adcq $0, %%rdx\n\t"
                     "addq %%rax, %%r8\n\t"
                     "adcq $0, %%rdx\n\t"
                     "addq %%rdx, %%r9\n\t"
                     "adcq $0, %%r10\n\t"
                     "movq %%r11, %%rax\n\t"
                     "mulq %%r15\n\t"
                     "movq %%r11, %%r14\n\t"
                     "shlq $32, %%r14\n\t"
                     "shrq $32, %%r11\n\t"
                     "addq %%r14, %%r12\n\t"
                     "adcq %%r11, %%r13\n\t"
                     "adcq %%rax, %%r8\n\t"
                     "adcq %%rdx, %%r9\n\t"
                     "adcq $0, %%r10\n\t"
                     "movq %%r12, %%rax\n\t"
                     "movq %%r13, %%rdx\n\t"
                     "movq %%r8, %%rbx\n\t"
                     "movq %%r9, %%r14\n\t"
                     "movl $0xFFFFFFFF, %%edi\n\t"
                     "movabsq $0xFFFFFFFF00000001, %%rsi\n\t"
                     "subq $-1, %%rax\n\t"
                     "sbbq %%rdi, %%rdx\n\t"
                     "sbbq $0, %%rbx\n\t"
                     "sbbq %%rsi, %%r14\n\t"
                     "sbbq $0, %%r10\n\t"
                     "cmovcq %%r12, %%rax\n\t"
                     "cmovcq %%r13, %%rdx\n\t"
                     "cmovcq %%r8, %%rbx\n\t"
                     "cmovcq %%r9, %%r14\n\t"
                     "movq %%rax, 0(%%rcx)\n\t"
                     "movq %%rdx, 8(%%rcx)\n\t"
                     "movq %%rbx, 16(%%rcx)\n\t"
                     "movq %%r14, 24(%%rcx)\n\t"
                     : "+S"(PA), "+D"(PB)
                     : "c"(R.data())
                     : "rax", "rdx", "rbx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc",
                       "memory");
#else
    // Reached on targets without the x86-64 assembly, where AAdx has no effect on products.
    MulPortable(R, A, B);
#endif
  }

  // Builds the whole 512-bit product first and reduces it afterwards, unlike the assembly paths,
  // which reduce after each row. Needs A and B below p so that the product meets the bound of
  // Reduce. Using no member data, it works without Init.
  static void MulPortable(TFe<4>& R, const TFe<4>& A, const TFe<4>& B) noexcept {
    uint64_t T[8] = {};
#pragma GCC unroll 4
    for (size_t I = 0; I < 4; ++I) {
      uint64_t C = 0;
#pragma GCC unroll 4
      for (size_t J = 0; J < 4; ++J) {
        // Cannot overflow: (2^64 − 1)² + 2·(2^64 − 1) is exactly 2^128 − 1.
        u128 X = u128(A[J]) * B[I] + T[I + J] + C;
        T[I + J] = uint64_t(X);
        C = uint64_t(X >> 64);
      }
      // A plain assignment is enough, because the rows before this one reached no further than T[I
      // + 3].
      T[I + 4] = C;
    }
    Reduce(R, T);
  }

  // The six cross products once, doubled, then the squares on the diagonal.
  void Sqr(TFe<4>& R, const TFe<4>& A) const noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    // P256SqrAdx reads A completely before it stores anything, so squaring in place, as SqrN does
    // over and over, is fine. The Mul used otherwise has the same property.
    if constexpr (AAdx)
      P256SqrAdx(R.data(), A.data());
    else
      Mul(R, A, A); // as fast as a dedicated squaring in C
#else
    SqrPortable(R, A);
#endif
  }

  // Forms ten limb products where MulPortable needs sixteen. With the limbs {3, 5, 0, 0} the cross
  // loop puts 15 in T[1], doubling makes it 30, and the diagonal adds 9 to T[0] and 25 to T[2],
  // which is (3 + 5·2^64)².
  static void SqrPortable(TFe<4>& R, const TFe<4>& A) noexcept {
    uint64_t T[8] = {};
#pragma GCC unroll 4
    for (size_t I = 0; I < 3; ++I) {
      uint64_t C = 0;
#pragma GCC unroll 4
      // Starting at I + 1 visits each pair of different limbs once. The outer loop stops at 2
      // because limb 3 has no higher partner.
      for (size_t J = I + 1; J < 4; ++J) {
        u128 X = u128(A[J]) * A[I] + T[I + J] + C;
        T[I + J] = uint64_t(X);
        C = uint64_t(X >> 64);
      }
      // T[I + 4] has not been touched before: the rows end at limbs 4, 5 and 6 in turn. T[0] and
      // T[7] stay zero until the later passes.
      T[I + 4] = C;
    }
    // Doubles the cross products by a shift of one bit across all eight limbs. Twice their sum is
    // at most A², which is below 2^512, so no bit is lost at the top and T[7] receives the top bit
    // of T[6].
    uint64_t Carry = 0;
#pragma GCC unroll 8
    for (size_t I = 0; I < 8; ++I) {
      const uint64_t V = T[I];
      T[I] = (V << 1) | Carry;
      Carry = V >> 63;
    }
    Carry = 0;
#pragma GCC unroll 4
    for (size_t I = 0; I < 4; ++I) {
      const u128 Sq = u128(A[I]) * A[I];
      u128 X = u128(T[2 * I]) + uint64_t(Sq) + Carry;
      T[2 * I] = uint64_t(X);
      X = u128(T[2 * I + 1]) + uint64_t(Sq >> 64) + uint64_t(X >> 64);
      T[2 * I + 1] = uint64_t(X);
      Carry = uint64_t(X >> 64);
    }
    Reduce(R, T);
  }

  // A^(p−2) by a fixed chain: p − 2 is, from the top, 32 ones, 31 zeros, a one, 96 zeros,
  // 94 ones, 0, 1. Built from Xk = A^(2^k − 1).
  void InvFermat(TFe<4>& R, const TFe<4>& A) const noexcept {
    // All intermediate powers are locals, since A is multiplied in again at the very last step and
    // would be lost if R were the same object and had been written early. The chain takes 269
    // squarings and 13 multiplications whatever A is, and zero stays zero.
    TFe<4> X2, X4, X8, X16, X32, X30, T;
    // The multiplier must not be the output: SqrNMul overwrites AOut with the squarings before it
    // reads AMul. Input and output may coincide, as they do in the X30 and T steps below.
    auto SqrMul = [this](TFe<4>& AOut, const TFe<4>& AIn, int ACount, const TFe<4>& AMul) {
      this->SqrNMul(AOut, AIn, ACount, AMul);
    };
    SqrMul(X2, A, 1, A);
    SqrMul(X4, X2, 2, X2);
    SqrMul(X8, X4, 4, X4);
    SqrMul(X16, X8, 8, X8);
    SqrMul(X32, X16, 16, X16);
    // Squaring k times shifts the exponent left by k bits and the multiplication fills the gap: 16
    // ones shifted by 8 and joined by X8 make 24 ones, then 28 and 30. X30 is needed because the
    // run of 94 ones splits as 32 + 32 + 30.
    SqrMul(X30, X16, 8, X8); // 2^24 − 1
    SqrMul(X30, X30, 4, X4); // 2^28 − 1
    SqrMul(X30, X30, 2, X2); // 2^30 − 1
    SqrMul(T, X32, 32, A);   // 32 ones, 31 zeros, 1
    SqrMul(T, T, 128, X32);  // 96 zeros, 32 ones
    SqrMul(T, T, 32, X32);
    SqrMul(T, T, 30, X30);
    // Two squarings append 00 to the exponent and the factor A makes it 01, the last two bits of p
    // − 2. The appended lengths 64, 128, 32, 30 and 2 add up to the 256 bits of the exponent.
    SqrMul(T, T, 2, A);
    R = T; // R may be A
  }
};

// Arithmetic modulo the P-256 group order n (the scalars of ECDSA), Montgomery form with
// R = 2^256; AAdx as for the field.
template <bool AAdx> struct TP256Order : TMontField4<TP256Order<AAdx>> {
  // Hides the Mul of TMontField; the conversions, powers and Inv of TMontField4 come here through
  // Self(). Operands must be below n, and R may be A or B.
  void Mul(TFe<4>& R, const TFe<4>& A, const TFe<4>& B) const noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    if constexpr (AAdx) {
      // The kernel takes n and −n⁻¹ from the constants above and ignores M and M0, while the
      // generic path below reads those members. The two agree only when Init was given n.
      P256OrderMulAdx(R.data(), A.data(), B.data());
      return;
    }
#endif
    // The qualified name is essential: a plain Mul would find this method again and recurse
    // without end.
    TMontField<4>::Mul(R, A, B);
  }
  void Sqr(TFe<4>& R, const TFe<4>& A) const noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    if constexpr (AAdx) {
      P256OrderSqrAdx(R.data(), A.data());
      return;
    }
#endif
    // Goes through this class's own Mul, which is the generic product whenever this line is
    // reached.
    Mul(R, A, A);
  }

  // A^(n−2) = A⁻¹ (zero stays zero) by a fixed chain: the upper half of n − 2 is 32 ones,
  // 32 zeros and 64 ones; the lower half goes by 4-bit windows. The exponent is public, the
  // steps are the same for every A.
  void InvFermat(TFe<4>& R, const TFe<4>& A) const noexcept {
    // Powers[0] is never filled in; the loop at the end must not use it. As in the field's
    // version, the work is done in locals and R is assigned last, so R may be A.
    TFe<4> Powers[16], X2, X4, X8, X16, X32, T;
    this->SqrNMul(X2, A, 1, A);
    this->SqrNMul(X4, X2, 2, X2);
    this->SqrNMul(X8, X4, 4, X4);
    this->SqrNMul(X16, X8, 8, X8);
    this->SqrNMul(X32, X16, 16, X16);
    // The 64 squarings leave room for 32 zeros followed by 32 ones, and the next line appends 32
    // more ones. T then stands for the upper 128 bits of n − 2.
    this->SqrNMul(T, X32, 64, X32);
    this->SqrNMul(T, T, 32, X32);
    Powers[1] = A;
    for (size_t I = 2; I < 16; ++I) Mul(Powers[I], Powers[I - 1], A);
    // Taken from M, so Init must have run with n before this is called, even when the products
    // themselves use the built-in constants.
    const uint64_t Low[2] = {this->M[0] - 2, this->M[1]}; // n is odd and n₀ > 2: no borrow
    for (int W = 31; W >= 0; --W) {
      // Digits are taken from the top down: W = 31 reads the highest four bits of Low[1], which
      // are 0xB for n, and W = 0 the lowest four of Low[0], which are 0xF because 0x51 − 2 = 0x4F.
      const unsigned Digit = unsigned(Low[W / 16] >> (4 * (W % 16))) & 15;
      this->SqrN(T, T, 4);
      // The branch depends on the public exponent, not on A, and it guards the unset Powers[0].
      // For n none of the 32 digits is zero, so each window does multiply.
      if (Digit) Mul(T, T, Powers[Digit]);
    }
    R = T;
  }
};

} // namespace

} // namespace zq
