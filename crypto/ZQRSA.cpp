/*
 * Performs RSA on octet strings: PKCS#1 v1.5, PSS and OAEP, raw exponentiation, and the checking,
 * generation and DER coding of keys. The public-key schemes take a per-thread context from
 * PublicKeyFor and call its Apply, while private operations take a decoded key from PrivateKeyOf
 * and end in PrivateOp, which blinds the input, works modulo p and q and checks the result before
 * writing it. A TOmRSAAntiTimingParams passed by the caller carries the decoded key and a running
 * blinding pair from call to call, and needs Init before a private operation uses it. A signature
 * just made is remembered per thread, so checking it again costs a comparison. Where a caller
 * supplies a buffer, false with a non-zero stored size asks for a second call with that much room.
 */
#include "crypto/ZQRSA.h"

#include <cstring>

#include "asn1/ZQASN1.h"
#include "asn1/ZQASN1Tree.h"
#include "common/ZQRandom.h"
#include "crypto/ZQConstants.h"
#include "crypto/ZQHashFunction.h"

namespace zq {

namespace {

constexpr size_t MaxLimbs = TOmMontgomery::MaxLimbs;
// Size of the octet blocks kept on the stack. It relies on the bit limit being a multiple of 8 and
// on CheckPublicKey refusing longer moduli, so that k octets fit.
constexpr size_t MaxModulusBytes = ZQ_RSA_MAX_MODULUS_BITS / 8;

// A view only: the caller's memory has to outlive the span.
TByteSpan Span(const void* AData, size_t ASize) { return {static_cast<const uint8_t*>(AData), ASize}; }

// Returns a view into the same memory, so 00 00 01 00 becomes the last two octets. A number that
// is all zeros gives an empty span, which callers must expect before they look at a first or last
// octet.
TByteSpan Trimmed(TByteSpan ABytes) {
  size_t Start = 0;
  while (Start < ABytes.size() && ABytes[Start] == 0) ++Start;
  return ABytes.subspan(Start);
}

// The first octet must be non-zero, since __builtin_clz is undefined for 0. The octet is widened
// to 32 bits, hence the 24. For 01 00 01: clz(1) is 31, 31 − 24 = 7 unused bits, and 24 − 7 = 17.
size_t BitLength(TByteSpan ATrimmed) {
  if (ATrimmed.empty()) return 0;
  return 8 * ATrimmed.size() - static_cast<size_t>(__builtin_clz(ATrimmed[0]) - 24);
}

// Content octets of the primitive INTEGERs of a DER SEQUENCE, when the blob is exactly one
// SEQUENCE of AMin to AMax of them.
bool ReadIntegerSequence(TByteSpan ABlob, size_t AMin, size_t AMax, std::vector<TSecureBytes>& AItems) {
  // A parser exception gives the same false as a blob of the wrong shape, so callers have one
  // failure to handle.
  try {
    TOmASN1ConstrainedTag Root;
    if (!Root.LoadFromBuffer(ABlob) || Root.Count() != 1) return false;
    auto* Seq = dynamic_cast<TOmASN1ConstrainedTag*>(Root.GetField(0));
    if (Seq == nullptr || Seq->GetTagId() != 0x30) return false;
    const auto Count = static_cast<size_t>(Seq->Count());
    if (Count < AMin || Count > AMax) return false;
    // Items read before a later failure stay in the list, so its content counts only after a true
    // result.
    AItems.clear();
    for (int I = 0; I < Seq->Count(); ++I) {
      auto* Item = dynamic_cast<TOmASN1SimpleTag*>(Seq->GetField(I));
      if (Item == nullptr || Item->GetTagId() != 0x02) return false;
      TBytes Content = Item->GetContent();
      if (Content.empty()) return false;
      AItems.emplace_back(Content.begin(), Content.end());
      // The content may be a prime or a private exponent; the copy that is kept is in AItems, and
      // this one is wiped at once.
      SecureZero(Content);
    }
    return true;
  } catch (const EFerrotypeError&) {
    return false;
  }
}

// Drops the 00 that DER puts before a number whose top bit is set, so that sizes taken from the
// result are true octet lengths.
TBytes ToBytes(const TSecureBytes& ABytes) {
  return TrimLeadingZeros(TByteSpan(ABytes.data(), ABytes.size()));
}

// The last signature this thread made, with the block its check s^e mod n gave back: checking
// the same signature again with the same public key (the signer's check against its
// certificate) is the same exponentiation, whose result is then already known. Signatures and
// their encoded blocks only (public values); never the result of a decryption.
struct TLastSignature {
  // An empty S means that nothing is remembered. N has the modulus length without leading zeros,
  // the same form as TPublicKey::N, so the two compare octet for octet.
  TBytes N, S, Block;
  uint64_t E = 0;

  // One instance per thread, so no lock is needed and a signature made on one thread is not
  // recalled on another.
  static TLastSignature& Get() {
    thread_local TLastSignature Last;
    return Last;
  }
  // ABlock must be exactly s^e mod n, which holds because PrivateOp has just compared the two. A
  // wrong block stored here would be returned later as if it had been computed.
  void Remember(const TOmRSAPrivateKey& AKey, TByteSpan ABlock, TByteSpan ASignature) {
    const size_t K = AKey.GetModulusSize();
    N.resize(K);
    // The private key holds n as limbs only, so it is written back as octets. If that fails, the
    // old entry is dropped, or its S and Block would stay beside a changed N.
    if (!LimbsToBytes(AKey.GetModN().GetModulus(), AKey.GetModN().GetLimbs(), N.data(), K)) return Forget();
    E = AKey.GetPublicExponent();
    S.assign(ASignature.begin(), ASignature.end());
    Block.assign(ABlock.begin(), ABlock.end());
  }
  void Forget() { N.clear(), S.clear(), Block.clear(), E = 0; }
  // AOut needs room for the whole block, k octets. Modulus, exponent and signature all have to
  // match, as the same signature under another key gives another block.
  bool Recall(TByteSpan AModulus, uint64_t AE, TByteSpan ASignature, uint8_t* AOut) const {
    if (S.empty() || AE != E || !EqualBytes(AModulus, N) || !EqualBytes(ASignature, S)) return false;
    std::memcpy(AOut, Block.data(), Block.size());
    return true;
  }
};

// Public-key context: n as a Montgomery modulus and e, after the import checks.
struct TPublicKey {
  TOmMontgomery ModN;
  TBytes N;
  uint64_t E = 0;
  // K is the length of n in octets and Bits its exact bit length. They are not interchangeable: a
  // modulus of 2041 bits and one of 2048 both have K = 256, and the PSS layout depends on Bits.
  size_t K = 0;
  size_t Bits = 0;

  bool Init(TByteSpan AModulus, TByteSpan AExponent) {
    // Comes first because the lines below count on it: n is not empty for BitLength, and e has at
    // most 8 octets for the conversion to 64 bits.
    if (!CheckPublicKey(AModulus, AExponent)) return false;
    const TByteSpan Modulus = Trimmed(AModulus);
    N.assign(Modulus.begin(), Modulus.end());
    K = N.size();
    Bits = BitLength(N);
    E = BEToUInt64(Trimmed(AExponent));
    return ModN.Init(N);
  }

