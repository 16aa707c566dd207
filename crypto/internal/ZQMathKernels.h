#pragma once

// Pieces shared by the Montgomery kernels of the different instruction sets.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace zq {
class TOmMontgomery;
}

namespace zq::internal {

// Window width for an exponent of ABits bits: balances squarings saved against table size.
inline size_t WindowFor(size_t ABits) noexcept {
  if (ABits > 768) return 5;
  if (ABits > 256) return 4;
  if (ABits > 64) return 3;
  return 1;
}

// ABits bits of the exponent starting at bit APos (positions are public).
inline uint64_t ExponentBits(const uint64_t* E, size_t AExpLimbs, size_t APos, size_t ABits) noexcept {
  const size_t Limb = APos / 64, Shift = APos % 64;
  uint64_t V = E[Limb] >> Shift;
  if (Shift + ABits > 64 && Limb + 1 < AExpLimbs) V |= E[Limb + 1] << (64 - Shift);
  return V & ((uint64_t{1} << ABits) - 1);
}

// True when the processor offers AVX-512 IFMA and a modulus of ALimbs 64-bit limbs has an IFMA
// kernel (the CRT halves of RSA-1024 to RSA-4096).
bool IFMASupports(size_t ALimbs) noexcept;
// ARR (the context's limbs) = (2^(52K))² mod n for a width with an IFMA kernel.
void IFMAPrepare(const TOmMontgomery& AMont, uint64_t* ARR) noexcept;
// ModExpConstTime on 52-bit limbs with AVX-512 IFMA; same contract as the portable one.
bool ModExpIFMA(const TOmMontgomery& AMont, uint64_t* R, const uint64_t* A, const uint64_t* E,
                size_t AExpLimbs, const std::function<bool()>& ACancel);
// ModExpPublic on 52-bit limbs with AVX-512 IFMA, for the same widths.
void ModExpPublicIFMA(const TOmMontgomery& AMont, uint64_t* R, const uint64_t* A, const uint64_t* E,
                      size_t AExpLimbs) noexcept;
// Two such exponentiations side by side, for moduli of one width with IFMA kernels.
void ModExpIFMA2(const TOmMontgomery& AMont1, uint64_t* R1, const uint64_t* A1, const uint64_t* E1,
                 const TOmMontgomery& AMont2, uint64_t* R2, const uint64_t* A2, const uint64_t* E2,
                 size_t AExpLimbs);

} // namespace zq::internal
