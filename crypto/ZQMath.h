#pragma once

// Multi-precision integers for the public-key algorithms.
//
// TLInt is a fixed-capacity signed integer of up to 24576 bits held in 64-bit limbs. Its
// operations keep the classic interface (LCreate/LDestroy, results into separate records), while
// the arithmetic that carries private-key operations lives in TOmMontgomery: a per-modulus context
// with a fixed limb width, Montgomery multiplication and squaring, and a fixed-window
// exponentiation whose memory access and instruction sequence do not depend on the exponent.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/ZQUtils.h"

namespace zq {

// Arithmetic errors. Deliberately not an EFerrotypeError: these mark misuse of the arithmetic
// (oversized operands, division by zero) rather than bad outside input.
class EOmMathException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Capacity in classic 32-bit digits (24576 bits) and the same in the 64-bit limbs used inside.
constexpr int MAXDIGIT = 768;
constexpr int ZQ_LINT_LIMBS = MAXDIGIT / 2;
constexpr size_t ZQ_LINT_MAX_BYTES = MAXDIGIT * 4;

struct TLInt {
  // Limbs in use (64-bit), at least 1; limbs above Length are zero.
  int32_t Length = 1;
  // Magnitude, Digits[0] least significant.
  std::array<uint64_t, ZQ_LINT_LIMBS> Digits{};
  // True for zero and positive values.
  bool Sign = true;