  // AOut (K bytes) = AIn^e mod n for AIn of exactly K bytes; false when AIn ≥ n.
  bool Apply(TByteSpan AIn, uint8_t* AOut) const {
    const size_t L = ModN.GetLimbs();
    uint64_t S[MaxLimbs], M[MaxLimbs];
    if (AIn.size() != K || !LimbsFromBytes(S, L, AIn)) return false;
    // LimbsLessMask is a mask, zero when S is not below n. A value of n or more would stand for
    // the same residue as a smaller one, so it is refused rather than reduced.
    if (LimbsLessMask(S, ModN.GetModulus(), L) == 0) return false;
    // Placed after the length and range checks, so a recalled result has passed the same tests as
    // a computed one.
    if (TLastSignature::Get().Recall(N, E, AIn, AOut)) return true;
    ModN.ModExpPublic(M, S, &E, 1);
    return LimbsToBytes(M, L, AOut, K);
  }
};

// The public-key context of the last key this thread used, so that checking one signature
// after another with the same key (the signer's own check, then the check against the
// certificate; a verifier going through a document) does not redo the set-up of n. Public data
// only. The returned context stays valid until the thread's next call.
const TPublicKey* PublicKeyFor(TByteSpan AModulus, TByteSpan AExponent) {
  // N and E are the octets as the caller passed them, not trimmed. The same key with an extra
  // leading zero is therefore a miss and is set up again, with the same result.
  struct TCache {
    TBytes N, E;
    std::unique_ptr<TPublicKey> Key;
  };
  thread_local TCache Cache;
  if (Cache.Key && EqualBytes(Cache.N, AModulus) && EqualBytes(Cache.E, AExponent)) return Cache.Key.get();
  // Ends the life of the pointer returned earlier. It also means that a key failing Init leaves
  // the cache empty, so the old N and E cannot match without a context behind them.
  Cache.Key.reset();
  auto Key = std::make_unique<TPublicKey>();
  if (!Key->Init(AModulus, AExponent)) return nullptr;
  Cache.N.assign(AModulus.begin(), AModulus.end());
  Cache.E.assign(AExponent.begin(), AExponent.end());
  Cache.Key = std::move(Key);
  return Cache.Key.get();
}

// With parameters the decoded key is kept there between calls; without them the blob is decoded
// each time. Shared ownership keeps the key alive for the running operation even if another thread
// resets the parameters or loads another key into them.
std::shared_ptr<const TOmRSAPrivateKey> PrivateKeyOf(TByteSpan ABlob, TOmRSAAntiTimingParams* AParams) {
  if (AParams != nullptr) return AParams->GetKey(ABlob);
  auto Key = std::make_shared<TOmRSAPrivateKey>();
  if (!Key->Load(ABlob)) return nullptr;
  return Key;
}

// Runs the private operation on a block of exactly k bytes into the caller's buffer, following
// the buffer convention. The block is wiped afterwards; a signature (ASignature: the block is an
// encoded message, not a secret) is remembered with it.
bool PrivateToOutput(const TOmRSAPrivateKey& AKey, uint8_t* ABlock, void* AOutput, size_t& AOutputSize,
                     TOmRSAAntiTimingParams* AParams, bool ASignature = false) {
  const size_t K = AKey.GetModulusSize();
  // AOutput must have room for k octets: callers have passed HasRoom or sized a vector to k before
  // this point.
  bool Ok = AKey.PrivateOp(ABlock, static_cast<uint8_t*>(AOutput), AParams);
  // The private operation has checked the result against the block with the key's own n and e.
  if (Ok && ASignature)
    TLastSignature::Get().Remember(AKey, TByteSpan(ABlock, K), TByteSpan(static_cast<uint8_t*>(AOutput), K));
  else
    TLastSignature::Get().Forget();
  SecureZero(ABlock, K);
  if (!Ok) {
    // The size becomes 0 here, which tells a failed operation from a buffer that was too small,
    // where the needed size is stored.
    SecureZero(AOutput, K);
    AOutputSize = 0;
    return false;
  }
  AOutputSize = K;
  return true;
}

// EMSA-PKCS1-v1_5 style block: 00 BT PS 00 D, with PS of 0xFF (type 1) or random non-zero
// octets (type 2).
void BuildBlock(uint8_t* ABlock, size_t AK, uint8_t AType, TByteSpan AData) {
  // The subtraction is unsigned, so the data must leave room for the three fixed octets. Callers
  // check size + 11 ≤ k first, which also gives at least 8 padding octets. With k = 256 and 51
  // octets of data, PadLen is 202.
  const size_t PadLen = AK - 3 - AData.size();
  ABlock[0] = 0x00;
  ABlock[1] = AType;
  if (AType == 1) {
    std::memset(ABlock + 2, 0xFF, PadLen);
  } else {
    // A zero inside the padding would be taken for the separator and cut the message in the wrong
    // place. Adding 1 shifts the range 0 to 254 to 1 to 255.
    for (size_t I = 0; I < PadLen; ++I)
      ABlock[2 + I] = static_cast<uint8_t>(TOmRandom::Default().GenerateInt(255) + 1);
  }
  ABlock[2 + PadLen] = 0x00;
  if (!AData.empty()) std::memcpy(ABlock + 3 + PadLen, AData.data(), AData.size());
}

// The buffer convention: true when the caller's buffer holds ANeeded octets, else the size is
// stored for the caller's second call.
bool HasRoom(const void* AOutput, size_t& AOutputSize, size_t ANeeded) {
  // A null buffer is the size query: with k = 256 the caller gets false and finds 256 in
  // AOutputSize. On success the size is left alone, and the operation sets it when it is done.
  if (AOutput != nullptr && AOutputSize >= ANeeded) return true;
  AOutputSize = ANeeded;
  return false;
}

TBytes Hash(int32_t AAlgorithm, TByteSpan AData) {
  return TOmHashFunction::Hash(AAlgorithm, AData.data(), AData.size());
}

// Returns 0 for an algorithm without a positive digest size, and the PSS and OAEP code refuses on
// 0. A 256-bit digest gives 32.
size_t DigestSize(int32_t AAlgorithm) {
  const int Bits = TOmHashFunction::GetDigestSizeBits(AAlgorithm);
  return Bits > 0 ? static_cast<size_t>(Bits) / 8 : 0;
}

} // namespace

// ---- TOmRSAPrivateKey ----

TOmRSAPrivateKey::~TOmRSAPrivateKey() {
  // The Montgomery contexts (p and q) wipe themselves; the CRT exponents, q and q⁻¹ are here.
  for (auto* Part : {&FDP, &FDQ, &FQ, &FQInvMont}) SecureZero(Part->data(), sizeof *Part);
}

// Decodes the blob and prepares the Montgomery contexts and CRT values that PrivateOp reads. A
// failed load can leave some of them filled, so the object must be dropped then, as PrivateKeyOf
// and GetKey do.
bool TOmRSAPrivateKey::Load(TByteSpan ABlob) {
  TOmRSAKeyParts Parts;
  // DecodePrivateKey also accepts a key of n, e and d alone, but PrivateOp works only through p
  // and q, so such a key is refused here.
  if (!DecodePrivateKey(ABlob, Parts) || Parts.P.empty() || Parts.QInv.empty()) return false;
  const TByteSpan N = Parts.N;
  FK = N.size();
  FBits = BitLength(N);
  FE = BEToUInt64(Parts.E);
  if (!FModN.Init(N) || !FModP.Init(Parts.P) || !FModQ.Init(Parts.Q)) return false;
  const size_t Ln = FModN.GetLimbs(), Lp = FModP.GetLimbs(), Lq = FModQ.GetLimbs();
  // The CRT arrays have a fixed number of limbs, so larger primes do not fit. PrivateOp fills Lp +
  // Lq limbs of its result and then reads Ln of them, hence the last condition. A 2048-bit n with
  // 1024-bit primes has Ln = 32 and Lp = Lq = 16.
  if (Lp > FDP.size() || Lq > FDQ.size() || Lp + Lq < Ln) return false;
  uint64_t QInv[MaxLimbs / 2];
  if (!LimbsFromBytes(FDP.data(), Lp, Parts.DP) || !LimbsFromBytes(FDQ.data(), Lq, Parts.DQ) ||
      !LimbsFromBytes(FQ.data(), Lq, Parts.Q) || !LimbsFromBytes(QInv, Lp, Parts.QInv))
    return false;
  // Montgomery arithmetic modulo p expects a reduced operand, so a qInv of p or more is refused
  // instead of being reduced.
  if (LimbsLessMask(QInv, FModP.GetModulus(), Lp) == 0) return false;
  // With qInv kept in Montgomery form, one Mul by an ordinary number gives the ordinary product,
  // and PrivateOp needs no further conversion.
  FModP.ToMont(FQInvMont.data(), QInv);
  SecureZero(QInv, sizeof QInv);

  // n = p·q, so a key whose parts do not belong together is refused here rather than producing
  // signatures that fail their check.
  uint64_t PQ[MaxLimbs + 1];
  LimbsMul(PQ, FModP.GetModulus(), Lp, FQ.data(), Lq);
  bool Match = true;
  // When p and q together take more limbs than n, the extra top limbs of the product have to be
  // zero. The loop runs to the end whatever it finds.
  for (size_t I = 0; I < Lp + Lq; ++I) Match &= PQ[I] == (I < Ln ? FModN.GetModulus()[I] : 0);
  return Match;
}

bool TOmRSAPrivateKey::HasPublicKey(TByteSpan AModulus, TByteSpan APublicExponent) const {
  const TByteSpan N = Trimmed(AModulus), E = Trimmed(APublicExponent);
  // Leading zeros in the caller's values do not matter. The length of e is tested before the
  // conversion, because more than 8 octets do not fit the 64-bit exponent it is compared with.
  if (N.size() != FK || E.size() > 8 || BEToUInt64(E) != FE) return false;
  uint8_t Own[MaxModulusBytes];
  return LimbsToBytes(FModN.GetModulus(), FModN.GetLimbs(), Own, FK) && EqualBytes(TByteSpan(Own, FK), N);
}

// Computes AIn^d mod n for k octets at both ends. Returns false when the input is not below n or
// the final check fails, and throws when AParams is given but not initialized. AOut is written
// only after the check has passed.
bool TOmRSAPrivateKey::PrivateOp(const uint8_t* AIn, uint8_t* AOut, TOmRSAAntiTimingParams* AParams) const {
  const size_t Ln = FModN.GetLimbs(), Lp = FModP.GetLimbs(), Lq = FModQ.GetLimbs();
  uint64_t M[MaxLimbs], MB[MaxLimbs], VI[MaxLimbs], VF[MaxLimbs];
  uint64_t MP[MaxLimbs / 2], MQ[MaxLimbs / 2], S1[MaxLimbs / 2], S2[MaxLimbs / 2], H[MaxLimbs / 2],
      T[MaxLimbs / 2];
  uint64_t S[MaxLimbs + 1], V[MaxLimbs];
  if (!LimbsFromBytes(M, Ln, TByteSpan(AIn, FK)) || LimbsLessMask(M, FModN.GetModulus(), Ln) == 0)
    return false;

  // Blinding: m·VI = m·VF^(−e), so the exponentiations see a value unrelated to m, and the result
  // times VF is m^d.
  bool Paired = AParams != nullptr && AParams->NextPairMont(FModN, VI, VF);
  // Without parameters, or with parameters made for another modulus, a pair is drawn for this one
  // call. The exponentiations are blinded either way, but each such call pays for a modular
  // inverse.
  if (!Paired) {
    TOmRSAAntiTimingParams Local;
    TBytes N(FK), E = UInt64ToBE(FE);
    LimbsToBytes(FModN.GetModulus(), Ln, N.data(), FK);
    Local.Init(N, E);
    if (!Local.NextPairMont(FModN, VI, VF)) return false;
  }
  // VI is in Montgomery form and m is not, so the two factors of the conversion cancel and MB is
  // the ordinary number m·VI mod n.
  FModN.Mul(MB, M, VI);

  // CRT (RFC 8017 §5.1.2): s1 = m^dP mod p, s2 = m^dQ mod q, h = (s1 − s2)·qInv mod p,
  // s = s2 + q·h.
  FModP.ModReduce(MP, MB, Ln);
  FModQ.ModReduce(MQ, MB, Ln);
  // Primes of equal limb count are exponentiated together in one call; otherwise each runs with
  // its own length.
  if (Lp == Lq) {
    TOmMontgomery::ModExpConstTime2(FModP, S1, MP, FDP.data(), FModQ, S2, MQ, FDQ.data(), Lp);
  } else {
    FModP.ModExpConstTime(S1, MP, FDP.data(), Lp);
    FModQ.ModExpConstTime(S2, MQ, FDQ.data(), Lq);
  }
  // s2 is below q but may exceed p, so it is reduced modulo p before the subtraction.
  FModP.ModReduce(T, S2, Lq);
  // The difference may be negative, in which case p has to be added. Both candidates are computed
  // and the mask 0 − Borrow picks one, so no branch depends on secret values. With p = 11, s1 = 3
  // and T = 8, the borrow is 1 and H becomes 3 − 8 + 11 = 6.
  const uint64_t Borrow = LimbsSub(H, S1, T, Lp);
  LimbsAdd(T, H, FModP.GetModulus(), Lp);
  LimbsSelect(H, 0 - Borrow, T, H, Lp);
  FModP.Mul(H, H, FQInvMont.data());
  LimbsMul(S, FQ.data(), Lq, H, Lp);
  // s2 is extended with zeros to the length of q·h. The sum cannot overflow: h ≤ p − 1 and s2 < q
  // give s2 + q·h < p·q = n.
  uint64_t S2Wide[MaxLimbs + 1] = {};
  std::memcpy(S2Wide, S2, Lq * sizeof(uint64_t));
  LimbsAdd(S, S, S2Wide, Lp + Lq);

  // Unblind, then check s^e ≡ m (mod n) before anything leaves: a fault in either half of the
  // CRT would otherwise hand out a signature that factors n.
  FModN.Mul(S, S, VF);
  FModN.ModExpPublic(V, S, &FE, 1);
  // The comparison stands first in the condition, so a wrong result never reaches AOut.
  const bool Ok = LimbsEqualMask(V, M, Ln) != 0 && LimbsToBytes(S, Ln, AOut, FK);

  for (uint64_t* Buf : {M, MB, VI, VF, V}) SecureZero(Buf, MaxLimbs * sizeof(uint64_t));
  for (uint64_t* Buf : {MP, MQ, S1, S2, H, T}) SecureZero(Buf, MaxLimbs / 2 * sizeof(uint64_t));
  SecureZero(S, sizeof S);
  SecureZero(S2Wide, sizeof S2Wide);
  return Ok;
}

// ---- TOmRSAAntiTimingParams ----

TOmRSAAntiTimingParams::TOmRSAAntiTimingParams() {
  LCreate(FVI);
  LCreate(FVF);
}

TOmRSAAntiTimingParams::~TOmRSAAntiTimingParams() {
  LDestroy(FVI);
  LDestroy(FVF);
}

// Sets the modulus and exponent and discards any earlier pair. No pair is drawn here; that waits
// for the first NextPairMont. The private key cached by GetKey is kept, unlike in Reset.
void TOmRSAAntiTimingParams::Init(TByteSpan AModulus, TByteSpan APublicExponent) {
  TOmWriteLock Lock(FSharedResource);
  FModulus = TrimLeadingZeros(AModulus);
  FPublicExponent = TrimLeadingZeros(APublicExponent);
  LZero(*FVI);
  LZero(*FVF);
  FPrepared = false;
  FUses = 0;
  FInitialized = true;
}

// Also drops the cached key and its blob. Until the next Init, asking for a pair throws. A key
// already handed out lives on with its holder.
void TOmRSAAntiTimingParams::Reset() {
  TOmWriteLock Lock(FSharedResource);
  LZero(*FVI);
  LZero(*FVF);
  FInitialized = false;
  FPrepared = false;
  FUses = 0;
  FKey.reset();
  FKeyBlob.clear();
}

// Draws F and stores VF = F and VI = F^(−e) mod n, so that (m·VI)^d · VF = m^d. NextPairMont calls
// it with the write lock held and after matching AModN to FModulus; the code here relies on both.
void TOmRSAAntiTimingParams::PrepareBlindingPair(const TOmMontgomery& AModN) {
  const size_t L = AModN.GetLimbs();
  const size_t K = FModulus.size();
  // Octets rounded up to limbs, at least one: the three octets of 65537 give (3 + 7) / 8 = 1.
  const size_t ELimbs = std::max<size_t>((FPublicExponent.size() + 7) / 8, 1);
  // Draw asks for K − 1 random octets, so a modulus of a single octet would leave it nothing to
  // draw.
  if (K < 2 || ELimbs > MaxLimbs) throw EOmMathException("Invalid modulus");
  uint64_t F[MaxLimbs], B[MaxLimbs], X[MaxLimbs], Exp[MaxLimbs];
  LimbsFromBytes(Exp, ELimbs, FPublicExponent);
  // Random values below n (one octet shorter), never 0 or 1.
  auto Draw = [&](uint64_t* AOut) {
    for (;;) {
      TBytes R = TOmRandom::Default().Generate(K - 1);
      LimbsFromBytes(AOut, L, R);
      SecureZero(R);
      uint64_t High = 0;
      // High gathers all limbs above the lowest. Only when it is zero can the value be 0 or 1, and
      // such a draw would blind nothing, so it is repeated.
      for (size_t I = 1; I < L; ++I) High |= AOut[I];
      if (High != 0 || AOut[0] > 1) return;
    }
  };
  auto N = std::make_unique<TLInt>(), Prod = std::make_unique<TLInt>(), G = std::make_unique<TLInt>(),
       Inv = std::make_unique<TLInt>(), One = std::make_unique<TLInt>();
  BytesToLInt(*N, FModulus);
  TBytes Bytes(L * 8);
  for (;;) {
    // The inverse of F is found through that of F·B for a fresh random B: the product is
    // independent of F, so the variable-time Euclid learns nothing of the blinding factor.
    Draw(F);
    Draw(B);
    AModN.ToMont(F, F);
    AModN.ToMont(B, B);
    AModN.Mul(X, F, B);
    AModN.FromMont(X, X);
    LimbsToBytes(X, L, Bytes.data(), Bytes.size());
    BytesToLInt(*Prod, Bytes);
    LGCD(*Prod, *N, *G, *Inv);
    // The inverse exists only when F·B has no factor in common with n. Otherwise both numbers are
    // drawn afresh.
    if (LEqual(*G, *One)) break;
  }
  // (F·B)⁻¹ · B = F⁻¹, then VI = (F⁻¹)^e.
  TBytes InvBytes = LIntToBytes(*Inv);
  const bool Fits = LimbsFromBytes(X, L, InvBytes);
  SecureZero(InvBytes);
  if (!Fits) throw EOmMathException("Invalid modulus");
  AModN.ToMont(X, X);
  // B is still in Montgomery form from the loop, so multiplying by it cancels the B inside the
  // inverse and leaves F⁻¹.
  AModN.Mul(X, X, B);
  // ModExpPublic takes and returns ordinary numbers, hence the conversion out here and back in
  // when FVI is stored.
  AModN.FromMont(X, X);
  AModN.ModExpPublic(X, X, Exp, ELimbs);
  // Kept in Montgomery form, where the squaring of UpdateBlindingPair is one multiplication.
  LZero(*FVI);
  LZero(*FVF);
  AModN.ToMont(FVI->Digits.data(), X);
  // F has been in Montgomery form since the loop and is copied as it is.
  std::memcpy(FVF->Digits.data(), F, L * sizeof(uint64_t));
  FVI->Length = FVF->Length = static_cast<int32_t>(L);
  for (uint64_t* Buf : {F, B, X}) SecureZero(Buf, MaxLimbs * sizeof(uint64_t));
  SecureZero(Bytes);
  LZero(*Inv);
  LZero(*Prod);
  FPrepared = true;
  FUses = 0;
}

// Squaring both halves keeps them matched, since (F^(−e))² = (F²)^(−e), and needs no new inverse.
// FUses counts these steps so that NextPairMont can tell when to draw again. The caller holds the
// write lock.
void TOmRSAAntiTimingParams::UpdateBlindingPair(const TOmMontgomery& AModN) {
  AModN.Sqr(FVI->Digits.data(), FVI->Digits.data());
  AModN.Sqr(FVF->Digits.data(), FVF->Digits.data());
  ++FUses;
}

// Hands out the current pair in Montgomery form, L limbs each, and moves on to the next. False
// means that the parameters belong to another modulus; PrivateOp then draws a pair of its own.
bool TOmRSAAntiTimingParams::NextPairMont(const TOmMontgomery& AModN, uint64_t* AVI, uint64_t* AVF) {
  if (!FInitialized)
    throw EFerrotypeError(ZQ_RSA_ERROR_ANTI_TIMING_NOT_INITIALIZED,
                          "Anti timing attack parameters are not initialized");
  const size_t L = AModN.GetLimbs();
  TOmWriteLock Lock(FSharedResource);
  // Parameters set up for another modulus cannot blind this key.
  uint8_t N[MaxModulusBytes + 8];
  if (FModulus.size() > sizeof N || FModulus.size() > L * 8) return false;
  if (!LimbsToBytes(AModN.GetModulus(), L, N, FModulus.size())) return false;
  if (!EqualBytes(FModulus, TByteSpan(N, FModulus.size()))) return false;
  // The first use and every use after the redraw interval take the expensive path; those between
  // cost two squarings.
  if (!FPrepared || FUses >= ZQ_RSA_BLINDING_REDRAW_INTERVAL) PrepareBlindingPair(AModN);
  // Copied before the update. The lock covers drawing, copying and squaring, so two threads
  // sharing the parameters do not receive the same step of the sequence.
  std::memcpy(AVI, FVI->Digits.data(), L * sizeof(uint64_t));
  std::memcpy(AVF, FVF->Digits.data(), L * sizeof(uint64_t));
  UpdateBlindingPair(AModN);
  return true;
}

// The same pair as NextPairMont, converted to ordinary big integers. It uses up a step of the
// sequence just as a private operation does, and sets up the Montgomery modulus anew on each call.
void TOmRSAAntiTimingParams::GetNextBlindingPair(TLInt& VI, TLInt& VF) {
  if (!FInitialized)
    throw EFerrotypeError(ZQ_RSA_ERROR_ANTI_TIMING_NOT_INITIALIZED,
                          "Anti timing attack parameters are not initialized");
  auto ModN = std::make_unique<TOmMontgomery>();
  if (!ModN->Init(FModulus)) throw EOmMathException("Invalid modulus");
  uint64_t I[MaxLimbs], F[MaxLimbs];
  if (!NextPairMont(*ModN, I, F)) throw EOmMathException("Invalid modulus");
  const size_t L = ModN->GetLimbs();
  ModN->FromMont(I, I);
  ModN->FromMont(F, F);
  TBytes Bytes(L * 8);
  LimbsToBytes(I, L, Bytes.data(), Bytes.size());
  BytesToLInt(VI, Bytes);
  LimbsToBytes(F, L, Bytes.data(), Bytes.size());
  BytesToLInt(VF, Bytes);
  SecureZero(Bytes);
  SecureZero(I, sizeof I);
  SecureZero(F, sizeof F);
}

std::shared_ptr<const TOmRSAPrivateKey> TOmRSAAntiTimingParams::GetKey(TByteSpan ABlob) {
  TOmWriteLock Lock(FSharedResource);
  // The whole blob is compared, so the cached key is used only for identical octets. A blob that
  // fails to load returns null below and leaves the earlier key in place.
  if (FKey && EqualBytes(TByteSpan(FKeyBlob.data(), FKeyBlob.size()), ABlob)) return FKey;
  auto Key = std::make_shared<TOmRSAPrivateKey>();
  if (!Key->Load(ABlob)) return nullptr;
  FKey = Key;
  FKeyBlob.assign(ABlob.begin(), ABlob.end());
  return FKey;
}

// ---- PKCS#1 v1.5 ----

bool Sign(const void* AInput, size_t AInputSize, const void* AKeyBlob, size_t AKeyBlobSize, void* AOutput,
          size_t& AOutputSize, TOmRSAAntiTimingParams* AParams) {
  auto Key = PrivateKeyOf(Span(AKeyBlob, AKeyBlobSize), AParams);
  if (!Key) return false;
  const size_t K = Key->GetModulusSize();
  // Answered before the input length is looked at, so a size query works whatever the input is.
  if (!HasRoom(AOutput, AOutputSize, K)) return false;
  // 11 is the fixed cost of the block: 00, the type, at least 8 padding octets and the 00
  // separator. With k = 256 at most 245 octets of input fit.
  if (AInputSize + 11 > K) {
    AOutputSize = 0;
    return false;
  }
  uint8_t Block[MaxModulusBytes];
  // The input goes into the block as it stands: no hash is computed and no algorithm identifier is
  // added here.
  BuildBlock(Block, K, 1, Span(AInput, AInputSize));
  return PrivateToOutput(*Key, Block, AOutput, AOutputSize, AParams, true);
}

// Builds the one block that a correct signature must give and compares all k octets, instead of
// parsing what was recovered. Nothing in the padding can therefore differ and still pass.
bool ValidateSignature(const void* AExpected, size_t AExpectedSize, const void* AModulus, size_t AModulusSize,
                       const void* APublicExponent, size_t APublicExponentSize, const void* ASignature,
                       size_t ASignatureSize) {
  const TPublicKey* Key =
      PublicKeyFor(Span(AModulus, AModulusSize), Span(APublicExponent, APublicExponentSize));
  if (!Key) return false;
  const size_t K = Key->K;
  // Also the precondition of BuildBlock below, whose padding length would wrap round for longer
  // data.
  if (AExpectedSize + 11 > K) return false;
  uint8_t Recovered[MaxModulusBytes], Expected[MaxModulusBytes];
  if (!Key->Apply(Span(ASignature, ASignatureSize), Recovered)) return false;
  BuildBlock(Expected, K, 1, Span(AExpected, AExpectedSize));
  return ConstantTimeEqual(TByteSpan(Recovered, K), TByteSpan(Expected, K));
}

// Takes n and e out of a private key blob and goes on as above; the other parts are not used and
// are wiped when Parts goes out of scope.
bool ValidateSignature(const void* AExpected, size_t AExpectedSize, const void* AKeyBlob, size_t AKeyBlobSize,
                       const void* ASignature, size_t ASignatureSize) {
  TOmRSAKeyParts Parts;
  if (!DecodePrivateKey(Span(AKeyBlob, AKeyBlobSize), Parts)) return false;
  return ValidateSignature(AExpected, AExpectedSize, Parts.N.data(), Parts.N.size(), Parts.E.data(),
                           Parts.E.size(), ASignature, ASignatureSize);
}

// Recovers the data inside a type 1 block, for callers that do not know it beforehand. An empty
// result stands for a failure, but also for a valid block that carries no data.
TBytes ExtractSignedData(const void* ASignature, size_t ASignatureSize, const void* AModulus,
                         size_t AModulusSize, const void* APublicExponent, size_t APublicExponentSize) {
  const TPublicKey* Key =
      PublicKeyFor(Span(AModulus, AModulusSize), Span(APublicExponent, APublicExponentSize));
  if (!Key) return {};
  uint8_t Block[MaxModulusBytes];
  if (!Key->Apply(Span(ASignature, ASignatureSize), Block)) return {};
  const size_t K = Key->K;
  if (K < 11 || Block[0] != 0x00 || Block[1] != 0x01) return {};
  size_t Pos = 2;
  while (Pos < K && Block[Pos] == 0xFF) ++Pos;
  // At least 8 octets of FF are required, and Pos is compared with K before the octet there is
  // read. With k = 256 and 51 octets of data the padding ends at Pos = 204 and the data starts at
  // 205.
  if (Pos - 2 < 8 || Pos >= K || Block[Pos] != 0x00) return {};
  return TBytes(Block + Pos + 1, Block + K);
}

bool Encrypt(const void* AInput, size_t AInputSize, const void* AModulus, size_t AModulusSize,
             const void* APublicExponent, size_t APublicExponentSize, void* AOutput, size_t& AOutputSize) {
  const TPublicKey* Key =
      PublicKeyFor(Span(AModulus, AModulusSize), Span(APublicExponent, APublicExponentSize));
  if (!Key) return false;
  const size_t K = Key->K;
  // Unlike in Sign, the length is tested before the room, so input that is too long gives size 0
  // even on a size query.
  if (AInputSize + 11 > K) {
    AOutputSize = 0;
    return false;
  }
  if (!HasRoom(AOutput, AOutputSize, K)) return false;
  uint8_t Block[MaxModulusBytes];
  BuildBlock(Block, K, 2, Span(AInput, AInputSize));
  const bool Ok = Key->Apply(TByteSpan(Block, K), static_cast<uint8_t*>(AOutput));
  // The block holds the plaintext behind its padding, so it is wiped whether or not the operation
  // succeeded.
  SecureZero(Block, K);
  AOutputSize = Ok ? K : 0;
  return Ok;
}

bool Decrypt(const void* AInput, size_t AInputSize, const void* AKeyBlob, size_t AKeyBlobSize, void* AOutput,
             size_t& AOutputSize, TOmRSAAntiTimingParams* AParams) {
  auto Key = PrivateKeyOf(Span(AKeyBlob, AKeyBlobSize), AParams);
  if (!Key) return false;
  const size_t K = Key->GetModulusSize();
  if (AInputSize != K || K < 11) return false;
  uint8_t Block[MaxModulusBytes];
  if (!Key->PrivateOp(static_cast<const uint8_t*>(AInput), Block, AParams)) return false;
  // Find the separator without branching on the padding octets (RFC 8017 §7.2.2 note).
  size_t Sep = 0;
  uint64_t Found = 0;
  for (size_t I = 2; I < K; ++I) {
    // Gives 1 for a zero octet and 0 for others: 0 − 1 wraps to FFFFFFFF, whose top bit is set,
    // while 5 − 1 = 4 has it clear.
    const uint64_t IsZero = static_cast<uint64_t>((static_cast<uint32_t>(Block[I]) - 1) >> 31);
    // Is 1 only at the first zero octet, since Found is set from then on. Sep thus receives a
    // single index, although the loop always runs to the end.
    const uint64_t Take = IsZero & ~Found & 1;
    Sep |= (0 - Take) & I;
    Found |= Take;
  }
  // Single & evaluates all four tests, where && would stop at the first that fails. Sep ≥ 10 means
  // 8 padding octets or more, at indexes 2 to 9.
  const bool Good = (Block[0] == 0x00) & (Block[1] == 0x02) & (Found != 0) & (Sep >= 10);
  if (!Good) {
    SecureZero(Block, K);
    return false;
  }
  const size_t Len = K - Sep - 1;
  // The message length is known only after decryption, so a size query costs a full private
  // operation and the second call repeats it. The stored size is the message length, not k.
  if (AOutput == nullptr || AOutputSize < Len) {
    AOutputSize = Len;
    SecureZero(Block, K);
    return false;
  }
  std::memcpy(AOutput, Block + Sep + 1, Len);
  AOutputSize = Len;
  SecureZero(Block, K);
  return true;
}

// ---- raw operations ----

bool PerformExponentiation(const void* AInput, size_t AInputSize, const void* AKeyBlob, size_t AKeyBlobSize,
                           void* AOutput, size_t& AOutputSize, TOmRSAAntiTimingParams* AParams) {
  auto Key = PrivateKeyOf(Span(AKeyBlob, AKeyBlobSize), AParams);
  if (!Key) return false;
  const size_t K = Key->GetModulusSize();
  if (!HasRoom(AOutput, AOutputSize, K)) return false;
  const TByteSpan In = Trimmed(Span(AInput, AInputSize));
  // Leading zeros are dropped first, so a longer field is accepted as long as its number fits k
  // octets. A number of n or more is refused later by PrivateOp.
  if (In.size() > K) return false;
  uint8_t Block[MaxModulusBytes] = {};
  // Aligned to the right: the number is big-endian, so the zeros belong in front.
  if (!In.empty()) std::memcpy(Block + K - In.size(), In.data(), In.size());
  // The result is not remembered as a signature: this raw operation may just as well be
  // decrypting.
  return PrivateToOutput(*Key, Block, AOutput, AOutputSize, AParams);
}

// Raw AInput^AExponent mod AModulus for any modulus that the Montgomery set-up takes.
// CheckPublicKey is not applied, so neither its minimum size nor its limits on e hold here.
bool PerformExponentiation(const void* AInput, size_t AInputSize, const void* AModulus, size_t AModulusSize,
                           const void* AExponent, size_t AExponentSize, void* AOutput, size_t& AOutputSize) {
  auto ModN = std::make_unique<TOmMontgomery>();
  const TByteSpan N = Trimmed(Span(AModulus, AModulusSize));
  const TByteSpan E = Trimmed(Span(AExponent, AExponentSize));
  // The bound on e keeps it within Exp, which has one limb more than the largest modulus: for n of
  // 256 octets, up to 264 octets or 33 limbs.
  if (N.size() > MaxModulusBytes || E.size() > N.size() + 8 || !ModN->Init(N)) return false;
  const size_t K = N.size(), L = ModN->GetLimbs();
  if (!HasRoom(AOutput, AOutputSize, K)) return false;
  uint64_t X[MaxLimbs], Exp[MaxLimbs + 1], R[MaxLimbs];
  const size_t ELimbs = std::max<size_t>((E.size() + 7) / 8, 1);
  if (!LimbsFromBytes(X, L, Span(AInput, AInputSize)) || LimbsLessMask(X, ModN->GetModulus(), L) == 0 ||
      !LimbsFromBytes(Exp, ELimbs, E))
    return false;
  ModN->ModExpPublic(R, X, Exp, ELimbs);
  LimbsToBytes(R, L, static_cast<uint8_t*>(AOutput), K);
  AOutputSize = K;
  return true;
}

// Signs the number in AMessage directly, without hash or padding. If the private operation fails,
// ASignature is left as k zero octets; the refusals before that leave it unchanged.
bool SignRSASP1(TByteSpan AMessage, TByteSpan AKeyBlob, TBytes& ASignature, TOmRSAAntiTimingParams* AParams) {
  auto Key = PrivateKeyOf(AKeyBlob, AParams);
  if (!Key) return false;
  const size_t K = Key->GetModulusSize();
  const TByteSpan In = Trimmed(AMessage);
  if (In.size() > K) return false;
  uint8_t Block[MaxModulusBytes] = {};
  if (!In.empty()) std::memcpy(Block + K - In.size(), In.data(), In.size());
  ASignature.assign(K, 0);
  size_t Size = K;
  return PrivateToOutput(*Key, Block, ASignature.data(), Size, AParams);
}

// Returns s^e mod n as exactly k octets, leading zeros included. No padding is examined, so true
// says only that the signature was in range and not that it belongs to some message.
bool VerifyRSAVP1(TByteSpan ASignature, TByteSpan AModulus, TByteSpan APublicExponent, TBytes& AMessage) {
  const TPublicKey* Key = PublicKeyFor(AModulus, APublicExponent);
  if (!Key) return false;
  AMessage.assign(Key->K, 0);
  if (Key->Apply(ASignature, AMessage.data())) return true;
  AMessage.clear();
  return false;
}

// ---- PSS and OAEP ----

TBytes MGF1(TByteSpan ASeed, size_t ALength, int32_t AHashAlgorithm) {
  TBytes Mask;
  // The last digest may run past ALength before the cut, so there is room for it.
  Mask.reserve(ALength + 64);
  TBytes Block(ASeed.begin(), ASeed.end());
  Block.resize(ASeed.size() + 4);
  // Hashes the seed followed by a 4-octet big-endian counter until there is enough. For 223 octets
  // with a 32-octet digest, seven rounds give 224 and the last octet is cut. The algorithm must
  // produce a digest or the loop would not end; the PSS and OAEP functions check DigestSize
  // beforehand.
  for (uint32_t Counter = 0; Mask.size() < ALength; ++Counter) {
    for (int I = 0; I < 4; ++I)
      Block[ASeed.size() + static_cast<size_t>(I)] = static_cast<uint8_t>(Counter >> (24 - 8 * I));
    Append(Mask, Hash(AHashAlgorithm, Block));
  }
  Mask.resize(ALength);
  return Mask;
}

bool EncodePSS(TByteSpan AHash, int32_t AHashAlgorithm, size_t ASaltSize, size_t AModBits, TBytes& AEncoded) {
  // EMSA-PSS-ENCODE, RFC 8017 §9.1.1.
  const size_t HLen = DigestSize(AHashAlgorithm);
  if (HLen == 0 || AHash.size() != HLen || AModBits < 2) return false;
  // One bit less than n, so the encoded number is always below it. A 2048-bit n gives EmBits =
  // 2047 and EmLen = 256; a 2049-bit one also gives EmLen = 256, although k is 257.
  const size_t EmBits = AModBits - 1, EmLen = (EmBits + 7) / 8;
  // The 2 stands for the 01 separator and the final BC. It also keeps the zero-run length below
  // from wrapping round.
  if (EmLen < HLen + ASaltSize + 2) return false;
  const TBytes Salt = TOmRandom::Default().Generate(ASaltSize);
  TBytes MPrime(8, 0);
  Append(MPrime, AHash);
  Append(MPrime, Salt);
  const TBytes H = Hash(AHashAlgorithm, MPrime);
  // DB is a zero run, 01 and the salt, EmLen − HLen − 1 octets in all. With EmLen = 256 and 32
  // octets each of digest and salt: 190 + 1 + 32 = 223.
  TBytes DB(EmLen - ASaltSize - HLen - 2, 0);
  DB.push_back(0x01);
  Append(DB, Salt);
  const TBytes Mask = MGF1(H, DB.size(), AHashAlgorithm);
  for (size_t I = 0; I < DB.size(); ++I) DB[I] ^= Mask[I];
  // Clears the bits above EmBits, which the mask may have set. For EmBits = 2047 one bit is unused
  // and the octet is masked with 7F.
  DB[0] &= static_cast<uint8_t>(0xFF >> (8 * EmLen - EmBits));
  AEncoded = Concat({DB, H, TBytes{0xBC}});
  return true;
}

bool SignPSS(TByteSpan AHash, int32_t AHashAlgorithm, size_t ASaltSize, TByteSpan AKeyBlob, void* AOutput,
             size_t& AOutputSize, TOmRSAAntiTimingParams* AParams) {
  auto Key = PrivateKeyOf(AKeyBlob, AParams);
  if (!Key) return false;
  const size_t K = Key->GetModulusSize();
  if (!HasRoom(AOutput, AOutputSize, K)) return false;
  TBytes EM;
  if (!EncodePSS(AHash, AHashAlgorithm, ASaltSize, Key->GetModulusBits(), EM)) {
    AOutputSize = 0;
    return false;
  }
  uint8_t Block[MaxModulusBytes] = {};
  // EM can be one octet shorter than k, so it is aligned to the right behind a zero.
  std::memcpy(Block + K - EM.size(), EM.data(), EM.size());
  return PrivateToOutput(*Key, Block, AOutput, AOutputSize, AParams, true);
}

bool VerifyPSS(TByteSpan AHash, int32_t AHashAlgorithm, size_t ASaltSize, TByteSpan AModulus,
               TByteSpan APublicExponent, TByteSpan ASignature) {
  // RSASSA-PSS-VERIFY and EMSA-PSS-VERIFY, RFC 8017 §8.1.2 and §9.1.2.
  const TPublicKey* Key = PublicKeyFor(AModulus, APublicExponent);
  if (!Key) return false;
  const size_t HLen = DigestSize(AHashAlgorithm);
  if (HLen == 0 || AHash.size() != HLen) return false;
  const size_t K = Key->K, EmBits = Key->Bits - 1, EmLen = (EmBits + 7) / 8;
  uint8_t Block[MaxModulusBytes];
  if (!Key->Apply(ASignature, Block)) return false;
  // I2OSP(m, emLen): with emLen = k − 1 the top octet must be zero.
  if (EmLen < K && Block[0] != 0) return false;
  const uint8_t* EM = Block + (K - EmLen);
  // Has to precede the lengths derived below, which would wrap round for a key too small for this
  // digest and salt.
  if (EmLen < HLen + ASaltSize + 2 || EM[EmLen - 1] != 0xBC) return false;
  const size_t DbLen = EmLen - HLen - 1;
  // The complement of the mask used in encoding. With one unused bit, FF shifted left by 7 and cut
  // to an octet is 80, so that bit must be zero in EM.
  const uint8_t TopMask = static_cast<uint8_t>(0xFF << (8 - (8 * EmLen - EmBits)));
  if (8 * EmLen > EmBits && (EM[0] & TopMask) != 0) return false;
  const TByteSpan H(EM + DbLen, HLen);
  TBytes DB = MGF1(H, DbLen, AHashAlgorithm);
  for (size_t I = 0; I < DbLen; ++I) DB[I] ^= EM[I];
  // The mask generator has put arbitrary bits where the encoder had cleared them, so they are
  // cleared again before the zero run is checked.
  DB[0] &= static_cast<uint8_t>(0xFF >> (8 * EmLen - EmBits));
  // The salt length comes from the caller and is not inferred from the block. A signature made
  // with another salt length fails, since its 01 is not at PsLen.
  const size_t PsLen = EmLen - HLen - ASaltSize - 2;
  for (size_t I = 0; I < PsLen; ++I)
    if (DB[I] != 0) return false;
  if (DB[PsLen] != 0x01) return false;
  TBytes MPrime(8, 0);
  Append(MPrime, AHash);
  Append(MPrime, TByteSpan(DB).subspan(DbLen - ASaltSize));
  return EqualBytes(Hash(AHashAlgorithm, MPrime), H);
}

bool EncryptOAEP(TByteSpan AInput, TByteSpan ALabel, int32_t AHashAlgorithm, TByteSpan AModulus,
                 TByteSpan APublicExponent, void* AOutput, size_t& AOutputSize) {
  // RSAES-OAEP-ENCRYPT, RFC 8017 §7.1.1.
  const TPublicKey* Key = PublicKeyFor(AModulus, APublicExponent);
  if (!Key) return false;
  const size_t HLen = DigestSize(AHashAlgorithm), K = Key->K;
  // The key size is tested before the subtraction, which would otherwise wrap round. With k = 256
  // and a 32-octet digest up to 190 octets of input fit.
  if (HLen == 0 || K < 2 * HLen + 2 || AInput.size() > K - 2 * HLen - 2) {
    AOutputSize = 0;
    return false;
  }
  if (!HasRoom(AOutput, AOutputSize, K)) return false;
  TBytes DB = Hash(AHashAlgorithm, ALabel);
  // Extends the label hash with the zero run. For k = 256, a 32-octet digest and 10 octets of
  // input it grows to 212, and the 01 and the input bring DB to 223.
  DB.resize(K - AInput.size() - HLen - 2, 0);
  DB.push_back(0x01);
  Append(DB, AInput);
  TBytes Seed = TOmRandom::Default().Generate(HLen);
  const TBytes DbMask = MGF1(Seed, DB.size(), AHashAlgorithm);
  for (size_t I = 0; I < DB.size(); ++I) DB[I] ^= DbMask[I];
  // The seed is masked with the DB that is already masked. DecryptOAEP undoes the two steps in the
  // opposite order.
  const TBytes SeedMask = MGF1(DB, HLen, AHashAlgorithm);
  for (size_t I = 0; I < HLen; ++I) Seed[I] ^= SeedMask[I];
  TBytes EM = Concat({TBytes{0x00}, Seed, DB});
  const bool Ok = Key->Apply(EM, static_cast<uint8_t*>(AOutput));
  SecureZero(EM);
  SecureZero(DB);
  AOutputSize = Ok ? K : 0;
  return Ok;
}

bool DecryptOAEP(TByteSpan AInput, TByteSpan ALabel, int32_t AHashAlgorithm, TByteSpan AKeyBlob,
                 void* AOutput, size_t& AOutputSize, TOmRSAAntiTimingParams* AParams) {
  // RSAES-OAEP-DECRYPT, RFC 8017 §7.1.2: every decoding failure looks the same.
  auto Key = PrivateKeyOf(AKeyBlob, AParams);
  if (!Key) return false;
  const size_t HLen = DigestSize(AHashAlgorithm), K = Key->GetModulusSize();
  if (HLen == 0 || K < 2 * HLen + 2 || AInput.size() != K) return false;
  TSecureBytes EM(K);
  if (!Key->PrivateOp(AInput.data(), EM.data(), AParams)) return false;
  TBytes Seed(EM.begin() + 1, EM.begin() + 1 + static_cast<ptrdiff_t>(HLen));
  TBytes DB(EM.begin() + 1 + static_cast<ptrdiff_t>(HLen), EM.end());
  // The seed is uncovered first, from DB as received, because the mask for DB depends on it.
  const TBytes SeedMask = MGF1(DB, HLen, AHashAlgorithm);
  for (size_t I = 0; I < HLen; ++I) Seed[I] ^= SeedMask[I];
  const TBytes DbMask = MGF1(Seed, DB.size(), AHashAlgorithm);
  for (size_t I = 0; I < DB.size(); ++I) DB[I] ^= DbMask[I];
  const TBytes LHash = Hash(AHashAlgorithm, ALabel);
  // Gathers the leading octet and each difference from the label hash instead of returning at the
  // first one, so the cause of a refusal does not show in the time taken.
  uint32_t Bad = EM[0];
  for (size_t I = 0; I < HLen; ++I) Bad |= static_cast<uint32_t>(DB[I] ^ LHash[I]);
  // First 0x01 after the zero run, found without branching on the octets.
  size_t Sep = 0;
  uint32_t Found = 0, Invalid = 0;
  for (size_t I = HLen; I < DB.size(); ++I) {
    // 1 when the octet is 01: the XOR gives 0, and 0 − 1 sets the top bit. IsZero does the same
    // for 00.
    const uint32_t IsOne = ((static_cast<uint32_t>(DB[I] ^ 0x01) - 1) >> 31) & 1;
    const uint32_t IsZero = ((static_cast<uint32_t>(DB[I]) - 1) >> 31) & 1;
    const uint32_t Take = IsOne & ~Found & 1;
    Sep |= (0 - static_cast<size_t>(Take)) & I;
    // Marks an octet before the separator that is neither 00 nor 01. It uses Found from before
    // this step, so Found must be updated last.
    Invalid |= ~Found & ~IsOne & ~IsZero & 1;
    Found |= Take;
  }
  SecureZero(Seed);
  if (Bad != 0 || Found == 0 || Invalid != 0) {
    SecureZero(DB);
    return false;
  }
  const size_t Len = DB.size() - Sep - 1;
  // As in Decrypt, the length is known only now, so a size query runs the whole decryption.
  if (AOutput == nullptr || AOutputSize < Len) {
    AOutputSize = Len;
    SecureZero(DB);
    return false;
  }
  std::memcpy(AOutput, DB.data() + Sep + 1, Len);
  AOutputSize = Len;
  SecureZero(DB);
  return true;
}

// ---- keys ----

TOmRSAKeyParts::~TOmRSAKeyParts() {
  for (TBytes* Part : {&N, &E, &D, &P, &Q, &DP, &DQ, &QInv}) SecureZero(*Part);
}

bool CheckPublicKey(TByteSpan AModulus, TByteSpan APublicExponent) noexcept {
  const TByteSpan N = Trimmed(AModulus), E = Trimmed(APublicExponent);
  const size_t Bits = BitLength(N);
  // An empty modulus has 0 bits and is refused by the first test, before N.back() is evaluated.
  if (Bits < ZQ_RSA_MIN_MODULUS_BITS || Bits > ZQ_RSA_MAX_MODULUS_BITS || (N.back() & 1) == 0) return false;
  if (E.empty() || E.size() > 8 || (E.back() & 1) == 0) return false;
  // A trimmed exponent of two octets or more is at least 256, so only a single octet can still be
  // too small. Even values are already out, which leaves 1 to be refused.
  return E.size() > 1 || E[0] >= 3;
}

// Reads version, n, e, d and, when present, p, q, dP, dQ and qInv. It checks the public part and
// that d is there, but not that the numbers belong together; Load and IsValidKey look at that.
bool DecodePrivateKey(TByteSpan AKeyBlob, TOmRSAKeyParts& AParts) {
  std::vector<TSecureBytes> Items;
  if (!ReadIntegerSequence(AKeyBlob, 4, 9, Items)) return false;
  if (Items[0].size() != 1 || Items[0][0] != 0x00) return false;
  TBytes* Targets[] = {&AParts.N, &AParts.E,  &AParts.D,  &AParts.P,
                       &AParts.Q, &AParts.DP, &AParts.DQ, &AParts.QInv};
  // Emptied first, so that an item absent from the blob stays empty. They are filled in order, so
  // a QInv that is not empty means that the other parts were present too.
  for (TBytes* Target : Targets) {
    SecureZero(*Target);
    Target->clear();
  }
  for (size_t I = 1; I < Items.size(); ++I) *Targets[I - 1] = ToBytes(Items[I]);
  return CheckPublicKey(AParts.N, AParts.E) && !AParts.D.empty();
}

namespace {

// Octets of a DER length field for ALength.
size_t DERLengthSize(size_t ALength) {
  // One octet up to 127; beyond that a count octet and the length itself. 300 takes 3 octets: 82
  // 01 2C.
  size_t Size = 1;
  if (ALength >= 0x80)
    for (size_t V = ALength; V != 0; V >>= 8) ++Size;
  return Size;
}

void AppendDERHeader(TBytes& AOut, uint8_t ATag, size_t ALength) {
  AOut.push_back(ATag);
  const size_t Size = DERLengthSize(ALength);
  if (Size == 1) {
    AOut.push_back(static_cast<uint8_t>(ALength));
    return;
  }
  AOut.push_back(static_cast<uint8_t>(0x80 | (Size - 1)));
  // Writes the length from its highest octet down; for 300 the loop runs with I = 1 and I = 0 and
  // gives 01 and 2C.
  for (size_t I = Size - 1; I-- > 0;) AOut.push_back(static_cast<uint8_t>(ALength >> (8 * I)));
}

// Content length of the DER INTEGER for an unsigned big-endian number.
size_t IntegerContentSize(TByteSpan AValue) {
  const TByteSpan V = Trimmed(AValue);
  // An INTEGER is signed in DER, so a set top bit needs a 00 in front: 80 takes two octets. Zero
  // has no octets after trimming but still takes one.
  return V.empty() ? 1 : V.size() + ((V[0] & 0x80) != 0 ? 1 : 0);
}

void AppendInteger(TBytes& AOut, TByteSpan AValue) {
  const TByteSpan V = Trimmed(AValue);
  const size_t Size = IntegerContentSize(AValue);
  AppendDERHeader(AOut, 0x02, Size);
  // Covers both reasons for a 00, the sign octet and the value zero, because in each the content
  // is longer than the trimmed number.
  if (Size > V.size()) AOut.push_back(0x00);
  AOut.insert(AOut.end(), V.begin(), V.end());
}

} // namespace

TBytes EncodePrivateKey(const TOmRSAKeyParts& AParts) {
  // Written into one buffer of the exact size: no partial copy of the key is left behind in
  // memory released on the way.
  const uint8_t Zero = 0;
  std::vector<TByteSpan> Items{TByteSpan(&Zero, 1)};
  for (const TBytes* Part : {&AParts.N, &AParts.E, &AParts.D}) Items.emplace_back(*Part);
  // P decides for all five CRT parts. Without it the result is the four-item form, which
  // DecodePrivateKey accepts but Load refuses.
  if (!AParts.P.empty())
    for (const TBytes* Part : {&AParts.P, &AParts.Q, &AParts.DP, &AParts.DQ, &AParts.QInv})
      Items.emplace_back(*Part);
  // The outer length comes first in DER, so the sizes are added up before anything is written.
  // They come from the same functions that AppendInteger uses, and the two must stay in step.
  size_t Content = 0;
  for (TByteSpan Item : Items) {
    const size_t Size = IntegerContentSize(Item);
    Content += 1 + DERLengthSize(Size) + Size;
  }
  TBytes Blob;
  Blob.reserve(1 + DERLengthSize(Content) + Content);
  AppendDERHeader(Blob, 0x30, Content);
  for (TByteSpan Item : Items) AppendInteger(Blob, Item);
  return Blob;
}

TBytes EncodePublicKey(TByteSpan AModulus, TByteSpan APublicExponent, bool ASubjectPublicKeyInfo) {
  const TBytes RSAPublicKey = WriteArraySequence({WritePrimitive(0x02, FormatIntegerValue(AModulus)),
                                                  WritePrimitive(0x02, FormatIntegerValue(APublicExponent))});
  if (!ASubjectPublicKeyInfo) return RSAPublicKey;
  // SubjectPublicKeyInfo (RFC 5280 §4.1) with rsaEncryption and NULL parameters (RFC 8017 A.1).
  const TBytes Algorithm =
      WriteArraySequence({WriteOID(GetOIDByPKAlgorithm(ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION)), WriteNULL()});
  return WriteArraySequence({Algorithm, WriteBitString(RSAPublicKey)});
}

// The flag has to match the blob, as the form is not detected. A wrapped key read as a bare one
// fails, because its items are not INTEGERs.
bool DecodePublicKey(TByteSpan ABlob, TBytes& AModulus, TBytes& APublicExponent, bool ASubjectPublicKeyInfo) {
  TByteSpan Inner = ABlob;
  // Declared outside the try block because Inner points into it until the integers have been read.
  TBytes BitString;
  if (ASubjectPublicKeyInfo) {
    try {
      TOmASN1ConstrainedTag Root;
      if (!Root.LoadFromBuffer(ABlob) || Root.Count() != 1) return false;
      auto* Spki = dynamic_cast<TOmASN1ConstrainedTag*>(Root.GetField(0));
      // Exactly the algorithm and the key. Of the algorithm only the identifier is compared, so
      // its parameters may be NULL or absent.
      if (Spki == nullptr || Spki->GetTagId() != 0x30 || Spki->Count() != 2) return false;
      auto* Alg = dynamic_cast<TOmASN1ConstrainedTag*>(Spki->GetField(0));
      auto* Key = dynamic_cast<TOmASN1SimpleTag*>(Spki->GetField(1));
      if (Alg == nullptr || Alg->GetTagId() != 0x30 || Alg->Count() < 1 || Key == nullptr ||
          Key->GetTagId() != 0x03)
        return false;
      auto* Oid = dynamic_cast<TOmASN1SimpleTag*>(Alg->GetField(0));
      if (Oid == nullptr || Oid->GetTagId() != 0x06 ||
          !EqualBytes(Oid->GetContent(), GetOIDByPKAlgorithm(ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION)))
        return false;
      BitString = Key->GetContent();
    } catch (const EFerrotypeError&) {
      return false;
    }
    // The unused-bits octet must be zero: the key is a whole number of octets.
    if (BitString.size() < 2 || BitString[0] != 0) return false;
    Inner = TByteSpan(BitString).subspan(1);
  }
  std::vector<TSecureBytes> Items;
  if (!ReadIntegerSequence(Inner, 2, 2, Items)) return false;
  // Both outputs are written before the check, so they are to be used only when the result is
  // true.
  AModulus = ToBytes(Items[0]);
  APublicExponent = ToBytes(Items[1]);
  return CheckPublicKey(AModulus, APublicExponent);
}

namespace {

// Limbs of secret numbers, wiped when released.
using TSecureLimbs = std::vector<uint64_t, TSecureAllocator<uint64_t>>;

size_t LimbsFor(TByteSpan AValue) { return std::max<size_t>((AValue.size() + 7) / 8, 1); }

// An empty result means that the value does not fit ALimbs; Generate tests for that.
TSecureLimbs ToLimbs(TByteSpan AValue, size_t ALimbs) {
  TSecureLimbs Out(ALimbs);
  if (!LimbsFromBytes(Out.data(), ALimbs, AValue)) Out.clear();
  return Out;
}

// The number's bytes without leading zeros, in one allocation of the final size.
TBytes FromLimbs(const TSecureLimbs& AValue) {
  TSecureBytes Bytes(AValue.size() * 8);
  LimbsToBytes(AValue.data(), AValue.size(), Bytes.data(), Bytes.size());
  return TrimLeadingZeros({Bytes.data(), Bytes.size()});
}

// All ones when A (ALimbs) equals the small number AValue.
uint64_t EqualsSmallMask(const uint64_t* A, size_t ALimbs, uint64_t AValue) {
  TSecureLimbs Small(ALimbs, 0);
  Small[0] = AValue;
  return LimbsEqualMask(A, Small.data(), ALimbs);
}

// A (ALimbs) mod M (AMLimbs), constant time.
TSecureLimbs Mod(const uint64_t* A, size_t ALimbs, const TSecureLimbs& AM) {
  TSecureLimbs R(AM.size());
  LimbsDivMod(nullptr, R.data(), A, ALimbs, AM.data(), AM.size());
  return R;
}

// (A · B) mod M, constant time.
TSecureLimbs MulMod(const TSecureLimbs& A, const TSecureLimbs& B, const TSecureLimbs& AM) {
  TSecureLimbs T(A.size() + B.size());
  LimbsMul(T.data(), A.data(), A.size(), B.data(), B.size());
  return Mod(T.data(), T.size(), AM);
}

// An odd prime minus one: the low bit cleared, no arithmetic on the value.
TSecureLimbs PrimeMinusOne(const TSecureLimbs& APrime) {
  TSecureLimbs R = APrime;
  R[0] &= ~uint64_t{1};
  return R;
}

} // namespace

// A far more costly test than the one in Load: besides n = p·q it tests both primes and every
// relation between the exponents.
bool IsValidKey(TByteSpan AKeyBlob) {
  TOmRSAKeyParts Parts;
  if (!DecodePrivateKey(AKeyBlob, Parts) || Parts.QInv.empty()) return false;
  // The secret numbers are all brought to the limb count of n, so the work below does not depend
  // on their own lengths.
  const size_t Ln = LimbsFor(Parts.N);
  // Every part of a sound key is below n; anything longer is refused before the arithmetic.
  for (const TBytes* Part : {&Parts.D, &Parts.P, &Parts.Q, &Parts.DP, &Parts.DQ, &Parts.QInv})
    if (Part->empty() || Part->size() > Parts.N.size()) return false;
  const TSecureLimbs P = ToLimbs(Parts.P, Ln), Q = ToLimbs(Parts.Q, Ln), D = ToLimbs(Parts.D, Ln),
                     DP = ToLimbs(Parts.DP, Ln), DQ = ToLimbs(Parts.DQ, Ln), QInv = ToLimbs(Parts.QInv, Ln),
                     N = ToLimbs(Parts.N, Ln), E = ToLimbs(Parts.E, 1);
  if ((P[0] & Q[0] & 1) == 0) return false; // p − 1 below needs odd primes
  auto PInt = std::make_unique<TLInt>(), QInt = std::make_unique<TLInt>();
  BytesToLInt(*PInt, Parts.P);
  BytesToLInt(*QInt, Parts.Q);
  if (!LIsPrime(*PInt) || !LIsPrime(*QInt)) return false;
  // The checks below use only multiplications and constant-time reductions, and are combined
  // into one mask: n = p·q; dP = d mod (p − 1) with e·dP ≡ 1 (mod p − 1), the same for q, which
  // together make e·d ≡ 1 modulo λ(n) = lcm(p − 1, q − 1); and q·qInv ≡ 1 (mod p).
  uint64_t Ok = ~uint64_t{0};
  // The product has twice the limbs of n, and n is extended with zeros to match, so an excess in
  // the upper half is noticed.
  TSecureLimbs PQ(2 * Ln);
  LimbsMul(PQ.data(), P.data(), Ln, Q.data(), Ln);
  TSecureLimbs NWide(2 * Ln, 0);
  std::copy(N.begin(), N.end(), NWide.begin());
  Ok &= LimbsEqualMask(PQ.data(), NWide.data(), 2 * Ln);
  for (const auto& [Prime, CrtExp] : {std::pair{&P, &DP}, std::pair{&Q, &DQ}}) {
    const TSecureLimbs PrimeM1 = PrimeMinusOne(*Prime);
    const TSecureLimbs DMod = Mod(D.data(), D.size(), PrimeM1);
    Ok &= LimbsEqualMask(DMod.data(), CrtExp->data(), Ln);
    // For p = 11, e = 3 and d = 27: dP = 27 mod 10 = 7, and 3 · 7 = 21 leaves 1 modulo 10.
    const TSecureLimbs EDP = MulMod(E, *CrtExp, PrimeM1);
    Ok &= EqualsSmallMask(EDP.data(), Ln, 1);
  }
  const TSecureLimbs QQInv = MulMod(Q, QInv, P);
  Ok &= EqualsSmallMask(QQInv.data(), Ln, 1);
  return Ok != 0;
}

bool Generate(int ABits, TOmRSAKeyParts& AParts, TBytes& AKeyBlob) {
  if (ABits < ZQ_RSA_MIN_MODULUS_BITS || ABits > ZQ_RSA_MAX_MODULUS_BITS || ABits % 64 != 0) return false;
  constexpr uint64_t CE = 65537; // prime, so inverses modulo e follow from Fermat
  auto PInt = std::make_unique<TLInt>(), QInt = std::make_unique<TLInt>(), EInt = std::make_unique<TLInt>();
  LInit(*EInt, "10001");
  do {
    LGenPrimeEx(*PInt, ABits / 64, *EInt);
    LGenPrimeEx(*QInt, ABits / 64, *EInt);
  } while (LEqual(*PInt, *QInt));
  // Puts the larger prime in p. The exponentiation for qInv below takes q as its base without
  // reducing it, which needs q < p.
  if (LGreater(*QInt, *PInt)) LSwap(*PInt, *QInt);
  // Rounded up, for sizes that are not a multiple of 128: 2048 bits give 16 limbs, and 1088 bits
  // give primes of 544 bits in 9 limbs.
  const size_t L = (static_cast<size_t>(ABits) / 2 + 63) / 64; // limbs of each prime
  TSecureLimbs P(L), Q(L);
  {
    TSecureBytes Bytes(L * 8);
    size_t Size = Bytes.size();
    LIntToPointer(*PInt, Bytes.data(), Size);
    P = ToLimbs({Bytes.data(), Size}, L);
    // Size goes in as the room and comes back as the length used, so it is set again before the
    // second prime.
    Size = Bytes.size();
    LIntToPointer(*QInt, Bytes.data(), Size);
    Q = ToLimbs({Bytes.data(), Size}, L);
  }
  LZero(*PInt);
  LZero(*QInt);
  if (P.empty() || Q.empty()) return false;
  TSecureLimbs N(2 * L), Phi(2 * L);
  LimbsMul(N.data(), P.data(), L, Q.data(), L);
  const TSecureLimbs P1 = PrimeMinusOne(P), Q1 = PrimeMinusOne(Q);
  LimbsMul(Phi.data(), P1.data(), L, Q1.data(), L);

  // d = e⁻¹ mod φ(n) without a Euclid on φ(n): with t = −φ(n)⁻¹ mod e (Fermat modulo the prime
  // e, on the residue φ(n) mod e), e divides 1 + t·φ(n), and d = (1 + t·φ(n)) / e.
  const TSecureLimbs E{CE};
  const TSecureLimbs PhiModE = Mod(Phi.data(), Phi.size(), E);
  TOmMontgomery ModE;
  if (!ModE.Init(E.data(), 1)) return false;
  uint64_t Inv = 0;
  const uint64_t EMinus2 = CE - 2;
  ModE.ModExpConstTime(&Inv, PhiModE.data(), &EMinus2, 1);
  // In small numbers, with p = 11, q = 5 and e = 3: φ = 40, 40 mod 3 = 1, its inverse is 1 and t =
  // 2. Then 1 + 2 · 40 = 81 and d = 81 / 3 = 27.
  const TSecureLimbs T{CE - Inv};
  // One limb above φ(n), for the product with the one-limb t.
  TSecureLimbs X(2 * L + 1), One(2 * L + 1, 0), D(2 * L + 1), Rem(1);
  LimbsMul(X.data(), Phi.data(), 2 * L, T.data(), 1);
  One[0] = 1;
  LimbsAdd(X.data(), X.data(), One.data(), X.size());
  LimbsDivMod(D.data(), Rem.data(), X.data(), X.size(), E.data(), 1);
  if (Rem[0] != 0) return false; // gcd(e, φ(n)) ≠ 1, which prime generation rules out
  // t is at most e − 1, so d is below φ(n) and the limb cut off is zero.
  D.resize(2 * L);

  // qInv = q^(p−2) mod p (Fermat, constant-time exponentiation).
  TOmMontgomery ModP;
  if (!ModP.Init(P.data(), L)) return false;
  TSecureLimbs PMinus2(L), Two(L, 0), QInv(L);
  Two[0] = 2;
  LimbsSub(PMinus2.data(), P.data(), Two.data(), L);
  // Continuing the small example, 5^9 mod 11 = 9, and 5 · 9 = 45 leaves 1 modulo 11.
  ModP.ModExpConstTime(QInv.data(), Q.data(), PMinus2.data(), L);

  AParts.N = FromLimbs(N);
  AParts.E = TrimLeadingZeros(UInt64ToBE(CE));
  AParts.D = FromLimbs(D);
  AParts.P = FromLimbs(P);
  AParts.Q = FromLimbs(Q);
  // The private exponent reduced for each half of the CRT: 27 gives 7 modulo 10 and 3 modulo 4 in
  // the example.
  AParts.DP = FromLimbs(Mod(D.data(), D.size(), P1));
  AParts.DQ = FromLimbs(Mod(D.data(), D.size(), Q1));
  AParts.QInv = FromLimbs(QInv);
  AKeyBlob = EncodePrivateKey(AParts);
  return true;
}

TBytes FormatIntegerValue(TByteSpan AValue) {
  // One allocation of the final size, so a secret value leaves no stray copy behind.
  const TByteSpan V = Trimmed(AValue);
  TBytes Value;
  Value.reserve(IntegerContentSize(AValue));
  // A value of zero becomes the single octet 00, and 80 becomes 00 80, since DER would read a set
  // top bit as a negative number.
  if (V.empty() || (V[0] & 0x80) != 0) Value.push_back(0x00);
  Value.insert(Value.end(), V.begin(), V.end());
  return Value;
}

} // namespace zq
