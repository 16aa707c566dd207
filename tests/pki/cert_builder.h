/*
 * Assembles DER certificates from the inside out: names, validity and key go into the body made by
 * BuildTBS, which BuildCert wraps with an algorithm and filler signature. A test changes fields of
 * TCertTemplate, adds finished extensions such as those from KeyIdExtension, and passes it on. The
 * functions return new bytes and share no state.
 */
#pragma once

// Builds small certificates for structural tests (their signatures are not valid; nothing here
// verifies them).

#include <string>
#include <vector>

#include "asn1/ZQASN1.h"
#include "common/ZQUtils.h"

namespace zq::testing_certs {

inline TBytes NameWithCN(const std::string& ACN) {
  // An empty name becomes an empty SEQUENCE, not a common name without text.
  if (ACN.empty()) return WriteArraySequence({});
  return WriteArraySequence(
      {WriteSet({WriteArraySequence({WriteOID(OIDFromString("2.5.4.3")), WriteUTF8String(ACN)})})});
}

struct TCertTemplate {
  TBytes Serial{0x01};
  std::string IssuerCN = "Issuer";
  std::string SubjectCN = "Subject";
  // Number of filler bytes in the signature.
  size_t SignatureSize = 1;
  bool WithVersion = false;
  std::vector<TBytes> Extensions; // DER of each Extension
};

inline TBytes BuildTBS(const TCertTemplate& ASpec) {
  const TBytes SigAlg = WriteArraySequence({WriteOID(OIDFromString("1.2.840.113549.1.1.11")), WriteNULL()});
  const TBytes Time = WritePrimitive(0x17, BytesOf("260101000000Z"));
  const TBytes Time2 = WritePrimitive(0x17, BytesOf("360101000000Z"));
  const TBytes Key =
      WriteArraySequence({WriteInteger(BytesOf("\xC5\x01\x02\x03\x04\x05\x06\x07")), WriteInteger(3u)});
  const TBytes SPKI =
      WriteArraySequence({WriteArraySequence({WriteOID(OIDFromString("1.2.840.113549.1.1.1")), WriteNULL()}),
                          WriteBitString(Key)});
  std::vector<TBytes> Fields;
  // Extensions require version 3, encoded as 2, so their presence forces the field. Otherwise it
  // is left out, which means version 1.
  if (ASpec.WithVersion || !ASpec.Extensions.empty())
    Fields.push_back(WritePrimitive(0xA0, WriteInteger(2u)));
  // The serial's octets go in as given, so a test controls the exact encoding.
  Fields.push_back(WritePrimitive(0x02, ASpec.Serial));
  Fields.push_back(SigAlg);
  Fields.push_back(NameWithCN(ASpec.IssuerCN));
  Fields.push_back(WriteArraySequence({Time, Time2}));
  Fields.push_back(NameWithCN(ASpec.SubjectCN));
  Fields.push_back(SPKI);
  if (!ASpec.Extensions.empty()) Fields.push_back(WritePrimitive(0xA3, WriteArraySequence(ASpec.Extensions)));
  return WriteArraySequence(Fields);
}

inline TBytes BuildCert(const TCertTemplate& ASpec) {
  // X.509 wants this identifier to equal the one inside the body.
  const TBytes SigAlg = WriteArraySequence({WriteOID(OIDFromString("1.2.840.113549.1.1.11")), WriteNULL()});
  return WriteArraySequence({BuildTBS(ASpec), SigAlg, WriteBitString(TBytes(ASpec.SignatureSize, 0x5A))});
}

// The authority form holds the id as [0] in a SEQUENCE; the subject form is a bare OCTET STRING.
inline TBytes KeyIdExtension(bool AAuthority, const TBytes& AId) {
  if (AAuthority)
    return WriteArraySequence({WriteOID(OIDFromString("2.5.29.35")),
                               WriteOctetString(WriteArraySequence({WritePrimitive(0x80, AId)}))});
  return WriteArraySequence({WriteOID(OIDFromString("2.5.29.14")), WriteOctetString(WriteOctetString(AId))});
}

} // namespace zq::testing_certs
