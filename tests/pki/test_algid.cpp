// AlgorithmIdentifier classes: the class by OID, parameters read and written.
#include <gtest/gtest.h>

#include "asn1/ZQASN1.h"
#include "pki/ZQAlgorithmIdentifier.h"

using namespace zq;

namespace {

// Empty AParams leaves the parameters out altogether. A test that wants an explicit NULL passes
// WriteNULL(), whose two bytes 05 00 are not empty.
TBytes AlgId(const char* ADotted, const TBytes& AParams = {}) {
  std::vector<TBytes> Items{WriteOID(OIDFromString(ADotted))};
  if (!AParams.empty()) Items.push_back(AParams);
  return WriteArraySequence(Items);
}

// Used with 0xA0 to 0xA3, the constructed context tags [0] to [3] of the PSS parameters.
TBytes Tagged(uint8_t ATag, const TBytes& AInner) { return WritePrimitive(ATag, AInner); }

TBytes DigestId(const char* ADotted) {
  return WriteArraySequence({WriteOID(OIDFromString(ADotted)), WriteNULL()});
}

// The mask generation function takes its digest as a parameter, so one identifier is nested inside
// the other.
TBytes MGF1(const char* ADigest) {
  return WriteArraySequence({WriteOID(OIDFromString("1.2.840.113549.1.1.8")), DigestId(ADigest)});
}

// Passes only when reading throws the expected error with exactly this message, so the wording is
// part of what is tested. An exception of another type leaves the function and fails the test.
void ExpectError(const TBytes& ADER, const char* AMessage) {
  try {
    TOmAlgorithmIdentifier::CreateFromBuffer(ADER);
    ADD_FAILURE() << "accepted " << HexEncode(ADER);
  } catch (const EOmAlgorithmIdentifierError& E) {
    EXPECT_STREQ(E.what(), AMessage) << HexEncode(ADER);
  }
}

constexpr const char* SHA256 = "2.16.840.1.101.3.4.2.1";
constexpr const char* PSS = "1.2.840.113549.1.1.10";

} // namespace

TEST(PkiAlgId, RSAParametersAndHash) {
  auto Absent = TOmAlgorithmIdentifier::CreateFromBuffer(AlgId("1.2.840.113549.1.1.11"));
  auto* RSA = dynamic_cast<TOmRSAAlgorithmIdentifier*>(Absent.get());
  ASSERT_NE(RSA, nullptr);
  EXPECT_EQ(RSA->GetAlgorithm(), ZQ_CERT_ALGORITHM_SHA256_RSA_ENCRYPTION);
  EXPECT_EQ(RSA->GetHashAlgorithm(), ZQ_ALGORITHM_DGST_SHA256);
  // The input had no parameters, yet the output ends in 05 00. The length 0D is 13: eleven bytes
  // of OID and two of NULL.
  EXPECT_EQ(HexEncode(RSA->SaveToBytes()), "300D06092A864886F70D01010B0500");
  auto WithNull = TOmAlgorithmIdentifier::CreateFromBuffer(AlgId("1.2.840.113549.1.1.11", WriteNULL()));
  // Absent and NULL parameters count as the same identifier.
  EXPECT_TRUE(RSA->Equals(*WithNull));
  // An INTEGER in place of the NULL is let through, whereas the OCTET STRING in the next check is
  // refused.
  EXPECT_NO_THROW(TOmAlgorithmIdentifier::CreateFromBuffer(AlgId("1.2.840.113549.1.1.11", WriteInteger(5u))));
  ExpectError(AlgId("1.2.840.113549.1.1.11", WriteOctetString(TBytes{1})),
              "Invalid algorithm identifier parameters");
  // The MD5 digest OID standing as a signature algorithm: only the tag reader accepts it.
  auto MD5 = TOmAlgorithmIdentifier::CreateFromBuffer(AlgId("1.2.840.113549.2.5"));
  // The reader picks the RSA class for this OID but maps it to no algorithm. Creation by OID
  // refuses it, and Clone throws the same error type, so such an object can be read but not copied
  // this way.
  EXPECT_NE(dynamic_cast<TOmRSAAlgorithmIdentifier*>(MD5.get()), nullptr);
  EXPECT_EQ(MD5->GetAlgorithm(), ZQ_ALGORITHM_UNKNOWN);
  EXPECT_EQ(MD5->GetSignatureHashAlgorithm(), ZQ_ALGORITHM_UNKNOWN);
  EXPECT_THROW(TOmAlgorithmIdentifier::CreateByAlgorithmOID(OIDFromString("1.2.840.113549.2.5")),
               EOmAlgorithmIdentifierError);
  EXPECT_THROW(MD5->Clone(), EOmAlgorithmIdentifierError);

  TOmRSAAlgorithmIdentifier Id;
  // Setting the hash chooses the matching signature OID; SHA-256 gives the one ending in 11.
  Id.SetHashAlgorithm(ZQ_ALGORITHM_DGST_SHA256);
  EXPECT_EQ(OIDToString(Id.GetAlgorithmOID()), "1.2.840.113549.1.1.11");
  // The plain 8 pins the number behind the constant, which other code may not renumber without
  // failing here.
  EXPECT_EQ(Id.GetAlgorithm(), 8);
  // There is no RSA signature OID for CRC32, so the identifier falls back to plain rsaEncryption,
  // a public key algorithm that names no hash.
  Id.SetHashAlgorithm(ZQ_ALGORITHM_DGST_CRC32);
  EXPECT_EQ(OIDToString(Id.GetAlgorithmOID()), "1.2.840.113549.1.1.1");
  EXPECT_EQ(Id.GetHashAlgorithm(), ZQ_ALGORITHM_UNKNOWN);
  EXPECT_TRUE(Id.GetIsPublicKeyAlgorithm());
  // An OID the class does not accept changes nothing.
  Id.SetAlgorithmOID(OIDFromString("1.2.840.10045.4.3.2"));
  EXPECT_EQ(OIDToString(Id.GetAlgorithmOID()), "1.2.840.113549.1.1.1");
}

