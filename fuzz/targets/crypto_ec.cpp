// Elliptic-curve inputs from outside: RFC 5915 private keys, SubjectPublicKeyInfo, SEC 1 points
// and DER ECDSA-Sig-Values. The first octet picks the curve. Invariants: nothing but
// EFerrotypeError escapes; whatever decodes re-encodes to the same value; a decoded point
// decodes again to itself, compressed or not; a verification answers without crashing.
#include <cstdint>
#include <cstdlib>

#include "crypto/ZQEC.h"

using namespace zq;

namespace {
[[noreturn]] void Broken() { std::abort(); }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  const TOmECCurve& Curve = TOmECCurve::Get(static_cast<TZQECCurveID>(Data[0] % 6));
  const TByteSpan Input(Data + 1, Size - 1);
  try {
    TOmECPrivateKey Key;
    if (DecodeECPrivateKey(Input, Key)) {
      const TOmECCurve* Named = Key.CurveOID.empty() ? &Curve : TOmECCurve::ByOID(Key.CurveOID);
      const TByteSpan D(Key.D.data(), Key.D.size());
      if (Named && Named->IsValidPrivate(D)) {
        const TBytes Q = Named->PublicFromPrivate(D);
        if (Named->DecodePoint(Q) != Q) Broken();
        const TSecureBytes Again = EncodeECPrivateKey(*Named, D, Q);
        TOmECPrivateKey Back;
        if (!DecodeECPrivateKey(TByteSpan(Again.data(), Again.size()), Back) ||
            TrimLeadingZeros(TByteSpan(Back.D.data(), Back.D.size())) != TrimLeadingZeros(D) ||
            Back.PublicKey != Q)
          Broken();
      }
    }

    TBytes CurveOID, Point;
    if (DecodeECPublicKeyInfo(Input, CurveOID, Point))
      if (const TOmECCurve* Named = TOmECCurve::ByOID(CurveOID))
        if (const TBytes Q = Named->DecodePoint(Point);
            !Q.empty() && EncodeECPublicKeyInfo(*Named, Q).empty())
          Broken();

    const TBytes Q = Curve.DecodePoint(Input);
    if (!Q.empty()) {
      if (Q.size() != 1 + 2 * Curve.GetFieldBytes() || Curve.DecodePoint(Q) != Q) Broken();
      TBytes Compressed(Q.begin(), Q.begin() + static_cast<ptrdiff_t>(1 + Curve.GetFieldBytes()));
      Compressed[0] = static_cast<uint8_t>(0x02 | (Q.back() & 1));
      if (Curve.DecodePoint(Compressed) != Q) Broken();
    }

    TBytes R, S;
    if (DecodeECDSASignature(Input, R, S)) {
      if (EncodeECDSASignature(R, S) != TBytes(Input.begin(), Input.end())) Broken();
      // Any signature against the key d = 1 (Q = G) and a fixed digest.
      const TBytes G = Curve.PublicFromPrivate(TBytes{1});
      const TBytes Digest(32, 0xA5);
      if (Curve.Verify(G, Digest, Input) && (R.empty() || S.empty())) Broken();
    }
  } catch (const EFerrotypeError&) {
  }
  return 0;
}