  TLInt() { Digits[0] = 1; }
  TLInt(const TLInt&) = default;
  TLInt& operator=(const TLInt&) = default;
  ~TLInt() { SecureZero(Digits.data(), sizeof Digits); }
};

using PLInt = std::unique_ptr<TLInt>;

// Asked before every exponent bit of LMModPower; returning true cancels the operation.
using TZQMathCancelCallback = std::function<bool(void* AData)>;

// ---- lifecycle and conversions ----

// Allocates a record holding the value 1.
void LCreate(PLInt& X);
// Wipes and frees the record and clears the reference; a null reference is left alone.
void LDestroy(PLInt& X);
void LZero(TLInt& X);
void LCopy(TLInt& ADest, const TLInt& ASrc);
void LTrim(TLInt& X);
void LSwap(TLInt& A, TLInt& B);
// Hexadecimal text, most significant digit first; an optional leading '-' makes it negative.
void LInit(TLInt& X, std::string_view AHex);
std::string LToStr(const TLInt& X);
// ALimbs random classic 32-bit digits from the shared generator; non-negative.
void LGenerate(TLInt& X, int ALimbs);
// Number of classic 32-bit digits in use (at least 1).
int LLength32(const TLInt& X) noexcept;

// Unsigned big-endian bytes → X. More than ZQ_LINT_MAX_BYTES, or a null buffer with a positive
// size, raises "Number too large".
void PointerToLInt(TLInt& X, const uint8_t* ABuffer, size_t ASize);
// Writes exactly 4 × LLength32(X) bytes big-endian; ASize is capacity in, bytes written out.
void LIntToPointer(const TLInt& X, uint8_t* ABuffer, size_t& ASize);
// As LIntToPointer without leading zero bytes (zero gives size 0).
void LIntToPointerTrunc(const TLInt& X, uint8_t* ABuffer, size_t& ASize);
TBytes LIntToBytes(const TLInt& X);
void BytesToLInt(TLInt& X, TByteSpan ABytes);

// ---- arithmetic (signed where noted) ----

void LAdd(const TLInt& A, const TLInt& B, TLInt& C);  // signed
void LSub(const TLInt& A, const TLInt& B, TLInt& C);  // signed
void LInc(TLInt& A);                                  // signed
void LDec(TLInt& A);                                  // signed
void LMult(const TLInt& A, const TLInt& B, TLInt& C); // signed
// Truncating division of magnitudes: |A| = Q·|B| + R, 0 ≤ R < |B|; the quotient's sign is the
// product of the signs, the remainder takes A's sign.
void LDiv(const TLInt& A, const TLInt& B, TLInt& Q, TLInt& R);
// Non-negative residue of A modulo |N|.
void LMod(const TLInt& A, const TLInt& N, TLInt& R);
// LMod in place.
void LModEx(TLInt& A, const TLInt& N);
// Remainder of the magnitude by a small divisor; X becomes the quotient.
void LModSh(TLInt& X, uint32_t ADivisor, uint32_t& ARemainder);
void LMultSh(const TLInt& A, uint32_t AFactor, TLInt& C);
// Shifts by one bit.
void LShl(TLInt& X);
void LShr(TLInt& X);
// Shifts by ABits into a separate record.
void LShlEx(const TLInt& X, int ABits, TLInt& C);
void LShrEx(const TLInt& X, int ABits, TLInt& C);
// Shifts by whole 32-bit digits.
void LShlNum(TLInt& X, int ADigits);
void LShrNum(TLInt& X, int ADigits);
// Shifts by any number of bits in place.
void LShiftLeft(TLInt& X, int ABits);

// ---- comparisons and bits ----

bool LGreater(const TLInt& A, const TLInt& B) noexcept; // magnitudes
bool LEqual(const TLInt& A, const TLInt& B) noexcept;   // values
bool LEven(const TLInt& X) noexcept;
bool LNull(const TLInt& X) noexcept;
int LBitCount(const TLInt& X) noexcept;
bool LGetBit(const TLInt& X, int ABit) noexcept;
void LSetBit(TLInt& X, int ABit, bool AValue);
bool LBitSet(const TLInt& X, int ABit) noexcept;

// ---- number theory ----

// Extended Euclid: AGCD = gcd(A, B) and, when it is 1, AInverse = A⁻¹ mod B (else zero).
void LGCD(const TLInt& A, const TLInt& B, TLInt& AGCD, TLInt& AInverse);
// Montgomery product A·B·2^(-64·ALimbs) mod N for an odd N of ALimbs limbs; AN0 = −N⁻¹ mod 2^64.
void LMMontgomeryMul(const TLInt& A, const TLInt& B, const TLInt& N, int ALimbs, uint64_t AN0, TLInt& R);
// Base^Exponent mod Modulus for an odd modulus. The exponent is scanned in fixed windows over
// its whole limb width with constant-time table lookups. The hook is asked before every exponent
// bit; on cancellation it raises "Mathematical operation canceled" when ARaiseOnCancel is set,
// else it returns false and leaves R unchanged.
bool LMModPower(const TLInt& ABase, const TLInt& AExponent, const TLInt& AModulus, TLInt& R,
                bool ARaiseOnCancel = false, const TZQMathCancelCallback& ACancel = {},
                void* ACancelData = nullptr);
// Trial division by the first 512 primes, then ARounds Rabin-Miller rounds with random bases.
bool LIsPrime(const TLInt& X, int ARounds = 8, bool ARaiseOnCancel = false,
              const TZQMathCancelCallback& ACancel = {}, void* ACancelData = nullptr);
bool LRabinMillerPrimeTest(const TLInt& X, int ARounds = 8, bool ARaiseOnCancel = false,
                           const TZQMathCancelCallback& ACancel = {}, void* ACancelData = nullptr);
// A random prime of exactly 32·ALimbs bits (top two bits set, so products have full length).
void LGenPrime(TLInt& X, int ALimbs);
// As LGenPrime, also requiring gcd(X − 1, AExponent) = 1.
void LGenPrimeEx(TLInt& X, int ALimbs, const TLInt& AExponent);

// ---- fixed-width Montgomery arithmetic ----

// Processor-specific Montgomery kernels, used when the processor offers them and their use is
// enabled (all are by default). A context picks its kernels when it is initialised.
enum TZQMathKernels : uint32_t {
  mkIFMA = 1, // AVX-512 IFMA on 52-bit limbs, for the CRT halves of RSA-1024 to RSA-4096
  mkADX = 2,  // MULX with two carry chains (ADCX/ADOX), for widths of a multiple of four limbs
};
constexpr uint32_t ZQ_MATH_ALL_KERNELS = mkIFMA | mkADX;
// The kernels available on this processor and enabled.
uint32_t GetMathKernels() noexcept;
// Tests and benchmarks switch kernels off to exercise the portable code on any machine.
void SetMathKernelsEnabled(uint32_t AKernels) noexcept;

// Per-modulus context for an odd modulus of up to ZQ_LINT_LIMBS limbs. Values handled by it are
// arrays of exactly GetLimbs() limbs; the limb width depends on the modulus only, never on the
// values, so private-key operations have no data-dependent lengths. Holds no heap memory.
class TOmMontgomery {
public:
  static constexpr size_t MaxLimbs = ZQ_LINT_LIMBS;

  TOmMontgomery() = default;
  ~TOmMontgomery() { SecureZero(this, sizeof *this); }
  TOmMontgomery(const TOmMontgomery&) = default;
  TOmMontgomery& operator=(const TOmMontgomery&) = default;

  // AModulus is unsigned big-endian; false when it is even, zero, or too large.
  bool Init(TByteSpan AModulus);
  bool Init(const uint64_t* AModulus, size_t ALimbs);

  size_t GetLimbs() const noexcept { return FLimbs; }
  const uint64_t* GetModulus() const noexcept { return FN.data(); }
  uint64_t GetN0() const noexcept { return FN0; }
  // R mod n (one in Montgomery form) and R² mod n.
  const uint64_t* GetOne() const noexcept { return FOne.data(); }
  const uint64_t* GetRR() const noexcept { return FRR.data(); }
  // For moduli with an AVX-512 IFMA kernel: (2^(52K))² mod n, K the kernel's count of 52-bit limbs.
  const uint64_t* GetRR52() const noexcept { return FRR52.data(); }