TEST(PkiAlgId, ShapesAndUnknownOIDs) {
  ExpectError(BytesOf("garbage"), "Invalid algorithm identifier");
  // The outer SEQUENCE is sound but does not begin with an OID. That counts as a malformed
  // identifier, while a well-formed one with an OID not on the list gets the "Unknown" message
  // below.
  ExpectError(WriteArraySequence({WriteNULL()}), "Invalid algorithm identifier");
  ExpectError(AlgId("1.2.3.4"), "Unknown algorithm identifier");
  ExpectError(
      WriteArraySequence({WriteOID(OIDFromString("1.2.840.113549.1.1.11")), WriteNULL(), WriteNULL()}),
      "Invalid algorithm identifier");
  // Plain-format ECDSA: only by OID.
  ExpectError(AlgId("0.4.0.127.0.7.1.1.4.1.3"), "Unknown algorithm identifier");
  EXPECT_NE(dynamic_cast<TOmECDSAAlgorithmIdentifier*>(
                TOmAlgorithmIdentifier::CreateByAlgorithmOID(OIDFromString("0.4.0.127.0.7.1.1.4.1.3")).get()),
            nullptr);
}

TEST(PkiAlgId, PSSParametersAreWrittenInFull) {
  // RFC 4055 §3.1: SHA-256, MGF1 with SHA-256, a 32-octet salt.
  TOmRSAPSSAlgorithmIdentifier Id;
  // One call sets the digest, the MGF1 digest and the salt length together, the salt being as long
  // as the digest: 32 for SHA-256 and 48 for SHA-384 further down.
  Id.SetForNewSignature(ZQ_ALGORITHM_DGST_SHA256);
  const TBytes DER = Id.SaveToBytes();
  // The parameters take 17 bytes for [0], 30 for [1] and 5 for [2], 52 in all. With their 2-byte
  // header, the 11-byte OID and the outer 2-byte header this makes 67.
  EXPECT_EQ(DER.size(), 67u);
  EXPECT_EQ(HexEncode(DER),
            "304106092A864886F70D01010A3034A00F300D06096086480165030402010500A11C301A06092A864886F70D0101"
            "08300D06096086480165030402010500A203020120");
  auto Back = TOmAlgorithmIdentifier::CreateFromBuffer(DER);
  auto* P = dynamic_cast<TOmRSAPSSAlgorithmIdentifier*>(Back.get());
  ASSERT_NE(P, nullptr);
  EXPECT_EQ(P->GetHashAlgorithm(), ZQ_ALGORITHM_DGST_SHA256);
  EXPECT_EQ(P->GetMGFHashAlgorithm(), ZQ_ALGORITHM_DGST_SHA256);
  EXPECT_EQ(P->GetSaltSize(), 32);
  EXPECT_EQ(P->GetSignatureHashAlgorithm(), ZQ_ALGORITHM_DGST_SHA256);

  // Defaults are never written as NULL: the digest and MGF1 stand explicitly.
  TOmRSAPSSAlgorithmIdentifier Defaults;
  // SHA-1 and a salt of 20 (hex 14) are the standard's defaults, which could be left out; here
  // they are expected in the output.
  EXPECT_EQ(HexEncode(Defaults.WriteParameters()),
            "302CA00B300906052B0E03021A0500A118301606092A864886F70D010108300906052B0E03021A0500A203020114");
  // A NULL (or absent) parameter still reads as the defaults.
  for (const TBytes& In : {AlgId(PSS, WriteNULL()), AlgId(PSS)}) {
    auto Read = TOmAlgorithmIdentifier::CreateFromBuffer(In);
    auto* R = dynamic_cast<TOmRSAPSSAlgorithmIdentifier*>(Read.get());
    ASSERT_NE(R, nullptr);
    EXPECT_EQ(R->GetHashAlgorithm(), ZQ_ALGORITHM_DGST_SHA1);
    EXPECT_EQ(R->GetSaltSize(), 20);
  }
  TOmRSAPSSAlgorithmIdentifier SHA384;
  SHA384.SetForNewSignature(ZQ_ALGORITHM_DGST_SHA384);
  EXPECT_EQ(SHA384.GetSaltSize(), 48);
  EXPECT_EQ(SHA384.GetMGFHashAlgorithm(), ZQ_ALGORITHM_DGST_SHA384);
}

