// Signatures by certificate keys and CRLs, against certificates and CRLs made by the openssl CLI
// (make_revocation.sh).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "asn1/ZQASN1.h"
#include "crypto/ZQConstants.h"
#include "pki/ZQCRL.h"
#include "pki/ZQCertSignature.h"
#include "pki/ZQX509.h"
#include "revocation_pki.h"

namespace zq {
namespace {

using test::LoadRevocationCert;
using test::ReadRevocationFile;

// The last occurrence of ANeedle in AHaystack (npos when absent).
size_t FindLast(const TBytes& AHaystack, const TBytes& ANeedle) {
  for (size_t I = AHaystack.size() - ANeedle.size() + 1; I-- > 0;)
    if (std::equal(ANeedle.begin(), ANeedle.end(), AHaystack.begin() + static_cast<std::ptrdiff_t>(I)))
      return I;
  // Callers assert against npos before they use the result as an index.
  return std::string::npos;
}

// ---- one certificate signed by another ----

struct TSignedByCase {
  const char* Cert;
  const char* Issuer;
  // A false row needs VerifySignedBy to return false; an exception would fail the test too.
  bool Expected;
};

// Empty because it serves only to carry the parameter type for TEST_P. The plain TESTs under the
// same name derive from testing::Test and don't clash with it, since the parameterized instances
// run under the prefixed suite name Chains/CertSignedBy.
class CertSignedBy : public ::testing::TestWithParam<TSignedByCase> {};

TEST_P(CertSignedBy, MatchesTheIssuingKey) {
  TOmX509Certificate Cert, Issuer;
  LoadRevocationCert(Cert, GetParam().Cert);
  LoadRevocationCert(Issuer, GetParam().Issuer);
  EXPECT_EQ(Cert.VerifySignedBy(Issuer), GetParam().Expected);
}

// Instances are numbered by position, from Chains/CertSignedBy.MatchesTheIssuingKey/0 to /11, so a
// row added at the end keeps the existing test names stable.
INSTANTIATE_TEST_SUITE_P(
    Chains, CertSignedBy,
    ::testing::Values(TSignedByCase{"rsa-leaf", "rsa-ca", true},       // sha256WithRSAEncryption
                      TSignedByCase{"pss-leaf", "rsa-ca", true},       // RSASSA-PSS, SHA-256, salt 32
                      TSignedByCase{"ec-leaf", "ec-ca", true},         // ecdsa-with-SHA384 by a P-256 key
                      TSignedByCase{"ocsp-ec", "ec-ca", true},         // ecdsa-with-SHA256
                      TSignedByCase{"rsa-ca", "rsa-ca", true},         // self-signed
                      TSignedByCase{"ec-ca", "ec-ca", true},           //
                      TSignedByCase{"rsa-leaf", "impostor-ca", false}, // same name, other key
                      TSignedByCase{"pss-leaf", "impostor-ca", false}, //
                      TSignedByCase{"rsa-leaf", "ec-ca", false},       // EC key, RSA signature
                      TSignedByCase{"ec-leaf", "rsa-ca", false},       // RSA key, ECDSA signature
                      TSignedByCase{"ec-leaf", "ocsp-ec", false},      // another EC key
                      TSignedByCase{"other-leaf", "rsa-ca", false}));

// Damages first the signature and then the signed content. Both changes keep the length of the
// encoding, so the certificate must still load and the refusal has to come from VerifySignedBy.
TEST(CertSignedBy, TamperedCertificatesFail) {
  TOmX509Certificate Issuer, EC;
  LoadRevocationCert(Issuer, "rsa-ca");
  LoadRevocationCert(EC, "ec-ca");
  for (const char* Name : {"rsa-leaf", "pss-leaf", "ec-leaf"}) {
    SCOPED_TRACE(Name);
    const TBytes Good = ReadRevocationFile(std::string(Name) + ".der");
    // Pairs each leaf with its real issuer, a pair that the Chains rows show to verify when
    // undamaged, so a false result here is due to the damage.
    const TOmX509Certificate& Signer = std::string(Name) == "ec-leaf" ? EC : Issuer;

    // A bit of the signature value (the last octets of the encoding).
    TBytes Bad = Good;
    // The exclusive or changes the octet whatever its value, which assigning a constant would not
    // guarantee.
    Bad[Bad.size() - 3] ^= 0x01;
    TOmX509Certificate Cert;
    Cert.LoadFromBuffer(Bad);
    EXPECT_FALSE(Cert.VerifySignedBy(Signer));

    // A letter of the subject's common name, inside tbsCertificate.
    Bad = Good;
    // The issuer name precedes the subject in tbsCertificate, so a search from the end reaches the
    // subject's text first.
    const size_t At = FindLast(Bad, BytesOf("Leaf"));
    ASSERT_NE(At, std::string::npos);
    // One octet replaces another, so the enclosing DER lengths stay right and only the signed
    // content differs.
    Bad[At] = 'l';
    // Loads into the object that already holds the first damaged copy, so this also needs a load
    // to replace the earlier certificate.
    Cert.LoadFromBuffer(Bad);
    EXPECT_FALSE(Cert.VerifySignedBy(Signer));
  }
}

TEST(CertSignedBy, SignatureAlgorithmMustEqualTheSignedOne) {
  // The outer signatureAlgorithm changed from sha256WithRSAEncryption to sha384WithRSAEncryption:
  // RFC 5280 §4.1.1.2 requires both fields to be the same.
  TOmX509Certificate Issuer, Cert;
  LoadRevocationCert(Issuer, "rsa-ca");
  TBytes Bad = ReadRevocationFile("rsa-leaf.der");
  const TBytes SHA256RSA = OIDFromString("1.2.840.113549.1.1.11");
  // The OID stands once inside tbsCertificate and once after it. The last match is the outer
  // field, whose change leaves the signed octets untouched; changing the inner one would damage
  // the signed content instead.
  const size_t At = FindLast(Bad, SHA256RSA);
  ASSERT_NE(At, std::string::npos);
  // The last arc, 11, is encoded in the single octet 0B, so writing 0C turns the OID into
  // 1.2.840.113549.1.1.12 at the same length.
  Bad[At + SHA256RSA.size() - 1] = 0x0C;
  Cert.LoadFromBuffer(Bad);
  EXPECT_FALSE(Cert.VerifySignedBy(Issuer));
}

// An algorithm identifier and the scheme expected from it. EC, PSS and Hash are compared only when
// Usable is true; in the other rows their values have no effect.
struct TSchemeCase {
  const char* Name;
  TBytes AlgorithmIdentifier;
  bool Usable;
  bool EC;
  bool PSS;
  int32_t Hash;
};

// Builds the AlgorithmIdentifier SEQUENCE. ANull adds the NULL parameters that RSA identifiers
// carry; the ECDSA ones leave the parameters out.
TBytes AlgId(const char* AOID, bool ANull) {
  std::vector<TBytes> Fields{WriteOID(OIDFromString(AOID))};
  if (ANull) Fields.push_back(WriteNULL());
  return WriteArraySequence(Fields);
}

TEST(SignatureScheme, FromAlgorithmIdentifiers) {
  // The last row announces a SEQUENCE of 5 octets but holds just one, so the parser must refuse it
  // on its length.
  const std::vector<TSchemeCase> Cases = {
      {"sha256WithRSAEncryption", AlgId("1.2.840.113549.1.1.11", true), true, false, false,
       ZQ_ALGORITHM_DGST_SHA256},
      {"sha1WithRSAEncryption", AlgId("1.2.840.113549.1.1.5", true), true, false, false,
       ZQ_ALGORITHM_DGST_SHA1},
      {"sha512WithRSAEncryption", AlgId("1.2.840.113549.1.1.13", true), true, false, false,
       ZQ_ALGORITHM_DGST_SHA512},
      {"ecdsa-with-SHA384", AlgId("1.2.840.10045.4.3.3", false), true, true, false, ZQ_ALGORITHM_DGST_SHA384},
      {"md5WithRSAEncryption", AlgId("1.2.840.113549.1.1.4", true), false, false, false,
       ZQ_ALGORITHM_UNKNOWN},
      {"rsaEncryption names no digest", AlgId("1.2.840.113549.1.1.1", true), false, false, false, 0},
      {"id-ecPublicKey names no digest", AlgId("1.2.840.10045.2.1", false), false, false, false, 0},
      {"unknown OID", AlgId("1.2.3.4", false), false, false, false, 0},
      {"not DER", BytesOf("\x30\x05\x06"), false, false, false, 0},
  };
  for (const TSchemeCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TZQSignatureScheme Scheme;
    ASSERT_EQ(SignatureSchemeFromAlgorithm(C.AlgorithmIdentifier, Scheme), C.Usable);
    // After a refusal the contents of Scheme are not looked at.
    if (!C.Usable) continue;
    EXPECT_EQ(Scheme.EC, C.EC);
    EXPECT_EQ(Scheme.PSS, C.PSS);
    EXPECT_EQ(Scheme.Hash, C.Hash);
  }

  // The PSS parameters openssl wrote into pss-leaf (SHA-256, MGF1-SHA-256, salt 32).
  TOmX509Certificate PSS;
  LoadRevocationCert(PSS, "pss-leaf");
  TZQSignatureScheme Scheme;
  // AlgId writes an OID and at most a NULL, so it can't produce PSS parameters; the identifier is
  // taken from a real certificate instead.
  ASSERT_TRUE(SignatureSchemeFromAlgorithm(PSS.GetSignatureAlgorithmIdentifier()->SaveToBytes(), Scheme));
  EXPECT_TRUE(Scheme.PSS);
  EXPECT_EQ(Scheme.Hash, ZQ_ALGORITHM_DGST_SHA256);
  EXPECT_EQ(Scheme.SaltSize, 32);
}

// ---- CRLs ----

// revoked.txt: "SERIAL reason" per line, as make_revocation.sh put them in the CA's database.
std::map<std::string, std::string> RevokedList() {
  std::map<std::string, std::string> Result;
  std::ifstream In(test::RevocationFile("revoked.txt"));
  // Reads pairs until an extraction fails. A file that can't be opened gives an empty map, and a
  // repeated serial keeps its last reason; either way the count asserted in LargeListWithReasons
  // shows it.
  for (std::string Serial, Reason; In >> Serial >> Reason;) Result[Serial] = Reason;
  return Result;
}

// openssl's spelling of the reasons in its database.
std::string OpenSSLReasonName(TZQCRLReason AReason) {
  return AReason == crlrCACompromise ? "CACompromise" : CRLReasonName(AReason);
}

// Makes serials comparable whether or not DER put a 00 octet in front: 009E3779B1 and 9E3779B1
// both give 9E3779B1.
std::string SerialHex(TByteSpan ASerial) {
  TBytes Trimmed = TrimLeadingZeros(ASerial);
  std::string Hex = HexEncode(Trimmed);
  return Hex.size() % 2 ? "0" + Hex : Hex;
}

TEST(CRL, LargeListWithReasons) {
  TOmX509CRL CRL;
  CRL.LoadFromBuffer(ReadRevocationFile("crl.der"));
  const auto Expected = RevokedList();
  // BoundsAndRefusals uses the same number as its entry limit, so a fixture with another number of
  // entries means changing both tests.
  ASSERT_EQ(Expected.size(), 3001u);
  ASSERT_EQ(CRL.GetEntries().size(), Expected.size());
  EXPECT_EQ(CRL.GetVersion(), 2);
  EXPECT_EQ(HexEncode(CRL.GetCRLNumber()), "1000");
  EXPECT_FALSE(CRL.GetIsDelta());
  EXPECT_FALSE(CRL.GetIssuingDistributionPoint().Present);

  TOmX509Certificate CA;
  LoadRevocationCert(CA, "rsa-ca");
  EXPECT_TRUE(CompareRDN(CRL.GetIssuerRDN(), CA.GetSubjectRDN()));
  EXPECT_EQ(CRL.GetAuthorityKeyIdentifier(), CA.GetExtensions().SubjectKeyIdentifier().KeyIdentifier);
  // default_crl_days = 7
  EXPECT_NEAR(CRL.GetNextUpdate() - CRL.GetThisUpdate(), 7.0, 1e-6);

  // Every entry of the database, found by lookup, with its date and reason.
  double Jan2 = 0;
  // 17 is the UTCTime tag and 0d the length, 13 characters. The literal is split after the length
  // because a hex escape takes every hex digit that follows and would swallow the first digits of
  // the time.
  ASSERT_TRUE(ReadASN1Time(BytesOf("\x17\x0d"
                                   "240102030405Z"),
                           Jan2));
  for (const auto& [Serial, Reason] : Expected) {
    // The result is a pointer, null for a serial that isn't listed, so it is asserted before its
    // fields are read.
    const TOmCRLEntry* Entry = CRL.FindEntry(HexDecode(Serial));
    ASSERT_NE(Entry, nullptr) << Serial;
    EXPECT_EQ(SerialHex(Entry->SerialNumber), SerialHex(HexDecode(Serial)));
    EXPECT_EQ(OpenSSLReasonName(Entry->Reason), Reason) << Serial;
    EXPECT_DOUBLE_EQ(Entry->RevocationDate, Jan2);
  }
  // The same serial with a 00 octet in front (as DER writes it when the top bit is set).
  const TBytes High = HexDecode("9E3779B1");
  // Needed before the next comparison, which would also hold if both lookups gave null. Equal
  // pointers then prove that both forms of the serial reach the very same entry.
  ASSERT_NE(CRL.FindEntry(High), nullptr);
  EXPECT_EQ(CRL.FindEntry(Concat({TBytes{0}, High})), CRL.FindEntry(High));
  // Absent serials, below, between and above the listed ones.
  for (const char* Absent : {"00", "01", "1001", "1003", "9E3779B0", "9E3779B2", "FFFFFFFF", "0100000000"})
    EXPECT_EQ(CRL.FindEntry(HexDecode(Absent)), nullptr) << Absent;

  // By certificate.
  TOmX509Certificate Revoked, Good;
  LoadRevocationCert(Revoked, "revoked-leaf");
  LoadRevocationCert(Good, "rsa-leaf");
  const TOmCRLEntry* Entry = CRL.FindEntry(Revoked);
  ASSERT_NE(Entry, nullptr);
  EXPECT_EQ(Entry->Reason, crlrKeyCompromise);
  // This certificate comes from the same CA, so a null result means not listed, not a foreign
  // issuer.
  EXPECT_EQ(CRL.FindEntry(Good), nullptr);
}

TEST(CRL, PEMAndDERGiveTheSameList) {
  TOmX509CRL DER, PEM;
  DER.LoadFromBuffer(ReadRevocationFile("crl.der"));
  PEM.LoadFromBuffer(ReadRevocationFile("crl.pem"));
  // GetEncoded must give the decoded DER even after a PEM load, or the two could not be equal.
  EXPECT_TRUE(EqualBytes(DER.GetEncoded(), PEM.GetEncoded()));
  EXPECT_EQ(PEM.GetEntries().size(), DER.GetEntries().size());
}

TEST(CRL, SignatureAndIssuer) {
  TOmX509Certificate RSA, EC, Impostor, Leaf;
  LoadRevocationCert(RSA, "rsa-ca");
  LoadRevocationCert(EC, "ec-ca");
  LoadRevocationCert(Impostor, "impostor-ca");
  LoadRevocationCert(Leaf, "rsa-leaf");

  TOmX509CRL CRL;
  CRL.LoadFromBuffer(ReadRevocationFile("crl.der"));
  EXPECT_TRUE(CRL.VerifySignature(RSA));
  EXPECT_TRUE(CRL.IsIssuedBy(RSA));
  // The impostor has the CA's name but another key, so a comparison of names alone would accept it
  // here and in IsIssuedBy.
  EXPECT_FALSE(CRL.VerifySignature(Impostor));
  EXPECT_FALSE(CRL.IsIssuedBy(Impostor));
  // An EC key against an RSA signature must give false, not an exception.
  EXPECT_FALSE(CRL.VerifySignature(EC));
  EXPECT_FALSE(CRL.IsIssuedBy(Leaf));

  TOmX509CRL ECCRL;
  ECCRL.LoadFromBuffer(ReadRevocationFile("ec-crl.der"));
  EXPECT_TRUE(ECCRL.IsIssuedBy(EC));
  EXPECT_FALSE(ECCRL.IsIssuedBy(RSA));
  ASSERT_EQ(ECCRL.GetEntries().size(), 1u);
  EXPECT_EQ(ECCRL.GetEntries()[0].Reason, crlrSuperseded);

  TOmX509CRL V1;
  V1.LoadFromBuffer(ReadRevocationFile("v1-crl.der"));
  // Versions are counted from 1 although the encoding is not: a v1 list has no version field, and
  // a v2 list stores the integer 1.
  EXPECT_EQ(V1.GetVersion(), 1);
  EXPECT_TRUE(V1.GetEntries().empty());
  // CRL extensions came with v2, so a v1 list has no number to report.
  EXPECT_TRUE(V1.GetCRLNumber().empty());
  EXPECT_TRUE(V1.IsIssuedBy(RSA));
}

TEST(CRL, DeltaListWithAnIssuingDistributionPoint) {
  // Both extensions are critical and understood: the list loads and tells its scope.
  TOmX509CRL CRL;
  CRL.LoadFromBuffer(ReadRevocationFile("idp-crl.der"));
  EXPECT_TRUE(CRL.GetIsDelta());
  // Whole octets are written, hence the leading 0. The value is 4095, one below the number 1000
  // (4096) of crl.der.
  EXPECT_EQ(HexEncode(CRL.GetBaseCRLNumber()), "0FFF");
  const TOmIssuingDistributionPoint& IDP = CRL.GetIssuingDistributionPoint();
  ASSERT_TRUE(IDP.Present);
  EXPECT_TRUE(IDP.OnlyContainsUserCerts);
  EXPECT_FALSE(IDP.OnlyContainsCACerts);
  EXPECT_FALSE(IDP.IndirectCRL);
  EXPECT_TRUE(IDP.OnlySomeReasons.empty());
  const std::string URI = "http://crl.example.test/user.crl";
  // DistributionPoint holds octets rather than a plain string, so the URI is searched for inside
  // it; std::search returns the end iterator when nothing matches.
  EXPECT_NE(std::search(IDP.DistributionPoint.begin(), IDP.DistributionPoint.end(), URI.begin(), URI.end()),
            IDP.DistributionPoint.end());
  TOmX509Certificate CA;
  LoadRevocationCert(CA, "rsa-ca");
  EXPECT_TRUE(CRL.IsIssuedBy(CA));
}

TEST(CRL, TamperedListsFailTheSignature) {
  TOmX509Certificate CA;
  LoadRevocationCert(CA, "rsa-ca");
  const TBytes Good = ReadRevocationFile("crl.der");
  struct TCase {
    const char* Name;
    size_t At;
  };
  // The offsets are counted from the size of the file and take no notice of DER boundaries, so a
  // flipped bit may hit a length or tag as well as a value. The test therefore accepts two
  // outcomes: EOmCRLError on load, or a loaded list whose signature fails.
  for (const TCase& C :
       {TCase{"signature value", Good.size() - 5}, TCase{"an entry's serial", Good.size() / 2},
        TCase{"last entry", Good.size() - 300}}) {
    SCOPED_TRACE(C.Name);
    TBytes Bad = Good;
    Bad[C.At] ^= 0x01;
    TOmX509CRL CRL;
    try {
      CRL.LoadFromBuffer(Bad);
    } catch (const EOmCRLError&) {
      continue; // the change broke the structure: refused as well
    }
    EXPECT_FALSE(CRL.VerifySignature(CA));
    EXPECT_FALSE(CRL.IsIssuedBy(CA));
  }
}

TEST(CRL, CurrentOnlyBetweenThisAndNextUpdate) {
  TOmX509CRL CRL;
  CRL.LoadFromBuffer(ReadRevocationFile("crl.der"));
  // One second as a fraction of a day, the unit of the list's times.
  const double Second = 1.0 / 86400;
  EXPECT_TRUE(CRL.IsCurrentAt(CRL.GetThisUpdate()));
  EXPECT_TRUE(CRL.IsCurrentAt(CRL.GetThisUpdate() + 3));
  EXPECT_FALSE(CRL.IsCurrentAt(CRL.GetThisUpdate() - Second));
  // The interval is half open: thisUpdate itself counts as current, nextUpdate no longer does.
  EXPECT_FALSE(CRL.IsCurrentAt(CRL.GetNextUpdate()));
  EXPECT_FALSE(CRL.IsCurrentAt(CRL.GetNextUpdate() + 30));
  // A list that was never loaded is not current, even at a time when the loaded one is.
  EXPECT_FALSE(TOmX509CRL().IsCurrentAt(CRL.GetThisUpdate()));
}

TEST(CRL, BoundsAndRefusals) {
  const TBytes DER = ReadRevocationFile("crl.der");
  // Turns a load into its error code, 0 for success. On a refusal it also checks that the object
  // ends up empty, so a caller can't go on using entries from an earlier load.
  const auto Code = [](TOmX509CRL& ACRL, TByteSpan AData) {
    try {
      ACRL.LoadFromBuffer(AData);
    } catch (const EOmCRLError& E) {
      EXPECT_TRUE(ACRL.IsEmpty());
      return E.GetErrorCode();
    }
    return 0;
  };
  TOmX509CRL CRL;
  // The limit is inclusive: with 3001 entries in the file, 3000 refuses it and 3001 lets it load.
  CRL.SetMaxEntries(3000);
  EXPECT_EQ(Code(CRL, DER), ZQ_CRL_ERROR_TOO_MANY_ENTRIES);
  CRL.SetMaxEntries(3001);
  EXPECT_EQ(Code(CRL, DER), 0);
  CRL.SetMaxSize(DER.size() - 1);
  // CRL still holds the list from the successful load just before, so here the emptiness check in
  // Code proves that a refusal discards it.
  EXPECT_EQ(Code(CRL, DER), ZQ_CRL_ERROR_TOO_LONG);

  TOmX509CRL Crit;
  EXPECT_EQ(Code(Crit, ReadRevocationFile("crit-crl.der")), ZQ_CRL_ERROR_UNSUPPORTED_CRITICAL_EXTENSION);

  // Every truncation of a small CRL, trailing data, text that is not PEM: refused, never a crash.
  const TBytes V1 = ReadRevocationFile("v1-crl.der");
  // N starts at 0, so empty input is covered too, and stops one octet short of the full list.
  for (size_t N = 0; N < V1.size(); ++N) {
    TOmX509CRL Cut;
    EXPECT_EQ(Code(Cut, TByteSpan(V1.data(), N)), ZQ_CRL_ERROR_INVALID_FORMAT) << N;
  }
  TOmX509CRL Other;
  EXPECT_EQ(Code(Other, Concat({V1, TBytes{0}})), ZQ_CRL_ERROR_INVALID_FORMAT);
  EXPECT_EQ(Code(Other, BytesOf("-----BEGIN X509 CRL-----\nnot base64\n-----END X509 CRL-----\n")),
            ZQ_CRL_ERROR_INVALID_FORMAT);
  // A certificate is well-formed DER, so this refusal has to come from the structure, not from
  // broken encoding.
  EXPECT_EQ(Code(Other, ReadRevocationFile("rsa-ca.der")), ZQ_CRL_ERROR_INVALID_FORMAT);
}

} // namespace
} // namespace zq