  // R = A·B/R mod n. Operands below n; R may alias A or B.
  void Mul(uint64_t* R, const uint64_t* A, const uint64_t* B) const noexcept;
  void Sqr(uint64_t* R, const uint64_t* A) const noexcept;
  // R = T/R mod n for a double-width T < n·R (2·GetLimbs() limbs; T is overwritten).
  void Reduce(uint64_t* R, uint64_t* T) const noexcept;
  // X → X·R mod n and back.
  void ToMont(uint64_t* R, const uint64_t* A) const noexcept { Mul(R, A, FRR.data()); }
  void FromMont(uint64_t* R, const uint64_t* A) const noexcept;
  // Reduces a value of any ALimbs limbs modulo n, in constant time with respect to the value.
  void ModReduce(uint64_t* R, const uint64_t* A, size_t ALimbs) const noexcept;

  // R = A^E mod n with E of AExpLimbs limbs; A below n, plain (not Montgomery) form in and out.
  // Constant time with respect to A and E for a given exponent width.
  void ModExpConstTime(uint64_t* R, const uint64_t* A, const uint64_t* E, size_t AExpLimbs) const noexcept;
  // As ModExpConstTime for a public exponent: variable time, faster for short exponents.
  void ModExpPublic(uint64_t* R, const uint64_t* A, const uint64_t* E, size_t AExpLimbs) const noexcept;

  // Both CRT exponentiations of an RSA key: R1 = A1^E1 mod n1 and R2 = A2^E2 mod n2, with
  // exponents of AExpLimbs limbs each. Same guarantees as ModExpConstTime; kernels that can
  // interleave two independent products run them side by side.
  static void ModExpConstTime2(const TOmMontgomery& AMont1, uint64_t* R1, const uint64_t* A1,
                               const uint64_t* E1, const TOmMontgomery& AMont2, uint64_t* R2,
                               const uint64_t* A2, const uint64_t* E2, size_t AExpLimbs) noexcept;

  // The exponentiation with a hook asked before every exponent bit; false when cancelled.
  bool ModExpConstTime(uint64_t* R, const uint64_t* A, const uint64_t* E, size_t AExpLimbs,
                       const std::function<bool()>& ACancel) const;

private:
  using TMulFn = void (*)(uint64_t*, const uint64_t*, const uint64_t*, const uint64_t*, uint64_t, size_t);
  using TRedFn = void (*)(uint64_t*, uint64_t*, const uint64_t*, uint64_t, size_t);

  void SelectKernels() noexcept;

  size_t FLimbs = 0;
  uint64_t FN0 = 0;
  std::array<uint64_t, MaxLimbs> FN{};
  std::array<uint64_t, MaxLimbs> FOne{};
  std::array<uint64_t, MaxLimbs> FRR{};
  std::array<uint64_t, 32> FRR52{};
  TMulFn FMul = nullptr;
  TMulFn FSqr = nullptr; // called with both operands the same
  TRedFn FRed = nullptr;
  bool FIFMA = false;
};

// ---- fixed-width limb helpers (constant time unless noted) ----

// Big-endian bytes → exactly ALimbs limbs; false when the value needs more than ALimbs limbs.
bool LimbsFromBytes(uint64_t* R, size_t ALimbs, TByteSpan ABytes) noexcept;
// Exactly ASize big-endian bytes (I2OSP); false (output untouched) when the value needs more.
bool LimbsToBytes(const uint64_t* A, size_t ALimbs, uint8_t* AOut, size_t ASize) noexcept;
// Borrow-out of R = A − B.
uint64_t LimbsSub(uint64_t* R, const uint64_t* A, const uint64_t* B, size_t ALimbs) noexcept;
// Carry-out of R = A + B.
uint64_t LimbsAdd(uint64_t* R, const uint64_t* A, const uint64_t* B, size_t ALimbs) noexcept;
// All-ones when A < B.
uint64_t LimbsLessMask(const uint64_t* A, const uint64_t* B, size_t ALimbs) noexcept;
// All-ones when A == B.
uint64_t LimbsEqualMask(const uint64_t* A, const uint64_t* B, size_t ALimbs) noexcept;
// R = AMask ? A : B.
void LimbsSelect(uint64_t* R, uint64_t AMask, const uint64_t* A, const uint64_t* B, size_t ALimbs) noexcept;
// R (ALimbs + BLimbs limbs) = A · B, schoolbook; R must not alias.
void LimbsMul(uint64_t* R, const uint64_t* A, size_t ALimbs, const uint64_t* B, size_t BLimbs) noexcept;
// AR (AMLimbs limbs) = A mod M and, unless AQ is null, AQ (ALimbs limbs) = A / M, by binary long
// division whose operations do not depend on the values: for secret dividends and divisors
// (p − 1, φ(n), d), where the variable-time division of the classic numbers must not be used.
// M must be non-zero, AMLimbs at most TOmMontgomery::MaxLimbs; no output may alias an input.
void LimbsDivMod(uint64_t* AQ, uint64_t* AR, const uint64_t* A, size_t ALimbs, const uint64_t* M,
                 size_t AMLimbs) noexcept;

} // namespace zq