TEST(PkiAlgId, PSSParameterFaults) {
  // One valid piece for each tag. The cases below combine them wrongly, so that each input has a
  // single fault.
  const TBytes H = Tagged(0xA0, DigestId(SHA256));
  const TBytes M = Tagged(0xA1, MGF1(SHA256));
  const TBytes S = Tagged(0xA2, WriteInteger(32u));
  // The fields are optional but their order is fixed, so [1] before [0] is malformed.
  ExpectError(AlgId(PSS, WriteArraySequence({M, H})), "Invalid algorithm identifier parameters");
  ExpectError(AlgId(PSS, WriteArraySequence({H, M, S, Tagged(0xA3, WriteInteger(1u)), S})),
              "Invalid algorithm identifier parameters");
  // The [3] field may only be 1. A 2 is well formed, so the message says unsupported, not invalid;
  // the mask function with a foreign OID below is treated the same way.
  ExpectError(AlgId(PSS, WriteArraySequence({H, M, S, Tagged(0xA3, WriteInteger(2u))})),
              "Unsupported algorithm parameters");
  ExpectError(
      AlgId(PSS, WriteArraySequence({Tagged(
                     0xA1, WriteArraySequence({WriteOID(OIDFromString("1.2.3")), DigestId(SHA256)}))})),
      "Unsupported algorithm parameters");
  ExpectError(AlgId(PSS, WriteOctetString(TBytes{1})), "Invalid algorithm identifier parameters");
  // An unknown digest is taken without complaint.
  auto Unknown = TOmAlgorithmIdentifier::CreateFromBuffer(
      AlgId(PSS, WriteArraySequence({Tagged(0xA0, DigestId("1.2.3.4"))})));
  EXPECT_EQ(static_cast<TOmRSAPSSAlgorithmIdentifier*>(Unknown.get())->GetHashAlgorithm(),
            ZQ_ALGORITHM_UNKNOWN);
}

TEST(PkiAlgId, AssignAndClone) {
  TOmRSAAlgorithmIdentifier RSA;
  RSA.SetHashAlgorithm(ZQ_ALGORITHM_DGST_SHA512);
  TOmRSAPSSAlgorithmIdentifier PSSId;
  PSSId.SetForNewSignature(ZQ_ALGORITHM_DGST_SHA256);
  // Assigning from plain RSA takes over the algorithm, but the PSS parameters return to their
  // defaults: SHA-256 with salt 32 becomes SHA-1 with salt 20, and SHA-512 from the source does
  // not reach them.
  PSSId.Assign(&RSA);
  EXPECT_EQ(PSSId.GetAlgorithm(), ZQ_CERT_ALGORITHM_SHA512_RSA_ENCRYPTION);
  EXPECT_EQ(PSSId.GetHashAlgorithm(), ZQ_ALGORITHM_DGST_SHA1);
  EXPECT_EQ(PSSId.GetSaltSize(), 20);
  TOmECDSAAlgorithmIdentifier ECDSA;
  // Unlike PSS, the ECDSA class does not take an RSA source. A null source is an error too and not
  // a request to clear the object.
  EXPECT_THROW(ECDSA.Assign(&RSA), EOmAlgorithmIdentifierError);
  EXPECT_THROW(RSA.Assign(nullptr), EOmAlgorithmIdentifierError);
  auto Copy = RSA.Clone();
  EXPECT_TRUE(Copy->Equals(RSA));
}

