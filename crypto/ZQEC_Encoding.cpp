// DER forms of EC keys and ECDSA signatures (RFC 3279, RFC 5480, RFC 5915).
#include "crypto/ZQEC.h"

namespace zq {

namespace {

// Uses the shortest form, as DER demands: 100 becomes 64, 200 becomes 81 C8 and 300 becomes 82 01
// 2C. ALen has to fit in two bytes, so at most 65535.
void AppendDERLength(TBytes& AOut, size_t ALen) {
  if (ALen < 0x80) {
    AOut.push_back(uint8_t(ALen));
  } else if (ALen < 0x100) {
    AOut.push_back(0x81);
    AOut.push_back(uint8_t(ALen));
  } else {
    AOut.push_back(0x82);
    AOut.push_back(uint8_t(ALen >> 8));
    AOut.push_back(uint8_t(ALen));
  }
}

void AppendDERInteger(TBytes& AOut, TByteSpan AValue) {
  TBytes V = TrimLeadingZeros(AValue);
  // DER integers are signed, so a set top bit would read as negative: the value 80 is written as
  // 02 02 00 80. Zero, empty after trimming, still needs one content byte.
  if (V.empty() || (V[0] & 0x80)) V.insert(V.begin(), 0x00);
  AOut.push_back(0x02);
  AppendDERLength(AOut, V.size());
  Append(AOut, V);
}

// Reads one DER length at APos; false for indefinite or non-minimal forms.
bool ReadDERLength(TByteSpan AIn, size_t& APos, size_t& ALen) {
  if (APos >= AIn.size()) return false;
  uint8_t B = AIn[APos++];
  if (B < 0x80) {
    ALen = B;
    return true;
  }
  size_t Count = B & 0x7F;
  // A count of 0 is the indefinite form, which DER forbids. More than two length bytes are refused
  // as well, which limits an element to 65535 content bytes.
  if (Count == 0 || Count > 2 || APos + Count > AIn.size()) return false;
  ALen = 0;
  for (size_t I = 0; I < Count; ++I) ALen = (ALen << 8) | AIn[APos++];
  // Refuses lengths that a shorter form could hold, such as 81 7F or 82 00 FF.
  if (ALen < 0x80 || (Count == 2 && ALen < 0x100)) return false;
  return true;
}

// One element with the expected tag; AContent spans its contents.
bool ReadDERElement(TByteSpan AIn, size_t& APos, uint8_t ATag, TByteSpan& AContent) {
  size_t Len;
  // APos moves past the tag even when the match fails, so a caller cannot retry at the same
  // position. The decoders below look at the tag first where a field is optional.
  if (APos >= AIn.size() || AIn[APos++] != ATag || !ReadDERLength(AIn, APos, Len)) return false;
  // Comparing with the bytes left, instead of adding Len to APos, cannot overflow.
  if (Len > AIn.size() - APos) return false;
  AContent = AIn.subspan(APos, Len);
  APos += Len;
  return true;
}

// The length precedes the contents, so nested structures are built from the inside out, each level
// in its own buffer.
void AppendDER(TBytes& AOut, uint8_t ATag, TByteSpan AContent) {
  AOut.push_back(ATag);
  AppendDERLength(AOut, AContent.size());
  Append(AOut, AContent);
}

bool ReadDERInteger(TByteSpan AIn, size_t& APos, TBytes& AValue) {
  size_t Len;
  if (APos >= AIn.size() || AIn[APos++] != 0x02 || !ReadDERLength(AIn, APos, Len)) return false;
  if (Len == 0 || Len > AIn.size() - APos) return false;
  TByteSpan V = AIn.subspan(APos, Len);
  if (V[0] & 0x80) return false;                            // negative
  // A leading zero is allowed just where it keeps the number positive: 00 80 passes, 00 7F does
  // not.
  if (Len > 1 && V[0] == 0 && !(V[1] & 0x80)) return false; // not minimal
  AValue = TrimLeadingZeros(V);
  APos += Len;
  return true;
}

} // namespace

TBytes EncodeECDSASignature(TByteSpan R, TByteSpan S) {
  TBytes Body;
  AppendDERInteger(Body, R);
  AppendDERInteger(Body, S);
  TBytes Out{0x30};
  AppendDERLength(Out, Body.size());
  Append(Out, Body);
  return Out;
}

const TBytes& ECPublicKeyOID() {
  static const TBytes OID{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
  return OID;
}

bool DecodeECPrivateKey(TByteSpan ADER, TOmECPrivateKey& AKey) {
  // Clearing the key first leaves the optional curve and public key empty when the input lacks
  // them. After a false return AKey may be partly filled.
  AKey = TOmECPrivateKey{};
  size_t Pos = 0, In = 0;
  TByteSpan Body, Version, D;
  if (!ReadDERElement(ADER, Pos, 0x30, Body) || Pos != ADER.size()) return false;
  if (!ReadDERElement(Body, In, 0x02, Version) || Version.size() != 1 || Version[0] != 1) return false;
  if (!ReadDERElement(Body, In, 0x04, D) || D.empty()) return false;
  AKey.D.assign(D.begin(), D.end());
  TByteSpan Field;
  if (In < Body.size() && Body[In] == 0xA0) {
    // P walks the inside of the wrapper while In walks the outer body; the wrapper must hold
    // exactly one OID and nothing after it.
    size_t P = 0;
    TByteSpan OID;
    if (!ReadDERElement(Body, In, 0xA0, Field) || !ReadDERElement(Field, P, 0x06, OID) || P != Field.size() ||
        OID.empty())
      return false;
    AKey.CurveOID.assign(OID.begin(), OID.end());
  }
  if (In < Body.size() && Body[In] == 0xA1) {
    size_t P = 0;
    TByteSpan Bits;
    // The first byte of a BIT STRING counts its unused bits. It must be 0, with at least one byte
    // of the point behind it.
    if (!ReadDERElement(Body, In, 0xA1, Field) || !ReadDERElement(Field, P, 0x03, Bits) ||
        P != Field.size() || Bits.size() < 2 || Bits[0] != 0)
      return false;
    AKey.PublicKey.assign(Bits.begin() + 1, Bits.end());
  }
  // Unknown fields, or the two optional ones in reverse order, leave bytes unread and fail here.
  return In == Body.size();
}

TSecureBytes EncodeECPrivateKey(const TOmECCurve& ACurve, TByteSpan AD, TByteSpan AQ) {
  // The private key is written at the order's full length (RFC 5915 §3).
  const TSecureBytes D = ACurve.FixedLengthScalar(AD);
  TBytes Body{0x02, 0x01, 0x01}, Params, Bits{0x00}, Wrapped;
  AppendDER(Body, 0x04, TByteSpan(D.data(), D.size()));
  AppendDER(Params, 0x06, ACurve.GetOID());
  AppendDER(Body, 0xA0, Params);
  // An empty AQ leaves out the optional public key field altogether.
  if (!AQ.empty()) {
    Append(Bits, AQ);
    AppendDER(Wrapped, 0x03, Bits);
    AppendDER(Body, 0xA1, Wrapped);
  }
  TBytes Out;
  AppendDER(Out, 0x30, Body);
  TSecureBytes Result(Out.begin(), Out.end());
  // Both buffers contain the private key, so they are wiped once Result has its own copy.
  SecureZero(Body);
  SecureZero(Out);
  return Result;
}

// The algorithm sequence holds two OIDs, the general EC key type and then the curve; AQ follows in
// a BIT STRING with no unused bits.
TBytes EncodeECPublicKeyInfo(const TOmECCurve& ACurve, TByteSpan AQ) {
  TBytes Alg, AlgSeq, Bits{0x00}, Body, Out;
  AppendDER(Alg, 0x06, ECPublicKeyOID());
  AppendDER(Alg, 0x06, ACurve.GetOID());
  AppendDER(Body, 0x30, Alg);
  Append(Bits, AQ);
  AppendDER(Body, 0x03, Bits);
  AppendDER(Out, 0x30, Body);
  return Out;
}

bool DecodeECPublicKeyInfo(TByteSpan ADER, TBytes& ACurveOID, TBytes& APoint) {
  size_t Pos = 0, In = 0, A = 0;
  TByteSpan Body, Alg, OID, Curve, Bits;
  if (!ReadDERElement(ADER, Pos, 0x30, Body) || Pos != ADER.size()) return false;
  if (!ReadDERElement(Body, In, 0x30, Alg) || !ReadDERElement(Body, In, 0x03, Bits) || In != Body.size())
    return false;
  if (!ReadDERElement(Alg, A, 0x06, OID) || !EqualBytes(OID, ECPublicKeyOID())) return false;
  // The curve must be given by its OID, with nothing after it in the algorithm sequence.
  if (!ReadDERElement(Alg, A, 0x06, Curve) || A != Alg.size()) return false;
  if (Bits.size() < 2 || Bits[0] != 0) return false;
  // The outputs are written after the last check, so a false return leaves them as they were.
  ACurveOID.assign(Curve.begin(), Curve.end());
  APoint.assign(Bits.begin() + 1, Bits.end());
  return true;
}

bool DecodeECDSASignature(TByteSpan ADER, TBytes& R, TBytes& S) {
  size_t Pos = 0, Len;
  if (ADER.empty() || ADER[Pos++] != 0x30 || !ReadDERLength(ADER, Pos, Len)) return false;
  // The sequence has to fill the input exactly, and the last test below refuses bytes after S. R
  // may already be set when S turns out to be malformed.
  if (Len != ADER.size() - Pos) return false;
  return ReadDERInteger(ADER, Pos, R) && ReadDERInteger(ADER, Pos, S) && Pos == ADER.size();
}

} // namespace zq
