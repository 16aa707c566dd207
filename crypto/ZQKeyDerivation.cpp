/*
 * Turns a password and a salt into key octets by repeated hashing. The derivations that take an
 * iteration count check it first, and a hash algorithm without a known block size is refused.
 * PBKDF1 cuts its key from one digest; the others append digest-sized blocks until ALength is
 * reached and cut the last one. PBKDF2 gets its blocks from THMACRunner, which copies two prepared
 * hash states for each MAC, while the rest drive one TOmBuiltInHashFunction directly. Digests come
 * back as plain TBytes, so they are wiped here after use.
 */
#include "crypto/ZQKeyDerivation.h"

#include <algorithm>
#include <cstring>

#include "common/ZQStrUtils.h"
#include "crypto/ZQConstants.h"
#include "crypto/ZQHashFunction.h"

namespace zq {

namespace {

// Input block size of the digest (RFC 2104 "B", RFC 7292 "v").
size_t HashBlockSize(int32_t AHashAlgorithm) {
  switch (AHashAlgorithm) {
  case ZQ_ALGORITHM_DGST_MD2:
    return 16;
  case ZQ_ALGORITHM_DGST_MD5:
  case ZQ_ALGORITHM_DGST_SHA1:
  case ZQ_ALGORITHM_DGST_SHA224:
  case ZQ_ALGORITHM_DGST_SHA256:
  case ZQ_ALGORITHM_DGST_RIPEMD160:
    return 64;
  case ZQ_ALGORITHM_DGST_SHA384:
  case ZQ_ALGORITHM_DGST_SHA512:
    return 128;
  default:
    throw EOmKeyDerivationError(Format("Unsupported hash algorithm %d for key derivation", AHashAlgorithm));
  }
}

size_t HashSize(int32_t AHashAlgorithm) {
  // Called only for its exception: an unsupported algorithm must stop here, because
  // GetDigestSizeBits reports 0 for it and a zero size would reach the block loops.
  HashBlockSize(AHashAlgorithm);
  return static_cast<size_t>(TOmHashFunction::GetDigestSizeBits(AHashAlgorithm) / 8);
}

// Wipes a digest the engine handed out once it has been used.
struct TWipeOnExit {
  // Held by reference, so after a swap the destructor wipes whatever the variable holds at scope
  // exit, not the buffer it started with.
  TBytes& FBytes;
  ~TWipeOnExit() { SecureZero(FBytes); }
};

// HMAC with the keyed inner and outer states computed once: PBKDF2 runs it up to millions of
// times with the same key, and copying a prepared state costs far less than keying anew.
class THMACRunner {
public:
  THMACRunner(int32_t AHashAlgorithm, TByteSpan AKey) : FInner(AHashAlgorithm), FOuter(AHashAlgorithm) {
    const size_t Block = HashBlockSize(AHashAlgorithm);
    TSecureBytes Key(AKey.begin(), AKey.end());
    // A key of exactly one block is used as it is; only a longer one is replaced by its digest,
    // which the resize below then fills up with zeros.
    if (Key.size() > Block) {
      TBytes Digest = TOmHashFunction::Hash(AHashAlgorithm, AKey.data(), AKey.size());
      Key.assign(Digest.begin(), Digest.end());
      SecureZero(Digest);
    }
    Key.resize(Block, 0);
    TSecureBytes Pad(Block);
    for (size_t I = 0; I < Block; ++I) Pad[I] = static_cast<uint8_t>(Key[I] ^ 0x36);
    // Each pad fills exactly one input block, so this state and the outer one have already
    // absorbed the whole key and Run never needs it again.
    FInner.Update(Pad.data(), Pad.size());
    for (size_t I = 0; I < Block; ++I) Pad[I] = static_cast<uint8_t>(Key[I] ^ 0x5C);
    FOuter.Update(Pad.data(), Pad.size());
  }