TEST(PkiAlgId, OtherClasses) {
  // ECDSA: written without parameters (RFC 5758 §3.2); a NULL is still read.
  auto ECDSA = TOmAlgorithmIdentifier::CreateFromBuffer(AlgId("1.2.840.10045.4.3.2", WriteNULL()));
  // The NULL that was read is dropped: length 0A covers just the ten bytes of the OID.
  EXPECT_EQ(HexEncode(ECDSA->SaveToBytes()), "300A06082A8648CE3D040302");
  EXPECT_EQ(ECDSA->GetSignatureHashAlgorithm(), ZQ_ALGORITHM_DGST_SHA256);
  // This OID names no digest itself. The digest stands in the parameters and must survive writing:
  // 9 bytes for the first OID and 11 for the second give the length 14 hex.
  auto Specified =
      TOmAlgorithmIdentifier::CreateFromBuffer(AlgId("1.2.840.10045.4.3", WriteOID(OIDFromString(SHA256))));
  EXPECT_EQ(Specified->GetSignatureHashAlgorithm(), ZQ_ALGORITHM_DGST_SHA256);
  EXPECT_EQ(HexEncode(Specified->SaveToBytes()), "301406072A8648CE3D04030609608648016503040201");

  // OAEP: defaults as NULL, a label as [2].
  TOmRSAOAEPAlgorithmIdentifier OAEP;
  // OAEP writes untouched defaults as NULL, in contrast to PSS above, which spells them out.
  EXPECT_EQ(HexEncode(OAEP.WriteParameters()), "0500");
  OAEP.SetStrLabel("L");
  auto OAEPBack = TOmAlgorithmIdentifier::CreateFromBuffer(OAEP.SaveToBytes());
  EXPECT_EQ(static_cast<TOmRSAOAEPAlgorithmIdentifier*>(OAEPBack.get())->GetStrLabel(), "L");
  // OAEP serves encryption, so it must not be offered as a signature algorithm.
  EXPECT_FALSE(OAEPBack->GetIsSignatureAlgorithm());

  // DSA with Dss-Parms, DH, EC named curve, GOST parameter sets: read and written back.
  const TBytes Dss =
      WriteArraySequence({WriteInteger(TBytes{0x80, 1}), WriteInteger(TBytes{3}), WriteInteger(TBytes{5})});
  for (const TBytes& In :
       {AlgId("1.2.840.10040.4.1", Dss), AlgId("1.2.840.10040.4.3"),
        AlgId("1.2.840.10046.2.1",
              WriteArraySequence({WriteInteger(7u), WriteInteger(2u), WriteInteger(3u)})),
        AlgId("1.2.840.10045.2.1", WriteOID(OIDFromString("1.3.132.0.34"))),
        AlgId("1.2.643.2.2.19", WriteArraySequence({WriteOID(OIDFromString("1.2.643.2.2.35.1")),
                                                    WriteOID(OIDFromString("1.2.643.2.2.30.1")),
                                                    WriteOID(OIDFromString("1.2.643.2.2.31.1"))}))}) {
    auto Id = TOmAlgorithmIdentifier::CreateFromBuffer(In);
    // Output is compared with input byte for byte, so parameters may be neither added nor
    // normalised, including for the DSA signature OID that has none.
    EXPECT_EQ(HexEncode(Id->SaveToBytes()), HexEncode(In));
    EXPECT_TRUE(Id->Clone()->Equals(*Id));
  }
  auto DSA = TOmAlgorithmIdentifier::CreateFromBuffer(AlgId("1.2.840.10040.4.1", Dss));
  // The top bit of the first INTEGER is set, yet the value must come back as the same two bytes.
  EXPECT_EQ(static_cast<TOmDSAAlgorithmIdentifier*>(DSA.get())->FP, (TBytes{0x80, 1}));
  // The EC and DH identifiers are useless without a curve or group, so absent or NULL parameters
  // are refused here, unlike for RSA.
  ExpectError(AlgId("1.2.840.10045.2.1"), "Invalid algorithm identifier parameters");
  ExpectError(AlgId("1.2.840.10046.2.1", WriteNULL()), "Invalid algorithm identifier parameters");
}
