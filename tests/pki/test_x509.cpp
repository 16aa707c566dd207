// X.509 parsing against what `openssl x509 -text` and `openssl asn1parse` report for the
// generated matrix (tests/data/pki/make.sh), the system trust store, and the structural faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "asn1/ZQASN1Tree.h"
#include "cert_builder.h"
#include "common/ZQStrUtils.h"
#include "crypto/ZQCryptoProvManager.h"
#include "crypto/ZQHashFunction.h"
#include "pki/ZQX509.h"

using namespace zq;
using namespace zq::testing_certs;

namespace {

const std::string DataDir = std::string(ZQ_TEST_DATA_DIR) + "/pki/";

// A file that can't be opened gives empty bytes instead of an error; the caller notices it when
// parsing or comparing.
TBytes ReadFile(const std::string& APath) {
  std::ifstream In(APath, std::ios::binary);
  return TBytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// Reads key=value lines. A line is cut at its first equals sign, so a value may contain more of
// them: "a=b=c" is stored as "b=c" under "a". Repeated keys, such as one line per extension,
// collect their values in file order. Lines without the sign are passed over.
std::map<std::string, std::vector<std::string>> ReadExpect(const std::string& APath) {
  std::map<std::string, std::vector<std::string>> Out;
  std::ifstream In(APath);
  for (std::string Line; std::getline(In, Line);) {
    const size_t Eq = Line.find('=');
    if (Eq != std::string::npos) Out[Line.substr(0, Eq)].push_back(Line.substr(Eq + 1));
  }
  return Out;
}

// Gives an empty string for an absent key, so a missing expectation turns up as a readable
// mismatch in the comparison and not as an exception.
std::string First(const std::map<std::string, std::vector<std::string>>& AMap, const std::string& AKey) {
  auto It = AMap.find(AKey);
  return It == AMap.end() || It->second.empty() ? std::string() : It->second.front();
}

// "Dec 16 07:31:30 2026 GMT", as openssl prints times.
std::string OpenSSLTime(double ATime) {
  static const char* Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The whole part counts days and the fraction is the time of day. Rounding down, not towards
  // zero, keeps the fraction non-negative for days before the 1899 epoch as well.
  const double Whole = std::floor(ATime);
  // Rounded because a double rarely holds the fraction exactly: 07:31:30 is 27090 seconds and
  // could come back as 27089.9999, which truncation would print one second early.
  auto Seconds = static_cast<int64_t>(std::llround((ATime - Whole) * 86400.0));
  // Days since 1899-12-30 → civil date.
  int64_t Z = static_cast<int64_t>(Whole) - 25569 + 719468;
  // 25569 moves the count to 1970 and 719468 moves it on to 1 March of year 0, so a leap day is
  // the last day of its year. An era is 400 years, 146097 days. Integer division rounds towards
  // zero, hence the shift for negative values. For 16 December 2026, Z is 740271 and the era is 5.
  const int64_t Era = (Z >= 0 ? Z : Z - 146096) / 146097;
  const auto DOE = static_cast<unsigned>(Z - Era * 146097);
  // Takes out the leap days gathered within the era before dividing by 365. The example's day 9786
  // of the era gives (9786 - 6) / 365 = year 26.
  const unsigned YOE = (DOE - DOE / 1460 + DOE / 36524 - DOE / 146096) / 365;
  const unsigned DOY = DOE - (365 * YOE + YOE / 4 - YOE / 100);
  // Counted from March, month lengths repeat in groups of five months with 153 days, so a linear
  // formula finds the month. The example's day 290 of the year gives 1452 / 153 = 9, and the next
  // line gives day 290 - 275 + 1 = 16.
  const unsigned MP = (5 * DOY + 2) / 153;
  const unsigned D = DOY - (153 * MP + 2) / 5 + 1;
  // Month 0 is March, so 9 becomes December, while 10 and 11 become January and February.
  const unsigned M = MP < 10 ? MP + 3 : MP - 9;
  // January and February close the March-based year but belong to the following civil year, so
  // they add one. The example stays at 26 + 5 * 400 = 2026.
  const int64_t Y = static_cast<int64_t>(YOE) + Era * 400 + (M <= 2);
  char Buf[64];
  // The day is padded with a space to two places, as openssl does it, so the strings can be
  // compared directly.
  std::snprintf(Buf, sizeof Buf, "%s %2u %02d:%02d:%02d %lld GMT", Months[M - 1], D,
                static_cast<int>(Seconds / 3600), static_cast<int>(Seconds / 60 % 60),
                static_cast<int>(Seconds % 60), static_cast<long long>(Y));
  return Buf;
}

// Translates the parsed algorithm into openssl's name for it. An algorithm not listed gives "?",
// so a new kind of certificate in the matrix fails the comparison until it is added here.
std::string SigAlgName(const TOmX509Certificate& ACert) {
  switch (ACert.GetSignatureAlgorithm()) {
  case ZQ_CERT_ALGORITHM_SHA1_RSA_ENCRYPTION:
    return "sha1WithRSAEncryption";
  case ZQ_CERT_ALGORITHM_SHA256_RSA_ENCRYPTION:
    return "sha256WithRSAEncryption";
  case ZQ_CERT_ALGORITHM_SHA384_RSA_ENCRYPTION:
    return "sha384WithRSAEncryption";
  case ZQ_CERT_ALGORITHM_SHA512_RSA_ENCRYPTION:
    return "sha512WithRSAEncryption";
  case ZQ_CERT_ALGORITHM_ID_RSAPSS:
    return "rsassaPss";
  case ZQ_CERT_ALGORITHM_SHA256_ECDSA:
    return "ecdsa-with-SHA256";
  case ZQ_CERT_ALGORITHM_SHA384_ECDSA:
    return "ecdsa-with-SHA384";
  default:
    return "?";
  }
}

std::string OpenSSLSerial(const TOmX509Certificate& ACert) {
  const std::string Hex = HexEncode(GetOriginalSerialNumber(ACert));
  if (ACert.GetNegativeSerial()) {
    // openssl prints the magnitude of the two's-complement value; the matrix has -128 only.
    return Hex == "80" ? "-80" : "?";
  }
  // A positive number whose top bit is set carries a leading zero octet in DER that openssl does
  // not print. Serial zero loses all its octets in the trimming and is written as "00".
  std::string Trimmed = HexEncode(TrimLeadingZeros(GetOriginalSerialNumber(ACert)));
  return Trimmed.empty() ? "00" : Trimmed;
}

// Plain search for a run of octets. An empty needle counts as found in a non-empty haystack.
bool Contains(TByteSpan AHay, TByteSpan ANeedle) {
  return std::search(AHay.begin(), AHay.end(), ANeedle.begin(), ANeedle.end()) != AHay.end();
}

// An absent folder gives an empty list, which most tests take as the sign to skip, whereas the
// matrix test requires at least twenty names and fails.
std::vector<std::string> MatrixNames() {
  std::vector<std::string> Names;
  if (!std::filesystem::exists(DataDir)) return Names;
  for (const auto& Entry : std::filesystem::directory_iterator(DataDir))
    if (Entry.path().extension() == ".der") Names.push_back(Entry.path().stem().string());
  // Directory order is unspecified; sorting keeps the test's order the same from run to run.
  std::sort(Names.begin(), Names.end());
  return Names;
}

std::unique_ptr<TOmX509Certificate> Load(const std::string& AName) {
  auto Cert = std::make_unique<TOmX509Certificate>();
  Cert->LoadFromBuffer(ReadFile(DataDir + AName + ".der"));
  return Cert;
}

} // namespace

TEST(PkiX509, MatrixAgreesWithOpenSSL) {
  const auto Names = MatrixNames();
  ASSERT_GE(Names.size(), 20u);
  for (const auto& Name : Names) {
    SCOPED_TRACE(Name);
    const TBytes DER = ReadFile(DataDir + Name + ".der");
    // The expected values sit beside the certificate under the same base name, one pair of files
    // per entry.
    const auto E = ReadExpect(DataDir + Name + ".expect");
    TOmX509Certificate Cert;
    // Asserted, because the comparisons that follow mean nothing for a certificate that did not
    // load.
    ASSERT_NO_THROW(Cert.LoadFromBuffer(DER));
    EXPECT_EQ(Cert.GetCertificateSize(), DER.size());
    EXPECT_TRUE(EqualBytes(Cert.GetCertificateBinary(), DER));
    EXPECT_EQ(std::to_string(Cert.GetVersion()), First(E, "version"));
    EXPECT_EQ(OpenSSLSerial(Cert), First(E, "serial"));
    EXPECT_EQ(HexEncode(Cert.GetHashSHA1()), First(E, "sha1"));
    EXPECT_EQ(HexEncode(Cert.GetCertificateHash(ZQ_ALGORITHM_DGST_SHA256)), First(E, "sha256"));
    EXPECT_EQ(OpenSSLTime(Cert.GetValidFrom()), First(E, "notBefore"));
    EXPECT_EQ(OpenSSLTime(Cert.GetValidTo()), First(E, "notAfter"));
    EXPECT_EQ(Cert.GetSubjectName().CommonName, First(E, "subjectCN"));
    EXPECT_EQ(Cert.GetIssuerName().CommonName, First(E, "issuerCN"));
    EXPECT_EQ(std::to_string(Cert.GetSubjectRDN().GetCount()), First(E, "subjectCount"));
    EXPECT_EQ(SigAlgName(Cert), First(E, "sigalg"));
    // The size is compared just for keys the parser turned into key material; other key types have
    // no object to ask.
    if (Cert.GetKeyMaterial()) {
      EXPECT_EQ(std::to_string(Cert.GetPublicKeySize()), First(E, "bits"));
    }
    // The to-be-signed span, as asn1parse gives it (offset, header length, content length).
    const auto TBS = Split(First(E, "tbs"), ' ');
    // The three numbers are indexed right below, so a missing or malformed entry must stop the
    // test here.
    ASSERT_EQ(TBS.size(), 3u);
    EXPECT_EQ(Cert.GetTBSOffset(), std::stoul(TBS[0]));
    // The signed span includes its own tag and length octets. A header of 4 and a content of 500
    // make a size of 504.
    EXPECT_EQ(Cert.GetTBSSize(), std::stoul(TBS[1]) + std::stoul(TBS[2]));
    // Extensions by name and criticality, in order.
    std::vector<std::string> Ours;
    for (const TOmCustomExtension* Ext : Cert.GetExtensions().GetInOrder())
      Ours.push_back(ExtensionName(Ext->GetOID()) + (Ext->GetCritical() ? " critical" : ""));
    std::vector<std::string> Theirs;
    // A certificate without extensions has no such key, and at() would throw. The prefix cut off
    // in the next line is seven characters long: "X509v3 Key Usage critical" becomes "Key Usage
    // critical", the form built for our side.
    if (E.count("ext"))
      for (std::string X : E.at("ext")) Theirs.push_back(X.starts_with("X509v3 ") ? X.substr(7) : X);
    EXPECT_EQ(Ours, Theirs);
    // Names are written back octet for octet.
    EXPECT_TRUE(Contains(DER, Cert.GetSubjectRDN().SaveToBytes()));
    EXPECT_TRUE(Contains(DER, Cert.GetIssuerRDN().SaveToBytes()));
    EXPECT_EQ(Cert.GetSignatureAlgorithmIdentifier()->SaveToBytes().empty(), false);
  }
}

TEST(PkiX509, StringTypesAndMultiValuedNames) {
  if (MatrixNames().empty()) GTEST_SKIP();
  const TBytes CN = OIDFromString("2.5.4.3");
  auto BMP = Load("name_bmp");
  // The attribute keeps the ASN.1 string type it was encoded with, while the CommonName field is
  // always compared as UTF-8. Both are checked for each encoding, since a decoder could get the
  // text right and lose the tag needed to write the name back.
  EXPECT_EQ(BMP->GetSubjectRDN().GetTag(BMP->GetSubjectRDN().IndexOf(CN)), ZQ_ASN1_BMPSTRING);
  EXPECT_EQ(BMP->GetSubjectName().CommonName, "日本語の名前");
  auto Teletex = Load("name_teletex");
  EXPECT_EQ(Teletex->GetSubjectRDN().GetTag(Teletex->GetSubjectRDN().IndexOf(CN)), ZQ_ASN1_TELETEXSTRING);
  EXPECT_EQ(Teletex->GetSubjectName().CommonName, "Jürgen Müller");
  auto UTF8 = Load("name_utf8");
  EXPECT_EQ(UTF8->GetSubjectRDN().GetTag(UTF8->GetSubjectRDN().IndexOf(CN)), ZQ_ASN1_UTF8STRING);
  EXPECT_EQ(UTF8->GetSubjectName().Organization, "Grüße GmbH");
  auto Multi = Load("name_multi");
  const auto& R = Multi->GetSubjectRDN();
  // Country, organization, unit, common name and e-mail: attributes are counted one by one, even
  // where two share an RDN.
  ASSERT_EQ(R.GetCount(), 5);
  EXPECT_EQ(R.GetGroup(2), R.GetGroup(3)); // OU+CN in one RDN
  EXPECT_NE(R.GetGroup(1), R.GetGroup(2));
  EXPECT_EQ(Multi->GetSubjectName().EMailAddress, "multi@example.test");
  // The text form puts a slash before each attribute, so the grouping of OU and CN in one RDN
  // can't be seen in it.
  EXPECT_EQ(Multi->GetSubjectRDN().SaveToDNString(),
            "/C=DE/O=Multi/OU=Unit/CN=Multi Valued/E=multi@example.test");
  // A later attribute of the same type overwrites an earlier one.
  EXPECT_EQ(Load("name_twocn")->GetSubjectName().CommonName, "Second CN");
}

TEST(PkiX509, KeysAlgorithmsAndExtensions) {
  if (MatrixNames().empty()) GTEST_SKIP();
  auto PSS = Load("rsapss_sig");
  // The cast succeeds just when the parser chose the class that carries the PSS parameters; a
  // generic identifier gives null and ends the test before the fields are read.
  auto* PSSId = dynamic_cast<const TOmRSAPSSAlgorithmIdentifier*>(PSS->GetSignatureAlgorithmIdentifier());
  ASSERT_NE(PSSId, nullptr);
  EXPECT_EQ(PSSId->GetHashAlgorithm(), ZQ_ALGORITHM_DGST_SHA256);
  EXPECT_EQ(PSSId->GetMGFHashAlgorithm(), ZQ_ALGORITHM_DGST_SHA256);
  EXPECT_EQ(PSSId->GetSaltSize(), 32);
  auto PSSKey = Load("rsapss_key");
  EXPECT_EQ(PSSKey->GetPublicKeyAlgorithm(), ZQ_CERT_ALGORITHM_ID_RSAPSS);
  auto* PSSMaterial = dynamic_cast<TOmRSAKeyMaterial*>(PSSKey->GetKeyMaterial());
  ASSERT_NE(PSSMaterial, nullptr);
  EXPECT_EQ(PSSMaterial->GetKeyFormat(), rsaPSS);
  // A key marked for PSS is bound to signatures, so encryption is refused although the key itself
  // is RSA.
  EXPECT_TRUE(PSSKey->CanSign());
  EXPECT_FALSE(PSSKey->CanEncrypt());

  auto EC = Load("ec256");
  EXPECT_EQ(EC->GetPublicKeyAlgorithm(), ZQ_CERT_ALGORITHM_EC);
  // The curve is a parameter of the key's algorithm identifier. The OID expected here is the NIST
  // P-256 curve, and the key material further down must report the same one.
  auto* Curve = dynamic_cast<const TOmECAlgorithmIdentifier*>(EC->GetPublicKeyAlgorithmIdentifier());
  ASSERT_NE(Curve, nullptr);
  EXPECT_EQ(OIDToString(Curve->FCurve), "1.2.840.10045.3.1.7");
  // The curve's public key, ready to verify; no private part.
  auto* ECKey = dynamic_cast<TOmECKeyMaterial*>(EC->GetKeyMaterial());
  ASSERT_NE(ECKey, nullptr);
  EXPECT_EQ(OIDToString(ECKey->GetCurveOID()), "1.2.840.10045.3.1.7");
  EXPECT_EQ(EC->GetPublicKeySize(), 256);
  EXPECT_TRUE(EC->IsKeyValid());
  EXPECT_FALSE(EC->PrivateKeyExists());

  auto Leaf = Load("leaf");
  const auto& X = Leaf->GetExtensions();
  // The typed accessors give the parsed fields, while ToText renders an extension as a line of
  // text whose order and separators are part of what is checked.
  EXPECT_FALSE(X.BasicConstraints().CA);
  EXPECT_TRUE(X.KeyUsage().GetCritical());
  EXPECT_TRUE(X.KeyUsage().DigitalSignature && X.KeyUsage().NonRepudiation && !X.KeyUsage().KeyCertSign);
  EXPECT_EQ(X.ExtendedKeyUsage().ToText(),
            "TLS Web Client Authentication, E-mail Protection, Code Signing, Time Stamping");
  // Covers several kinds of alternative name in one extension. The entries keep their order, and
  // an IP address stored as octets is shown in dotted form.
  EXPECT_EQ(
      X.SubjectAlternativeName().ToText(),
      "DNS:signer.example.test, email:signer@example.test, IP:192.0.2.7, URI:https://example.test/signer, "
      "DirName:/CN=Alt Name/O=Example");
  EXPECT_EQ(X.Get(ceAuthorityInformationAccess).ToText(),
            "OCSP - URI:http://ocsp.example.test/, CA Issuers - URI:http://ca.example.test/ca.der");
  EXPECT_EQ(X.Get(ceCRLDistributionPoints).ToText(), "URI:http://crl.example.test/ca.crl");
  EXPECT_EQ(X.Get(ceNetscapeComment).ToText(), "generated for tests");
  EXPECT_EQ(X.Get(ceNetscapeCertType).ToText(), "SSL Client, S/MIME");
  EXPECT_NE(X.Get(ceCertificatePolicies).ToText().find("CPS: https://example.test/cps"), std::string::npos);
  EXPECT_FALSE(X.AuthorityKeyIdentifier().KeyIdentifier.empty());
  EXPECT_FALSE(Leaf->SelfSigned());
  EXPECT_TRUE(Load("root")->SelfSigned());

  auto Constrained = Load("constrained");
  // Permitted and excluded subtrees are listed apart, each with the kind of name it restricts.
  EXPECT_EQ(Constrained->GetExtensions().Get(ceNameConstraints).ToText(),
            "Permitted: DNS:.example.test; Excluded: email:bad.example.test");
  EXPECT_EQ(Constrained->GetExtensions().Get(cePolicyConstraints).ToText(),
            "Require Explicit Policy:1, Inhibit Policy Mapping:2");
  EXPECT_EQ(Load("root")->GetExtensions().BasicConstraints().PathLenConstraint, 2);
}

TEST(PkiX509, SignatureThroughTheCertificatesKeyMaterialMatchesOpenSSL) {
  if (MatrixNames().empty()) GTEST_SKIP();
  auto Cert = Load("rsa2048");
  // The certificate file holds the public half; the private key is added from its own file and
  // must be in place before the key material is copied.
  Cert->LoadKeyFromBuffer(ReadFile(DataDir + "rsa2048.key"));
  ASSERT_TRUE(Cert->PrivateKeyExists());
  // What the message signer does: copy the certificate's key material, sign the digest.
  TOmRSAKeyMaterial Key;
  // Works on a copy, so the signing object is not tied to the certificate's own key material.
  Key.Assign(*Cert->GetKeyMaterial());
  for (auto [Name, Alg] :
       {std::pair{"sha1", ZQ_ALGORITHM_DGST_SHA1}, std::pair{"sha256", ZQ_ALGORITHM_DGST_SHA256},
        std::pair{"sha384", ZQ_ALGORITHM_DGST_SHA384}, std::pair{"sha512", ZQ_ALGORITHM_DGST_SHA512}}) {
    TOmRSAPublicKeyCrypto Crypto(&DefaultCryptoProviderManager());
    Crypto.SetKeyMaterial(&Key);
    Crypto.SetUseAlgorithmPrefix(true);
    // The input is a finished digest, so the OID tells which hash the algorithm prefix has to
    // name. PKCS#1 v1.5 signing has no random part, which is why the result can be compared octet
    // for octet with a stored signature.
    Crypto.SetHashFuncOID(GetOIDByHashAlgorithm(Alg));
    Crypto.SetHashAlgorithm(Alg);
    // Without this the digest from the file would be hashed a second time.
    Crypto.SetInputIsHash(true);
    EXPECT_EQ(Crypto.SignDetached(ReadFile(DataDir + "digest_" + Name + ".bin")),
              ReadFile(DataDir + "sig_" + Name + ".bin"))
        << Name;
  }
  // Clones with and without the private key.
  TOmX509Certificate With, Without;
  Cert->SetBelongsTo(BT_FILE);
  // The second argument decides whether the private key goes along. The origin set just above
  // travels with it: the keyless clone reports 0 and not BT_FILE.
  Cert->Clone(With, true);
  Cert->Clone(Without, false);
  EXPECT_TRUE(With.PrivateKeyExists());
  EXPECT_EQ(With.GetBelongsTo(), BT_FILE);
  EXPECT_FALSE(Without.PrivateKeyExists());
  EXPECT_EQ(Without.GetBelongsTo(), 0u);
  EXPECT_TRUE(Cert->PrivateKeyExists());
  EXPECT_TRUE(With.Equals(*Cert));
  size_t Size = 0;
  EXPECT_FALSE(Without.SaveKeyToBuffer(nullptr, Size));
  // Two calls are needed. The first, with no room given, returns false but sets Size to the length
  // required; the second fills a buffer of that length. A false on the first call therefore does
  // not by itself mean that there is no key.
  EXPECT_FALSE(With.SaveKeyToBuffer(nullptr, Size));
  TBytes Blob(Size);
  EXPECT_TRUE(With.SaveKeyToBuffer(Blob.data(), Size));
  EXPECT_EQ(Blob, ReadFile(DataDir + "rsa2048.key"));
}

TEST(PkiX509, FailedLoadLeavesTheCertificateEmpty) {
  TCertTemplate Template;
  TOmX509Certificate Cert;
  // A good certificate is loaded first so that values left over from it would show after the
  // failed load.
  Cert.LoadFromBuffer(BuildCert(Template));
  ASSERT_FALSE(Cert.IsEmpty());
  TBytes Broken = BuildCert(Template);
  // Three octets short, so the outer length promises more than the buffer holds.
  Broken.erase(Broken.end() - 3, Broken.end());
  try {
    Cert.LoadFromBuffer(Broken);
    // Reached just when the broken data was accepted without an exception.
    FAIL();
  } catch (const EOmCertificateError& E) {
    EXPECT_EQ(E.GetErrorCode(), ZQ_X509_ERROR_INVALID_TBS_CERTIFICATE);
    EXPECT_STREQ(E.what(), "Invalid certificate data");
  }
  EXPECT_TRUE(Cert.IsEmpty());
  EXPECT_EQ(Cert.GetCertificateSize(), 0u);
  EXPECT_TRUE(Cert.GetSerialNumber().empty());
  EXPECT_TRUE(Cert.GetSubjectName().CommonName.empty());
  EXPECT_EQ(Cert.GetSubjectRDN().GetCount(), 0);
  EXPECT_EQ(Cert.GetKeyMaterial(), nullptr);
  EXPECT_EQ(Cert.GetSignatureAlgorithmIdentifier(), nullptr);

  // A fault deep in the structure (a bad time) after names were read leaves nothing either.
  TBytes BadTime = BuildCert(Template);
  // The start of validity as a UTCTime: year 26, month 01, day 01. Changing the third character
  // turns the month into 91 and leaves the encoding's lengths intact, so the error comes from the
  // value and not from the structure.
  const TBytes Time = BytesOf("260101000000Z");
  auto It = std::search(BadTime.begin(), BadTime.end(), Time.begin(), Time.end());
  ASSERT_NE(It, BadTime.end());
  *(It + 2) = '9'; // month 91
  // The certificate is empty after the first failure; it is filled again so that this failure too
  // has something to clear.
  Cert.LoadFromBuffer(BuildCert(Template));
  EXPECT_THROW(Cert.LoadFromBuffer(BadTime), EOmCertificateError);
  // The issuer stands before the validity in the encoding, so it had already been read when the
  // month was refused.
  EXPECT_TRUE(Cert.GetIssuerName().CommonName.empty());
}

TEST(PkiX509, TrailingOctetsSizeLimitAndVersionRules) {
  TCertTemplate Template;
  const TBytes DER = BuildCert(Template);
  TBytes WithTail = DER;
  Append(WithTail, BytesOf("trailing"));
  TOmX509Certificate Cert;
  Cert.LoadFromBuffer(WithTail);
  EXPECT_EQ(Cert.GetCertificateSize(), DER.size());
  // The hash covers the certificate alone, without the octets that follow it.
  EXPECT_EQ(Cert.GetHashSHA1(), TOmHashFunction::Hash(ZQ_ALGORITHM_DGST_SHA1, DER.data(), DER.size()));

  // 32769 octets: refused before parsing.
  TBytes Huge(32769, 0);
  // A consistent header: the length 0x7FFD is 32765, and with the four header octets that makes
  // 32769. The refusal is thus due to the size and not to a length that disagrees with the buffer.
  Huge[0] = 0x30;
  Huge[1] = 0x82;
  Huge[2] = 0x7F;
  Huge[3] = 0xFD;
  try {
    Cert.LoadFromBuffer(Huge);
    FAIL();
  } catch (const EOmX509Error& E) {
    EXPECT_EQ(E.GetErrorCode(), ZQ_X509_ERROR_CERTIFICATE_TOO_LONG);
  }

  // Version 1 (no version field) carrying extensions.
  TCertTemplate V1 = Template;
  V1.Extensions.push_back(KeyIdExtension(false, TBytes{1, 2, 3}));
  TOmASN1ConstrainedTag Root;
  ASSERT_TRUE(Root.LoadFromBuffer(BuildCert(V1)));
  // The tree object is a container around what was read, so the certificate's outer sequence is
  // its field 0.
  auto* CertSeq = static_cast<TOmASN1ConstrainedTag*>(Root.GetField(0));
  // Field 0 of the to-be-signed part is the version. A certificate without it counts as version 1,
  // where extensions are not allowed.
  static_cast<TOmASN1ConstrainedTag*>(CertSeq->GetField(0))->RemoveField(0);
  const TBytes NoVersion = CertSeq->SaveToBytes();
  EXPECT_THROW(Cert.LoadFromBuffer(NoVersion), EOmCertificateError);
  // Lifts the version rule for this object: the same octets now load, still report version 1, and
  // keep their extension.
  Cert.SetIgnoreVersion(true);
  Cert.LoadFromBuffer(NoVersion);
  EXPECT_EQ(Cert.GetVersion(), 1);
  EXPECT_TRUE(Cert.GetExtensions().IsIncluded(ceSubjectKeyIdentifier));

  // Base64 of DER loads too.
  TOmX509Certificate FromText;
  const std::string Text = Base64Encode(DER);
  // The size and binary afterwards are those of the decoded DER, not of the longer text.
  FromText.LoadFromBuffer(BytesOf(Text));
  EXPECT_TRUE(EqualBytes(FromText.GetCertificateBinary(), DER));
  EXPECT_EQ(FromText.GetCertificateSize(), DER.size());
  EXPECT_EQ(TOmX509Certificate::DetectCertFileFormat(DER), cfDER);
  const std::string PEM = "-----BEGIN CERTIFICATE-----\n" + Text + "\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(TOmX509Certificate::DetectCertFileFormat(BytesOf(PEM)), cfPEM);
  EXPECT_EQ(TOmX509Certificate::DetectCertFileFormat(BytesOf("nothing here")), cfUnknown);
}

TEST(PkiX509, NegativeSerial) {
  TCertTemplate Template;
  // As a DER integer the single octet 0x80 is -128.
  Template.Serial = {0x80};
  TOmX509Certificate Cert;
  Cert.LoadFromBuffer(BuildCert(Template));
  // The stored serial gets a zero octet in front so that it reads as positive 128, and the
  // negative flag remembers the sign. GetOriginalSerialNumber undoes this, and the comparison
  // accepts both spellings, with and without the zero.
  EXPECT_EQ(Cert.GetSerialNumber(), (TBytes{0x00, 0x80}));
  EXPECT_TRUE(Cert.GetNegativeSerial());
  EXPECT_EQ(GetOriginalSerialNumber(Cert), TBytes{0x80});
  EXPECT_TRUE(SerialNumberCorresponds(Cert, TBytes{0x80}));
  EXPECT_TRUE(SerialNumberCorresponds(Cert, TBytes({0x00, 0x80})));
  EXPECT_FALSE(SerialNumberCorresponds(Cert, TBytes{0x81}));
}

TEST(PkiX509, SameCertificateComparesTheToBeSignedPartWhereverItLies) {
  TCertTemplate Small;
  TCertTemplate Large = Small;
  Large.SignatureSize = 300; // the outer length takes two more octets: the TBS moves
  TOmX509Certificate A, B, C;
  A.LoadFromBuffer(BuildCert(Small));
  B.LoadFromBuffer(BuildCert(Large));
  ASSERT_NE(A.GetTBSOffset(), B.GetTBSOffset());
  // The signed content is equal although it starts at different offsets, so SameCertificate must
  // compare from each certificate's own offset. Equals looks further and sees the different
  // signatures.
  EXPECT_TRUE(A.SameCertificate(B));
  EXPECT_FALSE(A.Equals(B));
  TCertTemplate Other = Small;
  Other.Serial = {0x02};
  C.LoadFromBuffer(BuildCert(Other));
  EXPECT_FALSE(A.SameCertificate(C));
  // An empty certificate has no signed part and matches no loaded one.
  EXPECT_FALSE(A.SameCertificate(TOmX509Certificate()));
}

TEST(PkiRDN, ComparisonMatchesEachAttributeOnce) {
  // Equal counts are not enough: {CN=X, CN=X, CN=X} and {C=US, O=Y, CN=X} share one attribute.
  auto Name = [](std::initializer_list<std::pair<const char*, const char*>> AItems) {
    TOmRelativeDistinguishedName N;
    for (auto [Oid, Value] : AItems) N.Add(OIDFromString(Oid), BytesOf(Value), ZQ_ASN1_UTF8STRING);
    return N;
  };
  // If attributes could be used twice, the three equal ones here would find their match in the
  // single CN of Mixed.
  const auto Triple = Name({{"2.5.4.3", "X"}, {"2.5.4.3", "X"}, {"2.5.4.3", "X"}});
  const auto Mixed = Name({{"2.5.4.6", "US"}, {"2.5.4.10", "Y"}, {"2.5.4.3", "X"}});
  const auto Twice = Name({{"2.5.4.3", "X"}, {"2.5.4.3", "X"}, {"2.5.4.6", "US"}});
  const auto Shuffled = Name({{"2.5.4.3", "X"}, {"2.5.4.6", "US"}, {"2.5.4.3", "X"}});
  // The unequal pairs are run in both directions, since a check that each attribute of the first
  // name occurs in the second passes for Triple against Mixed but not the other way round. Twice
  // against Shuffled shows that order plays no part.
  struct TCase {
    const TOmRelativeDistinguishedName *A, *B;
    bool Equal;
  } Cases[] = {{&Triple, &Mixed, false}, {&Mixed, &Triple, false},  {&Triple, &Twice, false},
               {&Twice, &Triple, false}, {&Twice, &Shuffled, true}, {&Mixed, &Mixed, true}};
  for (const auto& C : Cases) {
    EXPECT_EQ(CompareRDN(*C.A, *C.B), C.Equal);
    EXPECT_EQ(CompareRDNAsStrings(*C.A, *C.B), C.Equal);
  }
}

TEST(PkiRDN, Comparisons) {
  TOmRelativeDistinguishedName A, B, C, D;
  A.Add(OIDFromString("2.5.4.6"), BytesOf("DE"), ZQ_ASN1_PRINTABLESTRING);
  A.Add(OIDFromString("2.5.4.3"), BytesOf("Name"), ZQ_ASN1_PRINTABLESTRING);
  B.Add(OIDFromString("2.5.4.3"), BytesOf("Name"), ZQ_ASN1_PRINTABLESTRING);
  B.Add(OIDFromString("2.5.4.6"), BytesOf("DE"), ZQ_ASN1_PRINTABLESTRING);
  // Same attributes in the opposite order: still equal.
  EXPECT_TRUE(CompareRDN(A, B));
  C.Add(OIDFromString("2.5.4.6"), BytesOf("DE"), ZQ_ASN1_PRINTABLESTRING);
  C.Add(OIDFromString("2.5.4.3"), BytesOf("Name"), ZQ_ASN1_UTF8STRING);
  // CompareRDN also looks at the string type, so PrintableString and UTF8String differ even with
  // equal octets; the string comparison looks at the text alone.
  EXPECT_FALSE(CompareRDN(A, C));
  EXPECT_TRUE(CompareRDNAsStrings(A, C));
  D.Add(OIDFromString("2.5.4.6"), BytesOf("de"), ZQ_ASN1_UTF8STRING);
  D.Add(OIDFromString("2.5.4.3"), BytesOf("  NAME "), ZQ_ASN1_UTF8STRING);
  // The string comparison ignores letter case and surrounding spaces.
  EXPECT_TRUE(CompareRDNAsStrings(A, D));
  // The nonstrict form is no looser about the values. What it relaxes is the count: the first name
  // may be a part of the second, as the one-attribute name below shows.
  EXPECT_FALSE(NonstrictCompareRDN(A, D));
  TOmRelativeDistinguishedName Part;
  Part.Add(OIDFromString("2.5.4.3"), BytesOf("Name"), ZQ_ASN1_PRINTABLESTRING);
  EXPECT_TRUE(NonstrictCompareRDN(Part, A));
  EXPECT_FALSE(CompareRDN(Part, A));
  TOmRelativeDistinguishedName FromText;
  // A type may be given by short name or as a dotted OID. The flag tells what happens to an
  // unknown name: false throws, true drops that attribute.
  FromText.LoadFromDNString("/C=DE/CN=Name/1.2.3.4=x", false);
  EXPECT_EQ(FromText.GetCount(), 3);
  EXPECT_EQ(FromText.SaveToDNString(), "/C=DE/CN=Name/1.2.3.4=x");
  EXPECT_THROW(FromText.LoadFromDNString("/Bogus=1", false), EOmRDNError);
  FromText.LoadFromDNString("/Bogus=1/CN=x", true);
  // Loading replaces the earlier contents: the three attributes are gone, the unknown one is
  // dropped and CN remains.
  EXPECT_EQ(FromText.GetCount(), 1);
}

TEST(PkiX509, Chain) {
  if (MatrixNames().empty()) GTEST_SKIP();
  auto Leaf = Load("leaf");
  auto Inter = Load("inter");
  auto Root = Load("root");
  // Certificates must be added from the leaf upwards, each the issuer of the one before. A refused
  // Add leaves the chain as it was, so the root fits once inter is in.
  TOmX509CertificateChain Chain;
  EXPECT_TRUE(Chain.Add(*Leaf));
  EXPECT_FALSE(Chain.Add(*Root)); // not the leaf's issuer
  EXPECT_TRUE(Chain.Add(*Inter));
  EXPECT_FALSE(Chain.Complete());
  EXPECT_TRUE(Chain.Add(*Root));
  EXPECT_TRUE(Chain.Complete());
  EXPECT_FALSE(Chain.Add(*Root)); // a self-issued root is already in the chain
  EXPECT_EQ(Chain.GetCount(), 3);
  // The chain's certificates point back to the chain that holds them.
  EXPECT_EQ(Chain.GetCertificate(0)->GetChain(), &Chain);
}

// Every certificate of the system trust store parses, and its common names are OpenSSL's.
TEST(PkiX509, SystemTrustStore) {
  const std::string Dir = "/etc/ssl/certs";
  if (!std::filesystem::exists(Dir)) GTEST_SKIP() << "no " << Dir;
  int Count = 0;
  for (const auto& Entry : std::filesystem::directory_iterator(Dir)) {
    const std::string Path = Entry.path().string();
    // Checks the type through symbolic links, so a dangling link is passed over. The extension
    // test leaves out the hash-named links to the same certificates.
    if (Entry.path().extension() != ".pem" || !std::filesystem::is_regular_file(Entry.path())) continue;
    SCOPED_TRACE(Path);
    TOmX509Certificate Cert;
    ASSERT_EQ(Cert.LoadFromBufferPEM(ReadFile(Path)), 0);
    ASSERT_FALSE(Cert.IsEmpty());
    // Multiline output puts each attribute on a line of its own; the other name options print
    // non-ASCII characters as UTF-8 instead of escapes, to match the parsed fields.
    const std::string Cmd =
        "openssl x509 -noout -subject -issuer -nameopt multiline,-esc_msb,utf8 -in '" + Path + "'";
    FILE* Pipe = popen(Cmd.c_str(), "r");
    ASSERT_NE(Pipe, nullptr);
    std::string Out;
    char Buf[4096];
    // Read to the end before pclose, so the output is complete when it is split.
    for (size_t N; (N = fread(Buf, 1, sizeof Buf, Pipe)) > 0;) Out.append(Buf, N);
    pclose(Pipe);
    std::string SubjectCN, IssuerCN;
    // The subject is printed first, so lines belong to it until "issuer=" appears. A later common
    // name replaces an earlier one, the same rule the parser follows for repeated attributes.
    bool InIssuer = false;
    for (const std::string& Line : Split(Out, '\n')) {
      if (Line.starts_with("issuer=")) InIssuer = true;
      const size_t P = Line.find("commonName");
      if (P == std::string::npos) continue;
      // Searched from the attribute's name onwards because openssl pads it to a column. The value
      // starts two characters after the equals sign.
      const size_t Eq = Line.find("= ", P);
      (InIssuer ? IssuerCN : SubjectCN) = Line.substr(Eq + 2);
    }
    EXPECT_EQ(Cert.GetSubjectName().CommonName, SubjectCN);
    EXPECT_EQ(Cert.GetIssuerName().CommonName, IssuerCN);
    ++Count;
  }
  // Guards against an empty success, where the filter above skips nearly everything.
  EXPECT_GT(Count, 50);
}
