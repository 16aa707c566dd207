// The P-256 kernels on their own (crypto/ZQEC.h, namespace internal), for tests and the
// constant-time check, and the switch that makes the curves take the fast code.
#include "crypto/ZQEC.h"

#include "crypto/internal/ZQECP256Field.h"

namespace zq {

namespace internal {

#if defined(__x86_64__) && defined(__GNUC__)
namespace {
// CPUID leaf 7: EBX bit 8 is BMI2 (MULX), bit 19 ADX (ADCX/ADOX).
bool HasMulxAdx() noexcept {
  unsigned A = 0, B = 0, C = 0, D = 0;
  // The call returns 0 when the processor has no leaf 7, which means neither extension is present.
  if (!__get_cpuid_count(7, 0, &A, &B, &C, &D)) return false;
  return (B & (1u << 8)) != 0 && (B & (1u << 19)) != 0;
}

// Overrides the processor test in HasP256FastCode; once ForceP256FastCode has set it, nothing here
// clears it.
bool GForceP256FastCode = false;

} // namespace

// Processors with MULX/ADX nearly all have AVX2 as well; the fast P-256 code takes both.
bool HasP256FastCode() noexcept {
  return GForceP256FastCode || (HasMulxAdx() && __builtin_cpu_supports("avx2"));
}
#else
bool HasP256FastCode() noexcept { return false; }
#endif

namespace {
// Each field type gets its own pair of static instances, one for the P-256 prime and one for the
// group order. Both are set up on the first call, whichever is asked for, and C++ makes that
// initialization thread-safe.
template <class TField> const TField& P256Instance(bool AOrder) {
  static const TField Field = [] {
    TField F;
    F.Init(FeFromHex<4>("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF"));
    return F;
  }();
  static const TField Order = [] {
    TField F;
    F.Init(FeFromHex<4>("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551"));
    return F;
  }();
  return AOrder ? Order : Field;
}

TFe<4> Limbs(const uint64_t* A) { return {A[0], A[1], A[2], A[3]}; }
} // namespace

void ForceP256FastCode() noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  GForceP256FastCode = true;
#endif
}

// Kernels 0 and 1 need no processor test on this platform, while kernel 2 depends on
// HasP256FastCode. The functions below do not check this themselves, so ask here before calling
// them.
bool P256KernelAvailable(int AKernel) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  return AKernel == 0 || AKernel == 1 || (AKernel == 2 && HasP256FastCode());
#else
  return AKernel == 0;
#endif
}

// Modulo the order, kernels 0 and 1 both end up in the general TMontField; they differ for the
// prime field alone. The result is built in Out and copied last, so R may be the same array as A
// or B.
void P256MontMul(int AKernel, bool AOrder, uint64_t* R, const uint64_t* A, const uint64_t* B) {
  TFe<4> Out;
  if (AKernel == 2 && AOrder)
    P256Instance<TP256Order<true>>(true).Mul(Out, Limbs(A), Limbs(B));
  else if (AKernel == 2)
    P256Instance<TP256Field<true>>(false).Mul(Out, Limbs(A), Limbs(B));
  else if (AOrder)
    P256Instance<TMontField<4>>(true).Mul(Out, Limbs(A), Limbs(B));
  else if (AKernel == 1)
    P256Instance<TP256Field<false>>(false).Mul(Out, Limbs(A), Limbs(B));
  else
    TP256Field<false>::MulPortable(Out, Limbs(A), Limbs(B));
  std::copy(Out.begin(), Out.end(), R);
}

// Chooses the code as P256MontMul does, and R may again be A.
void P256MontSqr(int AKernel, bool AOrder, uint64_t* R, const uint64_t* A) {
  TFe<4> Out;
  if (AKernel == 2 && AOrder)
    P256Instance<TP256Order<true>>(true).Sqr(Out, Limbs(A));
  else if (AOrder)
    P256Instance<TMontField<4>>(true).Sqr(Out, Limbs(A));
  else if (AKernel == 2)
    P256Instance<TP256Field<true>>(false).Sqr(Out, Limbs(A));
  else if (AKernel == 1)
    P256Instance<TP256Field<false>>(false).Sqr(Out, Limbs(A));
  else
    TP256Field<false>::SqrPortable(Out, Limbs(A));
  std::copy(Out.begin(), Out.end(), R);
}

void P256MontInv(int AKernel, bool AOrder, bool AFermat, uint64_t* R, const uint64_t* A) {
  // A generic lambda, because the field types differ: the body is compiled for each type passed to
  // Run.
  auto Run = [&](const auto& AField) {
    TFe<4> Out;
    if (AFermat)
      AField.InvFermat(Out, Limbs(A));
    else
      AField.Inv(Out, Limbs(A));
    std::copy(Out.begin(), Out.end(), R);
  };
  // Kernels 0 and 1 share one inversion for each modulus. For the order it is TP256Order<false>,
  // not the TMontField used to multiply.
  if (AKernel == 2 && AOrder)
    Run(P256Instance<TP256Order<true>>(true));
  else if (AKernel == 2)
    Run(P256Instance<TP256Field<true>>(false));
  else if (AOrder)
    Run(P256Instance<TP256Order<false>>(true));
  else
    Run(P256Instance<TP256Field<false>>(false));
}

} // namespace internal

} // namespace zq
