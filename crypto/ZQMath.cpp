/*
 * Signed big-integer arithmetic on TLInt: 64-bit limbs, least significant first, with a used
 * Length and a Sign that is true for zero and above. Addition, multiplication, division and shifts
 * compute into local buffers and store through Assign, so a result may be the same object as an
 * operand. The helpers rely on limbs above Length being zero and on the top used limb being
 * nonzero, except for the value 0. Modular powers and Rabin-Miller run on TOmMontgomery.
 * LGenPrimeEx joins the parts, drawing random candidates and filtering them through LIsPrime.
 */
#include "crypto/ZQMath.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "common/ZQRandom.h"

namespace zq {

namespace {

__extension__ using u128 = unsigned __int128;

constexpr int MaxLimbs = ZQ_LINT_LIMBS;

[[noreturn]] void TooLarge() { throw EOmMathException("Number too large"); }

void Check(const TLInt& X) {
  // Length serves directly as a loop bound and an index into Digits, so a value outside the array
  // must be stopped before any limb is read.
  if (X.Length < 1 || X.Length > MaxLimbs) TooLarge();
}

// Drops zero limbs at the top (at least one stays) and gives zero the positive sign.
void Normalize(TLInt& X) {
  while (X.Length > 1 && X.Digits[static_cast<size_t>(X.Length - 1)] == 0) --X.Length;
  // LEqual also compares signs, so a negative zero would not equal a positive one.
  if (X.Length == 1 && X.Digits[0] == 0) X.Sign = true;
}

// Sets X from a little-endian limb array (which may lie inside X), clearing the limbs above.
void Assign(TLInt& X, const uint64_t* ALimbs, size_t ACount, bool ASign) {
  while (ACount > 1 && ALimbs[ACount - 1] == 0) --ACount;
  if (ACount > static_cast<size_t>(MaxLimbs)) TooLarge();
  ACount = std::max<size_t>(ACount, 1);
  // Only limbs up to the old Length can be nonzero, so clearing stops there. An out-of-range
  // Length says nothing about the contents, and then the whole array is treated as used.
  const size_t Old = X.Length >= 1 && X.Length <= MaxLimbs ? static_cast<size_t>(X.Length) : MaxLimbs;
  // The source may overlap the destination, so this has to be memmove, and the clearing below must
  // come after it.
  std::memmove(X.Digits.data(), ALimbs, ACount * sizeof(uint64_t));
  if (Old > ACount) std::memset(X.Digits.data() + ACount, 0, (Old - ACount) * sizeof(uint64_t));
  X.Length = static_cast<int32_t>(ACount);
  X.Sign = ASign;
  Normalize(X);
}

size_t Len(const TLInt& X) { return static_cast<size_t>(X.Length); }

int CompareMag(const TLInt& A, const TLInt& B) noexcept {
  // Signs are ignored. Comparing lengths first is valid only for trimmed numbers, where more limbs
  // means a larger magnitude.
  if (A.Length != B.Length) return A.Length > B.Length ? 1 : -1;
  for (size_t I = Len(A); I-- > 0;)
    if (A.Digits[I] != B.Digits[I]) return A.Digits[I] > B.Digits[I] ? 1 : -1;
  return 0;
}

// |R| = |A| + |B| with the given sign.
void AddMag(const TLInt& A, const TLInt& B, TLInt& R, bool ASign) {
  const size_t N = std::max(Len(A), Len(B));
  uint64_t Out[MaxLimbs + 1];
  uint64_t Carry = 0;
  for (size_t I = 0; I < N; ++I) {
    u128 S = static_cast<u128>(A.Digits[I]) + B.Digits[I] + Carry;
    Out[I] = static_cast<uint64_t>(S);
    Carry = static_cast<uint64_t>(S >> 64);
  }
  // The extra limb takes the last carry. Assign drops it when it is zero and throws when a nonzero
  // one does not fit MaxLimbs.
  Out[N] = Carry;
  Assign(R, Out, N + 1, ASign);
}

// |R| = |A| − |B| for |A| ≥ |B|, with the given sign.
void SubMag(const TLInt& A, const TLInt& B, TLInt& R, bool ASign) {
  uint64_t Out[MaxLimbs];
  // Reads B up to A's length, which works because B's unused limbs are zero. |A| ≥ |B| ensures
  // that no borrow is left at the end.
  LimbsSub(Out, A.Digits.data(), B.Digits.data(), Len(A));
  Assign(R, Out, Len(A), ASign);
}

void SignedAdd(const TLInt& A, const TLInt& B, bool ABSign, TLInt& R) {
  Check(A);
  Check(B);
  // ABSign stands in for B.Sign, so that LSub can negate B without copying it. For 3 + (−5) the
  // magnitudes are subtracted as 5 − 3 and the larger operand's sign gives −2.
  if (A.Sign == ABSign) {
    AddMag(A, B, R, A.Sign);
  } else if (CompareMag(A, B) >= 0) {
    SubMag(A, B, R, A.Sign);
  } else {
    SubMag(B, A, R, ABSign);
  }
}

// Knuth's algorithm D over 64-bit limbs: Q = U / V, Rem = U mod V (magnitudes).
void DivMag(const TLInt& U, const TLInt& V, uint64_t* Q, uint64_t* Rem) {
  const size_t M = Len(U), N = Len(V);
  std::fill(Q, Q + MaxLimbs, 0);
  std::fill(Rem, Rem + MaxLimbs, 0);
  // A smaller dividend gives quotient 0 and itself as remainder. Past this point M ≥ N, which the
  // loop bounds below need.
  if (CompareMag(U, V) < 0) {
    std::memcpy(Rem, U.Digits.data(), M * sizeof(uint64_t));
    return;
  }
  if (N == 1) {
    uint64_t R = 0;
    for (size_t I = M; I-- > 0;) {
      // R is below the divisor, so the quotient of this two-limb value fits one limb.
      u128 Cur = (static_cast<u128>(R) << 64) | U.Digits[I];
      Q[I] = static_cast<uint64_t>(Cur / V.Digits[0]);
      R = static_cast<uint64_t>(Cur % V.Digits[0]);
    }
    Rem[0] = R;
    return;
  }
  // Shifts both numbers until the divisor's top bit is set, which keeps the quotient estimates
  // close. The top limb must be nonzero, as the builtin is undefined for 0.
  const int Shift = __builtin_clzll(V.Digits[N - 1]);
  uint64_t Vn[MaxLimbs], Un[MaxLimbs + 1];
  for (size_t I = N - 1; I > 0; --I)
    Vn[I] = (V.Digits[I] << Shift) | (Shift ? V.Digits[I - 1] >> (64 - Shift) : 0);
  Vn[0] = V.Digits[0] << Shift;
  Un[M] = Shift ? U.Digits[M - 1] >> (64 - Shift) : 0;
  for (size_t I = M - 1; I > 0; --I)
    Un[I] = (U.Digits[I] << Shift) | (Shift ? U.Digits[I - 1] >> (64 - Shift) : 0);
  Un[0] = U.Digits[0] << Shift;

  for (size_t J = M - N + 1; J-- > 0;) {
    u128 Num = (static_cast<u128>(Un[J + N]) << 64) | Un[J + N - 1];
    u128 Qhat = Num / Vn[N - 1];
    u128 Rhat = Num % Vn[N - 1];
    // Lowers the estimate using the divisor's second limb, so it is at most one too large
    // afterwards. Once Rhat outgrows 64 bits the comparison can no longer succeed, hence the
    // break.
    while (Qhat >> 64 || Qhat * Vn[N - 2] > ((Rhat << 64) | Un[J + N - 2])) {
      --Qhat;
      Rhat += Vn[N - 1];
      if (Rhat >> 64) break;
    }
    // Multiply and subtract.
    uint64_t Borrow = 0, Carry = 0;
    for (size_t I = 0; I < N; ++I) {
      u128 P = Qhat * Vn[I] + Carry;
      Carry = static_cast<uint64_t>(P >> 64);
      u128 D = static_cast<u128>(Un[I + J]) - static_cast<uint64_t>(P) - Borrow;
      Un[I + J] = static_cast<uint64_t>(D);
      // A negative difference wraps in 128 bits, so bit 64 is set exactly when a borrow is due.
      Borrow = static_cast<uint64_t>(D >> 64) & 1;
    }
    u128 D = static_cast<u128>(Un[J + N]) - Carry - Borrow;
    Un[J + N] = static_cast<uint64_t>(D);
    Q[J] = static_cast<uint64_t>(Qhat);
    if ((D >> 64) & 1) {
      // Qhat was one too large: add the divisor back.
      --Q[J];
      uint64_t C = 0;
      for (size_t I = 0; I < N; ++I) {
        u128 S = static_cast<u128>(Un[I + J]) + Vn[I] + C;
        Un[I + J] = static_cast<uint64_t>(S);
        C = static_cast<uint64_t>(S >> 64);
      }
      Un[J + N] += C;
    }
  }
  // Undoes the normalizing shift: the quotient is unaffected by it, but the remainder was scaled
  // along with the operands.
  for (size_t I = 0; I < N; ++I) Rem[I] = (Un[I] >> Shift) | (Shift ? Un[I + 1] << (64 - Shift) : 0);
  SecureZero(Un, sizeof Un);
}

} // namespace

// ---- lifecycle and conversions ----

void LCreate(PLInt& X) { X = std::make_unique<TLInt>(); }

void LDestroy(PLInt& X) { X.reset(); }

void LZero(TLInt& X) {
  // Clears the whole array rather than Length limbs, so it works on a number whose Length is out
  // of range.
  X.Digits.fill(0);
  X.Length = 1;
  X.Sign = true;
}

void LCopy(TLInt& ADest, const TLInt& ASrc) {
  Check(ASrc);
  if (&ADest != &ASrc) ADest = ASrc;
}

void LTrim(TLInt& X) {
  Check(X);
  Normalize(X);
}

void LSwap(TLInt& A, TLInt& B) {
  // Both checks come before the swap, so an exception leaves the two numbers as they were.
  Check(A);
  Check(B);
  std::swap(A, B);
}

int LLength32(const TLInt& X) noexcept {
  const uint64_t Top = X.Digits[Len(X) - 1];
  // Counts 32-bit digits: two for each limb, less one when the top limb's upper half is empty.
  // Zero counts as one digit.
  const int Count = 2 * X.Length - ((Top >> 32) == 0 ? 1 : 0);
  return Count < 1 ? 1 : Count;
}

void LInit(TLInt& X, std::string_view AHex) {
  bool Negative = false;
  if (!AHex.empty() && AHex[0] == '-') {
    Negative = true;
    AHex.remove_prefix(1);
  }
  std::string Digits(AHex);
  // Hex decoding needs whole octets, so "ABC" is read as "0ABC".
  if (Digits.size() % 2) Digits.insert(Digits.begin(), '0');
  TBytes Bytes = HexDecode(Digits);
  BytesToLInt(X, Bytes);
  X.Sign = !Negative;
  Normalize(X);
}

std::string LToStr(const TLInt& X) {
  Check(X);
  TBytes Bytes = LIntToBytes(X);
  // Zero has no octets, so it gets its text here. At most one leading 0 can appear otherwise, as
  // the octets are already minimal: 0x0A is written as "A".
  std::string Hex = Bytes.empty() ? "0" : HexEncode(Bytes);
  if (Hex.size() > 1 && Hex[0] == '0') Hex.erase(0, 1);
  return X.Sign ? Hex : "-" + Hex;
}

void LGenerate(TLInt& X, int ALimbs) {
  // ALimbs counts 32-bit digits here, four octets each, not the 64-bit limbs of TLInt.
  if (ALimbs < 1 || ALimbs > MAXDIGIT) TooLarge();
  TBytes Bytes = TOmRandom::Default().Generate(static_cast<size_t>(ALimbs) * 4);
  BytesToLInt(X, Bytes);
  SecureZero(Bytes);
}

void PointerToLInt(TLInt& X, const uint8_t* ABuffer, size_t ASize) {
  if (ASize > ZQ_LINT_MAX_BYTES || (ABuffer == nullptr && ASize > 0)) TooLarge();
  uint64_t Limbs[MaxLimbs];
  // Rounds up to whole limbs, so 9 octets take 2. Empty input still takes one limb, because Length
  // is never below 1.
  const size_t Count = std::max<size_t>((ASize + 7) / 8, 1);
  LimbsFromBytes(Limbs, Count, TByteSpan(ABuffer, ASize));
  Assign(X, Limbs, Count, true);
  SecureZero(Limbs, sizeof Limbs);
}

void BytesToLInt(TLInt& X, TByteSpan ABytes) { PointerToLInt(X, ABytes.data(), ABytes.size()); }

void LIntToPointer(const TLInt& X, uint8_t* ABuffer, size_t& ASize) {
  Check(X);
  // Writes whole 32-bit digits, with leading zeros where needed: 0x1234 takes 4 octets here but 2
  // in LIntToPointerTrunc. ASize enters as the capacity and leaves as the count written; it is
  // unchanged when an exception is thrown.
  const size_t Needed = 4 * static_cast<size_t>(LLength32(X));
  if (ABuffer == nullptr) throw EFerrotypeError("Buffer cannot be empty");
  if (ASize < Needed) throw EOmMathException("Output buffer too small");
  LimbsToBytes(X.Digits.data(), Len(X), ABuffer, Needed);
  ASize = Needed;
}

void LIntToPointerTrunc(const TLInt& X, uint8_t* ABuffer, size_t& ASize) {
  Check(X);
  TBytes Bytes = LIntToBytes(X);
  if (ABuffer == nullptr) throw EFerrotypeError("Buffer cannot be empty");
  if (ASize < Bytes.size()) throw EOmMathException("Output buffer too small");
  std::copy(Bytes.begin(), Bytes.end(), ABuffer);
  ASize = Bytes.size();
}

TBytes LIntToBytes(const TLInt& X) {
  Check(X);
  // Rounds the bit count up to octets. Zero has no bits and returns an empty array.
  const size_t Bytes = (static_cast<size_t>(LBitCount(X)) + 7) / 8;
  TBytes Out(Bytes);
  LimbsToBytes(X.Digits.data(), Len(X), Out.data(), Bytes);
  return Out;
}

// ---- arithmetic ----

void LAdd(const TLInt& A, const TLInt& B, TLInt& C) { SignedAdd(A, B, B.Sign, C); }

void LSub(const TLInt& A, const TLInt& B, TLInt& C) {
  // Zero must stay positive when negated, in keeping with the sign rule for zero.
  const bool Negated = LNull(B) ? true : !B.Sign;
  SignedAdd(A, B, Negated, C);
}

void LInc(TLInt& A) {
  // A default-constructed TLInt holds 1, which LDec, LGCD and the prime checks use as well.
  TLInt One;
  LAdd(A, One, A);
}

void LDec(TLInt& A) {
  TLInt One;
  LSub(A, One, A);
}

void LMult(const TLInt& A, const TLInt& B, TLInt& C) {
  Check(A);
  Check(B);
  // A product of m and n limbs may need only m + n − 1, so one limb over the limit is let through
  // here, and Assign throws if it turns out to be used.
  if (Len(A) + Len(B) > static_cast<size_t>(MaxLimbs) + 1) TooLarge();
  uint64_t Out[2 * MaxLimbs];
  LimbsMul(Out, A.Digits.data(), Len(A), B.Digits.data(), Len(B));
  Assign(C, Out, Len(A) + Len(B), A.Sign == B.Sign);
  SecureZero(Out, sizeof Out);
}

void LDiv(const TLInt& A, const TLInt& B, TLInt& Q, TLInt& R) {
  Check(A);
  Check(B);
  if (LNull(B)) throw EOmMathException("Division by zero");
  uint64_t Qd[MaxLimbs], Rd[MaxLimbs];
  DivMag(A, B, Qd, Rd);
  // Both signs are read before anything is stored, since Q or R may be A or B. Division rounds
  // towards zero: −7 / 2 gives −3 with remainder −1.
  const bool QSign = A.Sign == B.Sign, RSign = A.Sign;
  Assign(Q, Qd, MaxLimbs, QSign);
  Assign(R, Rd, MaxLimbs, RSign);
  SecureZero(Rd, sizeof Rd);
}

void LMod(const TLInt& A, const TLInt& N, TLInt& R) {
  TLInt Q, Rem;
  LDiv(A, N, Q, Rem);
  // Moves a negative remainder into the range 0 to |N| − 1: −7 mod 3 leaves −1 and becomes 3 − 1 =
  // 2.
  if (!Rem.Sign && !LNull(Rem)) {
    TLInt AbsN = N;
    AbsN.Sign = true;
    Rem.Sign = true;
    SubMag(AbsN, Rem, Rem, true);
  }
  R = Rem;
}

void LModEx(TLInt& A, const TLInt& N) { LMod(A, N, A); }

void LModSh(TLInt& X, uint32_t ADivisor, uint32_t& ARemainder) {
  Check(X);
  if (ADivisor == 0) throw EOmMathException("Division by zero");
  uint64_t R = 0;
  for (size_t I = Len(X); I-- > 0;) {
    // The running remainder is below ADivisor, so each partial quotient fits one limb and can
    // replace the limb just read.
    u128 Cur = (static_cast<u128>(R) << 64) | X.Digits[I];
    X.Digits[I] = static_cast<uint64_t>(Cur / ADivisor);
    R = static_cast<uint64_t>(Cur % ADivisor);
  }
  ARemainder = static_cast<uint32_t>(R);
  Normalize(X);
}

void LMultSh(const TLInt& A, uint32_t AFactor, TLInt& C) {
  TLInt F;
  F.Digits[0] = AFactor;
  LMult(A, F, C);
}

void LShl(TLInt& X) { LShiftLeft(X, 1); }

void LShr(TLInt& X) { LShrEx(X, 1, X); }

void LShlEx(const TLInt& X, int ABits, TLInt& C) {
  Check(X);
  if (ABits < 0) return LShrEx(X, -ABits, C);
  const size_t Words = static_cast<size_t>(ABits) / 64, Bits = static_cast<size_t>(ABits) % 64;
  // Keeps the highest index written, Len(X) + Words, inside Out. A result that really needs more
  // than MaxLimbs limbs is refused by Assign.
  if (Len(X) + Words > static_cast<size_t>(MaxLimbs) + 1) TooLarge();
  uint64_t Out[MaxLimbs + 2] = {};
  for (size_t I = 0; I < Len(X); ++I) {
    Out[I + Words] |= X.Digits[I] << Bits;
    if (Bits) Out[I + Words + 1] |= X.Digits[I] >> (64 - Bits);
  }
  Assign(C, Out, Len(X) + Words + 1, X.Sign);
}

void LShrEx(const TLInt& X, int ABits, TLInt& C) {
  Check(X);
  if (ABits < 0) return LShlEx(X, -ABits, C);
  const size_t Words = static_cast<size_t>(ABits) / 64, Bits = static_cast<size_t>(ABits) % 64;
  uint64_t Out[MaxLimbs] = {};
  // A shift past the top skips the loop and leaves 0. Only the magnitude is shifted, so −5 shifted
  // right by 1 is −2.
  for (size_t I = Words; I < Len(X); ++I) {
    Out[I - Words] |= X.Digits[I] >> Bits;
    if (Bits && I - Words > 0) Out[I - Words - 1] |= X.Digits[I] << (64 - Bits);
  }
  Assign(C, Out, Len(X), X.Sign);
}

// One digit is 32 bits, half a limb.
void LShlNum(TLInt& X, int ADigits) { LShlEx(X, 32 * ADigits, X); }

void LShrNum(TLInt& X, int ADigits) { LShrEx(X, 32 * ADigits, X); }

void LShiftLeft(TLInt& X, int ABits) { LShlEx(X, ABits, X); }

// ---- comparisons and bits ----

bool LGreater(const TLInt& A, const TLInt& B) noexcept { return CompareMag(A, B) > 0; }

bool LEqual(const TLInt& A, const TLInt& B) noexcept { return CompareMag(A, B) == 0 && A.Sign == B.Sign; }

bool LEven(const TLInt& X) noexcept { return (X.Digits[0] & 1) == 0; }

bool LNull(const TLInt& X) noexcept {
  for (size_t I = 0; I < Len(X); ++I)
    if (X.Digits[I]) return false;
  return true;
}

int LBitCount(const TLInt& X) noexcept {
  // The top nonzero limb decides: for 5, in limb 0 with 61 leading zeros, the result is 64 − 61 =
  // 3.
  for (size_t I = Len(X); I-- > 0;)
    if (X.Digits[I]) return static_cast<int>(I * 64 + 64 - static_cast<size_t>(__builtin_clzll(X.Digits[I])));
  return 0;
}

bool LGetBit(const TLInt& X, int ABit) noexcept {
  if (ABit < 0 || ABit >= MaxLimbs * 64) return false;
  return (X.Digits[static_cast<size_t>(ABit) / 64] >> (ABit % 64)) & 1;
}

bool LBitSet(const TLInt& X, int ABit) noexcept { return LGetBit(X, ABit); }

void LSetBit(TLInt& X, int ABit, bool AValue) {
  if (ABit < 0 || ABit >= MaxLimbs * 64) TooLarge();
  const size_t Limb = static_cast<size_t>(ABit) / 64;
  const uint64_t Mask = uint64_t{1} << (ABit % 64);
  if (AValue)
    X.Digits[Limb] |= Mask;
  else
    X.Digits[Limb] &= ~Mask;
  // Length grows to take in the new bit. When a bit above the top is cleared instead, Normalize
  // takes the growth back.
  X.Length = std::max<int32_t>(X.Length, static_cast<int32_t>(Limb + 1));
  Normalize(X);
}

// ---- number theory ----

void LGCD(const TLInt& A, const TLInt& B, TLInt& AGCD, TLInt& AInverse) {
  Check(A);
  Check(B);
  // Extended Euclid on (A mod B, B) keeping only the coefficient of A.
  auto R0 = std::make_unique<TLInt>(), R1 = std::make_unique<TLInt>();
  auto S0 = std::make_unique<TLInt>(), S1 = std::make_unique<TLInt>();
  auto Q = std::make_unique<TLInt>(), Rem = std::make_unique<TLInt>(), T = std::make_unique<TLInt>();
  TLInt AbsB = B;
  AbsB.Sign = true;
  if (LNull(AbsB)) {
    *R0 = A;
    R0->Sign = true;
    AGCD = *R0;
    LZero(AInverse);
    return;
  }
  LMod(A, AbsB, *R1);
  *R0 = AbsB;
  LZero(*S0); // S1 holds 1: coefficient of A in R1
  // Invariant: Si·A ≡ Ri (mod B).
  while (!LNull(*R1)) {
    // For A = 3, B = 7: 7 = 2·3 + 1 gives the coefficient 0 − 2·1 = −2, so −2·3 ≡ 1. The next
    // remainder is 0 and the loop ends with R0 = 1 and S0 = −2, which LMod turns into the inverse
    // 5.
    LDiv(*R0, *R1, *Q, *Rem);
    LMult(*Q, *S1, *T);
    LSub(*S0, *T, *T);
    // The swaps move the pairs along without copying limbs; the values no longer needed end up in
    // Rem and T as scratch space.
    std::swap(R0, R1);
    std::swap(R1, Rem);
    std::swap(S0, S1);
    std::swap(S1, T);
  }
  AGCD = *R0;
  TLInt One;
  if (LEqual(*R0, One))
    LMod(*S0, AbsB, AInverse);
  else
    LZero(AInverse);
}

void LMMontgomeryMul(const TLInt& A, const TLInt& B, const TLInt& N, int ALimbs, uint64_t AN0, TLInt& R) {
  Check(A);
  Check(B);
  Check(N);
  TOmMontgomery Ctx;
  // The caller's limb count and AN0 must agree with what the context derives from N; otherwise the
  // operands were prepared for another modulus or width.
  if (ALimbs < 1 || ALimbs > MaxLimbs || !Ctx.Init(N.Digits.data(), static_cast<size_t>(ALimbs)) ||
      Ctx.GetLimbs() != static_cast<size_t>(ALimbs) || Ctx.GetN0() != AN0)
    throw EOmMathException("Invalid modulus");
  if (Len(A) > Ctx.GetLimbs() || Len(B) > Ctx.GetLimbs()) TooLarge();
  uint64_t Out[MaxLimbs];
  Ctx.Mul(Out, A.Digits.data(), B.Digits.data());
  Assign(R, Out, Ctx.GetLimbs(), true);
}

bool LMModPower(const TLInt& ABase, const TLInt& AExponent, const TLInt& AModulus, TLInt& R,
                bool ARaiseOnCancel, const TZQMathCancelCallback& ACancel, void* ACancelData) {
  Check(ABase);
  Check(AExponent);
  Check(AModulus);
  if (LNull(AModulus)) throw EOmMathException("Division by zero");
  // Montgomery arithmetic needs a modulus that is coprime to the limb base, hence odd.
  if (LEven(AModulus)) throw EOmMathException("Even modulus");
  auto Ctx = std::make_unique<TOmMontgomery>();
  Ctx->Init(AModulus.Digits.data(), Len(AModulus));
  const size_t L = Ctx->GetLimbs();
  auto Base = std::make_unique<TLInt>();
  LMod(ABase, AModulus, *Base);
  uint64_t Out[MaxLimbs];
  std::function<bool()> Hook;
  // Without a callback the hook stays empty. On cancellation R is not written, and ARaiseOnCancel
  // chooses between an exception and false.
  if (ACancel) Hook = [&] { return ACancel(ACancelData); };
  if (!Ctx->ModExpConstTime(Out, Base->Digits.data(), AExponent.Digits.data(), Len(AExponent), Hook)) {
    if (ARaiseOnCancel) throw EOmMathException("Mathematical operation canceled");
    return false;
  }
  // x^0 = 1 even modulo 1; the Montgomery result is already reduced.
  Assign(R, Out, L, true);
  SecureZero(Out, sizeof Out);
  return true;
}

namespace {

const std::array<uint32_t, 512>& SmallPrimes() {
  static const std::array<uint32_t, 512> Primes = [] {
    std::array<uint32_t, 512> P{};
    size_t Count = 0;
    for (uint32_t C = 2; Count < P.size(); ++C) {
      bool Prime = true;
      // Dividing by the primes found so far, up to the square root of C, is enough to decide C.
      for (size_t I = 0; I < Count && P[I] * P[I] <= C; ++I)
        if (C % P[I] == 0) {
          Prime = false;
          break;
        }
      if (Prime) P[Count++] = C;
    }
    return P;
  }();
  return Primes;
}

} // namespace

namespace {

// X mod P for a small prime P (below 2^16) without a division instruction, whose timing can
// depend on the operands: the remainder is carried through 32-bit halves of the limbs and each
// step reduced by Barrett's method with the reciprocal floor(2^64 / P).
uint64_t SmallRemainder(const uint64_t* ALimbs, size_t ACount, uint32_t P) noexcept {
  // For P = 2 this is 2^63 − 1, one less than 2^64 / 2; the correction in Step makes up for it.
  const uint64_t Mu = ~uint64_t{0} / P;
  uint64_t R = 0;
  auto Step = [&](uint64_t AHalf) {
    const uint64_t V = (R << 32) | AHalf; // below P·2^32
    const uint64_t Q = static_cast<uint64_t>((static_cast<u128>(V) * Mu) >> 64);
    uint64_t T = V - Q * P; // below 2P
    // An estimate may be one short: for P = 7 and V = 14 it gives Q = 1 and T = 7, and the mask
    // then subtracts 7 without a branch.
    const uint64_t Over = 0 - static_cast<uint64_t>(T >= P);
    T -= P & Over;
    R = T;
  };
  for (size_t I = ACount; I-- > 0;) {
    Step(ALimbs[I] >> 32);
    Step(ALimbs[I] & 0xFFFFFFFF);
  }
  return R;
}

} // namespace

// Rabin-Miller over the fixed-width Montgomery arithmetic of X: the exponentiation is the
// constant-time one, and the squarings that follow all run and are judged by masks, so that for
// a candidate that passes, the work depends on X only through its width and the number s of
// factors two of X − 1 (which the test inherently exposes). A candidate refused is discarded.
bool LRabinMillerPrimeTest(const TLInt& X, int ARounds, bool ARaiseOnCancel,
                           const TZQMathCancelCallback& ACancel, void* ACancelData) {
  Check(X);
  TLInt Two;
  Two.Digits[0] = 2;
  if (!LGreater(X, Two)) return LEqual(X, Two);
  if (LEven(X)) return false;
  // For 3 the range [2, X − 2] is empty and the draw below would never end.
  if (X.Length == 1 && X.Digits[0] == 3) return true;
  auto Ctx = std::make_unique<TOmMontgomery>();
  if (!Ctx->Init(X.Digits.data(), Len(X))) return false;
  const size_t L = Ctx->GetLimbs();
  struct TWork {
    uint64_t XMinus1[MaxLimbs], D[MaxLimbs], Base[MaxLimbs], Y[MaxLimbs], MinusOne[MaxLimbs],
        Wide[2 * MaxLimbs];
    ~TWork() { SecureZero(this, sizeof *this); }
  };
  auto W = std::make_unique<TWork>();
  std::memcpy(W->XMinus1, X.Digits.data(), L * sizeof(uint64_t));
  // Clearing the low bit of an odd number subtracts 1 without any borrow.
  W->XMinus1[0] &= ~uint64_t{1}; // X is odd
  // X − 1 = 2^s · d with d odd.
  size_t S = 0;
  while (((W->XMinus1[S / 64] >> (S % 64)) & 1) == 0) ++S;
  for (size_t I = 0; I < L; ++I) {
    const size_t From = I + S / 64, Shift = S % 64;
    uint64_t V = From < L ? W->XMinus1[From] >> Shift : 0;
    if (Shift != 0 && From + 1 < L) V |= W->XMinus1[From + 1] << (64 - Shift);
    W->D[I] = V;
  }
  // Kept in Montgomery form, like One and Y, so the comparisons below need no conversion back.
  Ctx->ToMont(W->MinusOne, W->XMinus1);
  const uint64_t* One = Ctx->GetOne();
  uint64_t TwoLimbs[MaxLimbs] = {2};
  std::function<bool()> Hook;
  if (ACancel) Hook = [&] { return ACancel(ACancelData); };
  for (int Round = 0; Round < ARounds; ++Round) {
    // A random base in [2, X − 2]: 2L random limbs reduced modulo X (the bias is negligible);
    // the rare draw outside the range is drawn again.
    do {
      TBytes Random = TOmRandom::Default().Generate(2 * L * 8);
      LimbsFromBytes(W->Wide, 2 * L, Random);
      SecureZero(Random);
      Ctx->ModReduce(W->Base, W->Wide, 2 * L);
    } while (LimbsLessMask(W->Base, TwoLimbs, L) != 0 || LimbsLessMask(W->Base, W->XMinus1, L) == 0);
    if (!Ctx->ModExpConstTime(W->Y, W->Base, W->D, L, Hook)) {
      if (ARaiseOnCancel) throw EOmMathException("Mathematical operation canceled");
      // The same answer as for a composite, so a caller that must tell the two apart has to set
      // ARaiseOnCancel.
      return false;
    }
    Ctx->ToMont(W->Y, W->Y);
    // X passes for this base when y = 1, or when −1 appears among y, y², …, y^(2^(s−1)).
    uint64_t Passed = LimbsEqualMask(W->Y, One, L) | LimbsEqualMask(W->Y, W->MinusOne, L);
    // For X = 13, X − 1 = 2^2·3. Base 2 gives 2^3 = 8, neither 1 nor −1; the single squaring gives
    // 64 mod 13 = 12, which is −1, so 13 passes.
    for (size_t I = 1; I < S; ++I) {
      Ctx->Sqr(W->Y, W->Y);
      Passed |= LimbsEqualMask(W->Y, W->MinusOne, L);
    }
    if (Passed == 0) return false;
  }
  return true;
}

bool LIsPrime(const TLInt& X, int ARounds, bool ARaiseOnCancel, const TZQMathCancelCallback& ACancel,
              void* ACancelData) {
  Check(X);
  // Trial division. A candidate stops at its first small factor, and is then refused and thrown
  // away (unless it is that prime); one that goes on to Rabin-Miller has had every remainder
  // computed without a division instruction.
  for (uint32_t P : SmallPrimes())
    if (SmallRemainder(X.Digits.data(), Len(X), P) == 0) return X.Length == 1 && X.Digits[0] == P;
  return LRabinMillerPrimeTest(X, ARounds, ARaiseOnCancel, ACancel, ACancelData);
}

void LGenPrime(TLInt& X, int ALimbs) {
  TLInt Unit;
  // Zero tells LGenPrimeEx to skip the exponent check.
  LZero(Unit);
  LGenPrimeEx(X, ALimbs, Unit);
}

namespace {

// gcd(X − 1, E) = 1 for a secret odd candidate X. A one-limb exponent (65537 and the like) is
// reduced against X − 1 in constant time, so no division runs over the candidate itself.
bool CoprimeToExponentMinusOne(const TLInt& X, const TLInt& AExponent) {
  if (AExponent.Length > 1) {
    TLInt XMinus1 = X, G, Inv, One;
    LDec(XMinus1);
    LGCD(XMinus1, AExponent, G, Inv);
    return LEqual(G, One);
  }
  uint64_t XMinus1[MaxLimbs], R = 0;
  const size_t L = static_cast<size_t>(std::max(X.Length, 1));
  std::memcpy(XMinus1, X.Digits.data(), L * sizeof(uint64_t));
  XMinus1[0] &= ~uint64_t{1}; // X is odd
  LimbsDivMod(nullptr, &R, XMinus1, L, AExponent.Digits.data(), 1);
  SecureZero(XMinus1, sizeof XMinus1);
  // gcd(X − 1, E) equals gcd((X − 1) mod E, E). With E = 3, X = 7 leaves 0 and gcd 3, so it is
  // refused; X = 11 leaves 1 and is accepted.
  return std::gcd(R, AExponent.Digits[0]) == 1;
}

} // namespace

void LGenPrimeEx(TLInt& X, int ALimbs, const TLInt& AExponent) {
  if (ALimbs < 2 || ALimbs > MAXDIGIT) TooLarge();
  const int Bits = 32 * ALimbs;
  // A nonzero AExponent must be odd: X − 1 is even, so no candidate is coprime to an even exponent
  // and the loop would not end.
  const bool CheckExponent = !LNull(AExponent);
  for (;;) {
    LGenerate(X, ALimbs);
    // With the top two bits set, X is at least 3/4 of 2^Bits, so the product of two such primes
    // has the full 2·Bits bits. The low bit makes X odd, as CoprimeToExponentMinusOne expects.
    LSetBit(X, Bits - 1, true);
    LSetBit(X, Bits - 2, true);
    LSetBit(X, 0, true);
    if (CheckExponent && !CoprimeToExponentMinusOne(X, AExponent)) continue;
    if (LIsPrime(X)) return;
  }
}

} // namespace zq