  // The MAC of AData into AOut (the digest size).
  void Run(const uint8_t* AData, size_t ASize, uint8_t* AOut) {
    // The copy leaves FInner untouched for the next call and brings the algorithm along with the
    // state.
    FWork = FInner;
    FWork.Update(AData, ASize);
    TBytes Inner = FWork.Finish();
    TWipeOnExit WipeInner{Inner};
    FWork = FOuter;
    FWork.Update(Inner.data(), Inner.size());
    TBytes Mac = FWork.Finish();
    TWipeOnExit WipeMac{Mac};
    // AOut is written only after AData has been consumed, so both may be the same buffer, as in
    // PBKDF2's inner loop.
    std::memcpy(AOut, Mac.data(), Mac.size());
  }

private:
  TOmBuiltInHashFunction FInner;
  TOmBuiltInHashFunction FOuter;
  // The algorithm named here has no effect on results: the class has no default constructor, and
  // Run overwrites FWork before each use.
  TOmBuiltInHashFunction FWork{ZQ_ALGORITHM_DGST_SHA1};
};

} // namespace

void CheckIterationCount(int64_t AIterations) {
  if (AIterations < 1 || AIterations > static_cast<int64_t>(ZQ_MAX_KDF_ITERATIONS))
    throw EOmKeyDerivationError(Format("Iteration count %s is out of range", std::to_string(AIterations)));
}

TSecureBytes PBKDF1(int32_t AHashAlgorithm, TByteSpan APassword, TByteSpan ASalt, int64_t AIterations,
                    size_t ALength) {
  CheckIterationCount(AIterations);
  const size_t Size = HashSize(AHashAlgorithm);
  if (ALength > Size) throw EOmKeyDerivationError("Derived key too long");
  TOmBuiltInHashFunction Hash(AHashAlgorithm);
  Hash.Update(APassword.data(), APassword.size());
  Hash.Update(ASalt.data(), ASalt.size());
  TBytes T = Hash.Finish();
  TWipeOnExit WipeT{T};
  // The hash of password and salt above counts as iteration 1, so a count of 1 skips this loop.
  for (int64_t I = 1; I < AIterations; ++I) {
    Hash.Reset();
    Hash.Update(T.data(), T.size());
    TBytes Next = Hash.Finish();
    // Wiped before the swap, so that Next releases only zeros when it goes out of scope.
    SecureZero(T);
    T.swap(Next);
  }
  return TSecureBytes(T.begin(), T.begin() + static_cast<std::ptrdiff_t>(ALength));
}

TSecureBytes PBKDF2(int32_t AHashAlgorithm, TByteSpan APassword, TByteSpan ASalt, int64_t AIterations,
                    size_t ALength) {
  CheckIterationCount(AIterations);
  if (ALength == 0 || ALength > ZQ_MAX_PBKDF2_KEY_LENGTH)
    throw EOmKeyDerivationError("Invalid derived key length");
  const size_t Size = HashSize(AHashAlgorithm);
  THMACRunner Mac(AHashAlgorithm, APassword);
  TSecureBytes Out;
  TSecureBytes Msg(ASalt.begin(), ASalt.end());
  // Room for the block number, which is rewritten big-endian for each block: block 1 ends the
  // message with 00 00 00 01.
  Msg.resize(ASalt.size() + 4);
  TSecureBytes U(Size), T(Size);
  // With SHA-1 and ALength 32, block 1 gives 20 octets and block 2 the remaining 12.
  for (uint32_t Block = 1; Out.size() < ALength; ++Block) {
    // RFC 8018 §5.2: U1 = PRF(P, S || INT(i)), Uj = PRF(P, Uj-1), T = U1 ^ ... ^ Uc.
    for (int K = 0; K < 4; ++K)
      Msg[ASalt.size() + static_cast<size_t>(K)] = static_cast<uint8_t>(Block >> (24 - 8 * K));
    Mac.Run(Msg.data(), Msg.size(), U.data());
    T = U;
    for (int64_t J = 1; J < AIterations; ++J) {
      Mac.Run(U.data(), U.size(), U.data());
      for (size_t I = 0; I < Size; ++I) T[I] ^= U[I];
    }
    Out.insert(Out.end(), T.begin(),
               T.begin() + static_cast<std::ptrdiff_t>(std::min(Size, ALength - Out.size())));
  }
  return Out;
}

TSecureBytes PKCS12DeriveKey(int32_t AHashAlgorithm, TByteSpan APassword, TByteSpan ASalt,
                             int64_t AIterations, TZQPKCS12KeyPurpose APurpose, size_t ALength) {
  CheckIterationCount(AIterations);
  const size_t V = HashBlockSize(AHashAlgorithm);
  const size_t U = HashSize(AHashAlgorithm);
  if (ALength == 0 || ALength > ZQ_MAX_PBKDF2_KEY_LENGTH)
    throw EOmKeyDerivationError("Invalid derived key length");
  // RFC 7292 B.2 steps 1-4: D, then I = S || P with S and P each repeated to a multiple of v.
  auto Repeat = [V](TByteSpan ASource) {
    TSecureBytes Result;
    // An empty salt or password adds nothing to I; returning here also avoids the modulo by zero
    // below.
    if (ASource.empty()) return Result;
    // Rounds up to whole blocks: with V = 64, an 8-octet salt is repeated to 64 octets and a
    // 65-octet one to 128.
    const size_t Length = V * ((ASource.size() + V - 1) / V);
    Result.resize(Length);
    for (size_t I = 0; I < Length; ++I) Result[I] = ASource[I % ASource.size()];
    return Result;
  };
  const TSecureBytes D(V, static_cast<uint8_t>(APurpose));
  TSecureBytes I = Repeat(ASalt);
  const TSecureBytes P = Repeat(APassword);
  I.insert(I.end(), P.begin(), P.end());

  TSecureBytes Out;
  TSecureBytes B(V);
  TOmBuiltInHashFunction Hash(AHashAlgorithm);
  while (true) {
    Hash.Reset();
    Hash.Update(D.data(), D.size());
    Hash.Update(I.data(), I.size());
    TBytes A = Hash.Finish();
    TWipeOnExit WipeA{A};
    for (int64_t R = 1; R < AIterations; ++R) {
      Hash.Reset();
      Hash.Update(A.data(), A.size());
      TBytes Next = Hash.Finish();
      SecureZero(A);
      A.swap(Next);
    }
    Out.insert(Out.end(), A.begin(),
               A.begin() + static_cast<std::ptrdiff_t>(std::min(U, ALength - Out.size())));
    if (Out.size() >= ALength) break;
    // Step 6B-C: each v-octet block of I becomes (I_j + B + 1) mod 2^(8v), B being A repeated.
    for (size_t K = 0; K < V; ++K) B[K] = A[K % U];
    for (size_t J = 0; J < I.size(); J += V) {
      // Starting at 1 supplies the "+ 1" of the formula. Octets are added from the last to the
      // first: FF + 00 + 1 = 0x100 stores 00 and carries 1. The carry left after the first octet
      // is dropped, which is the reduction modulo 2^(8v).
      unsigned Carry = 1;
      for (size_t K = V; K-- > 0;) {
        Carry += static_cast<unsigned>(I[J + K]) + B[K];
        I[J + K] = static_cast<uint8_t>(Carry);
        Carry >>= 8;
      }
    }
  }
  return Out;
}

TSecureBytes PEMDeriveKey(TByteSpan APassword, TByteSpan ASalt, size_t ALength) {
  TSecureBytes Out;
  TBytes Previous;
  TOmBuiltInHashFunction Hash(ZQ_ALGORITHM_DGST_MD5);
  while (Out.size() < ALength) {
    Hash.Reset();
    // Previous is empty in the first pass, so the first block hashes just password and salt. For
    // ALength 24, that block gives 16 octets and the second one 8.
    Hash.Update(Previous.data(), Previous.size());
    Hash.Update(APassword.data(), APassword.size());
    Hash.Update(ASalt.data(), ASalt.size());
    TBytes Next = Hash.Finish();
    SecureZero(Previous);
    Previous.swap(Next);
    Out.insert(Out.end(), Previous.begin(),
               Previous.begin() +
                   static_cast<std::ptrdiff_t>(std::min(Previous.size(), ALength - Out.size())));
  }
  SecureZero(Previous);
  return Out;
}

} // namespace zq
