// CMS structures: attribute order and encodings, signer identifiers, reading and writing.

#include <gtest/gtest.h>

#include <cmath>

#include "asn1/ZQASN1.h"
#include "cms/ZQPKCS7.h"
#include "cms_test_util.h"

using namespace zq;
using namespace zq::cmstest;

namespace {

// 1899-12-30 based day numbers of a UTC date.
double Day(int AYear, int AMonth, int ADay, int AHour = 0, int AMinute = 0, int ASecond = 0) {
  std::tm T{};
  T.tm_year = AYear - 1900;
  T.tm_mon = AMonth - 1;
  T.tm_mday = ADay;
  T.tm_hour = AHour;
  T.tm_min = AMinute;
  T.tm_sec = ASecond;
  // 25569 is the day number of 1970-01-01 in this count, so Unix seconds divided by 86400 are
  // added to it. timegm reads the fields as UTC; a conversion using local time would shift every
  // expected value by the machine's time zone.
  return 25569.0 + static_cast<double>(timegm(&T)) / 86400.0;
}

// Skips the tag and a single length octet. That holds for the 13 and 15 character times used here;
// a length of 128 or more would need further length octets.
std::string TimeText(const TBytes& AElement) { return std::string(AElement.begin() + 2, AElement.end()); }

} // namespace

// The attributes go in with the longest first, so a sort that did nothing would fail. Each
// encoding starts with 0x30, which leaves the length octet to decide the order.
TEST(CmsAttributes, SortedByDEREncodingLengthOctetFirst) {
  TOmPKCS7Attributes A;
  A.Add(OID_ATTR_MESSAGE_DIGEST(), {WriteOctetString(TBytes(32, 0xAB))});
  A.Add(OID_ATTR_SIGNING_TIME(), {WriteSigningTime(Day(2026, 12, 16, 11, 0, 0))});
  A.Add(OID_ATTR_CONTENT_TYPE(), {WriteOID(OID_PKCS7_DATA())});
  // Writing never sorts.
  EXPECT_EQ(A.GetAttribute(0), OID_ATTR_MESSAGE_DIGEST());
  A.SortLexicographically();
  ASSERT_EQ(A.GetCount(), 3);
  // The length is 11 octets for the type OID plus 13 for a SET holding another 11 octet OID: 24,
  // or 0x18. In the same way signingTime gives 11 + 17 = 0x1C and the digest 11 + 36 = 0x2F.
  EXPECT_EQ(A.GetRawAttributeSequence(0)[1], 0x18); // contentType 30 18
  EXPECT_EQ(A.GetRawAttributeSequence(1)[1], 0x1C); // UTCTime signingTime 30 1C
  EXPECT_EQ(A.GetRawAttributeSequence(2)[1], 0x2F); // SHA-256 messageDigest 30 2F
  EXPECT_EQ(A.GetAttribute(0), OID_ATTR_CONTENT_TYPE());
  EXPECT_EQ(A.GetAttribute(2), OID_ATTR_MESSAGE_DIGEST());

  // The SET OF reads back to the same attributes and encodes to the same octets.
  const TBytes Set = A.SaveToBytes();
  EXPECT_EQ(Set[0], 0x31);
  TOmPKCS7Attributes B;
  // Reading the set back and writing it again must give identical octets, because a signature over
  // the attributes covers their exact encoding.
  ASSERT_EQ(B.LoadFromBuffer(Set), 0);
  EXPECT_TRUE(B.Equals(A));
  EXPECT_EQ(B.SaveToBytes(), Set);
}

// Takes the encodings once, changes a value, and takes them again. An encoding kept from before
// the change would let the signer sign or write attributes that no longer match the values held.
TEST(CmsAttributes, NoEncodingOutlivesAChange) {
  TOmPKCS7Signer Signer;
  auto& Attrs = Signer.GetAuthenticatedAttributes();
  Attrs.Add(OID_ATTR_CONTENT_TYPE(), {WriteOID(OID_PKCS7_DATA())});
  const int Digest = Attrs.Add(OID_ATTR_MESSAGE_DIGEST(), {WriteOctetString(TBytes(20, 1))});
  Signer.RecalculateAuthenticatedAttributes(true);
  const TBytes Before = Signer.GetAuthenticatedAttributesPlain();
  const TBytes RawBefore = Attrs.GetRawAttributeSequence(Digest);

  // The new digest has the same 20 octet length as the old one, so only the content differs and
  // the comparison cannot pass on a changed size alone.
  Attrs.SetValues(Attrs.FindAttribute(OID_ATTR_MESSAGE_DIGEST()), {WriteOctetString(TBytes(20, 2))});
  const TBytes After = Signer.GetAuthenticatedAttributesPlain();
  EXPECT_NE(After, Before);
  EXPECT_EQ(After, Attrs.SaveToBytes());
  EXPECT_NE(Attrs.GetRawAttributeSequence(Attrs.FindAttribute(OID_ATTR_MESSAGE_DIGEST())), RawBefore);

  // What is written is the same octets under [0].
  Signer.SetDigestAlgorithm(GetOIDByHashAlgorithm(ZQ_ALGORITHM_DGST_SHA1));
  Signer.SetDigestEncryptionAlgorithm(GetOIDByPKAlgorithm(ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION));
  Signer.SetEncryptedDigest(TBytes(4, 9));
  const TBytes Info = Signer.Recalculate();
  TBytes Field = After;
  // CMS writes the signed attributes in SignerInfo with an implicit [0] tag, 0xA0, but computes
  // the signature over them with the SET OF tag, 0x31. Only this first octet may differ between
  // the two forms.
  Field[0] = 0xA0;
  EXPECT_NE(std::search(Info.begin(), Info.end(), Field.begin(), Field.end()), Info.end());
}

TEST(CmsAttributes, MalformedSetsAreRefused) {
  // A well-formed attribute of 30 18 and 24 content octets. The truncated case drops its last
  // octet, so the length promises 24 where 23 are left.
  const TBytes Attr =
      WriteArraySequence({WriteOID(OID_ATTR_CONTENT_TYPE()), WriteSet({WriteOID(OID_PKCS7_DATA())})});
  const struct {
    const char* Name;
    TBytes DER;
  } Cases[] = {
      {"attribute not a sequence", WriteSet({WriteSet({})})},
      {"values not a set", WriteSet({WriteArraySequence({WriteOID(OID_ATTR_CONTENT_TYPE()), WriteNULL()})})},
      {"type not an OID", WriteSet({WriteArraySequence({WriteNULL(), WriteSet({})})})},
      {"three elements",
       WriteSet({WriteArraySequence({WriteOID(OID_ATTR_CONTENT_TYPE()), WriteSet({}), WriteNULL()})})},
      {"truncated", TBytes(Attr.begin(), Attr.end() - 1)},
  };
  for (const auto& C : Cases) {
    TOmPKCS7Attributes A;
    EXPECT_EQ(A.LoadFromBuffer(C.DER), ZQ_PKCS7_ERROR_INVALID_ATTRIBUTES) << C.Name;
    // A refused set leaves no attributes behind, so a caller cannot go on with the part that was
    // read before the error.
    EXPECT_EQ(A.GetCount(), 0) << C.Name;
  }
}

// UTCTime has a two-digit year that CMS reads as 1950 to 2049, so 50 means 1950 and 49 means 2049.
// Times outside that range need the four-digit GeneralizedTime, tag 0x18. The last case shows that
// the tag must be chosen after rounding to whole seconds: 23:59:59.9 in 2049 becomes midnight of
// 2050.
TEST(CmsTime, UTCTimeUntil2049GeneralizedFrom2050) {
  const struct {
    double Time;
    uint8_t Tag;
    const char* Text;
  } Cases[] = {
      {Day(1949, 12, 31, 23, 59, 59), 0x18, "19491231235959Z"},
      {Day(1950, 1, 1), 0x17, "500101000000Z"},
      {Day(2026, 12, 16, 11, 35, 27), 0x17, "261216113527Z"},
      {Day(2049, 12, 31, 23, 59, 59), 0x17, "491231235959Z"},
      {Day(2050, 1, 1), 0x18, "20500101000000Z"},
      {Day(2049, 12, 31, 23, 59, 59) + 0.9 / 86400.0, 0x18, "20500101000000Z"}, // rounds into 2050
  };
  for (const auto& C : Cases) {
    const TBytes E = WriteSigningTime(C.Time);
    EXPECT_EQ(E[0], C.Tag) << C.Text;
    EXPECT_EQ(TimeText(E), C.Text);
    double Back = 0;
    ASSERT_TRUE(ReadSigningTime(E, Back)) << C.Text;
    // Only whole seconds are stored, so the time read back is compared with the input rounded to
    // the nearest second. The tolerance of 1e-6 day is about 0.09 second.
    EXPECT_NEAR(Back, std::floor(C.Time * 86400.0 + 0.5) / 86400.0, 1e-6) << C.Text;
  }
  // Asked directly for a UTCTime, the writer throws for 2050, since the year digits 50 would be
  // read back as 1950.
  EXPECT_THROW(WriteUTCTime(Day(2050, 1, 1)), EOmASN1Error);
  double Ignored = 0;
  // These are built by hand because the time writer would not produce them: the first has no
  // seconds, which CMS requires, and the second has month 13.
  EXPECT_FALSE(ReadSigningTime(WriteStringPrimitive(0x17, "5001010000Z"), Ignored));
  EXPECT_FALSE(ReadSigningTime(WriteStringPrimitive(0x17, "501301000000Z"), Ignored));
}

// The identifier must carry the issuer Name exactly as the certificate encodes it. Building it
// again from parsed fields could pick other string types, and a verifier that compares octets
// would then not find the certificate.
TEST(CmsIssuer, CopiedFromTheCertificateOctetForOctet) {
  TOmX509Certificate Cert;
  Cert.LoadFromBuffer(PEMBody(DataPath("leaf.pem")));
  TOmPKCS7Issuer Issuer;
  Issuer.SetFromCertificate(Cert);
  // The serial has its top bit set: the 0x00 in front is part of the encoding and stays.
  EXPECT_EQ(Issuer.GetSerialNumber(), (TBytes{0x00, 0xC0, 0xFF, 0xEE, 0x01}));
  const TBytes Sid = Issuer.SaveToBytes();
  // The issuer Name of the sid is the one inside the certificate's encoding.
  const TByteSpan Cert_ = Cert.GetCertificateBinary();
  const TBytes& Name = Issuer.GetEncodedIssuer();
  ASSERT_FALSE(Name.empty());
  EXPECT_NE(std::search(Cert_.begin(), Cert_.end(), Name.begin(), Name.end()), Cert_.end());
  // The identifier is a SEQUENCE of the Name and the serial as an INTEGER. Without its leading
  // 0x00 the serial C0 FF EE 01 would be a negative number.
  EXPECT_EQ(Sid, WriteArraySequence({Name, WritePrimitive(0x02, Issuer.GetSerialNumber())}));
  EXPECT_TRUE(Issuer.Matches(Cert));

  TOmX509Certificate Other;
  Other.LoadFromBuffer(PEMBody(DataPath("leaf4096.pem")));
  EXPECT_FALSE(Issuer.Matches(Other));

  TOmPKCS7Issuer ByKey;
  ASSERT_TRUE(ByKey.SetSubjectKeyIdentifierFromCertificate(Cert));
  // 0x80 is the implicit [0] tag that marks the key identifier choice; the issuer and serial
  // choice is a plain SEQUENCE.
  EXPECT_EQ(ByKey.SaveToBytes()[0], 0x80);
  EXPECT_TRUE(ByKey.Matches(Cert));
  EXPECT_FALSE(ByKey.Matches(Other));
}

TEST(CmsMessage, DefiniteAndIndefiniteLengthsAndDigestAlgorithms) {
  TOmPKCS7Message M;
  M.SetContentType(ctSignedData);
  auto& Data = M.GetSignedData();
  Data.SetContent(BytesOf("hello"));
  for (int I = 0; I < 2; ++I) {
    TOmPKCS7Signer& S = *Data.GetSigner(Data.AddSigner());
    // Both signers get a name, a serial and a key identifier, so the type set here decides which
    // form is written. It also decides the version checked below: 1 for issuer and serial, 3 for
    // the key identifier.
    S.GetIssuer().SetIssuerType(I == 0 ? itIssuerAndSerialNumber : itSubjectKeyIdentifier);
    S.GetIssuer().GetIssuer().Add(OID_RDN_COMMON_NAME(), BytesOf("CA"), 0x13);
    S.GetIssuer().SetSerialNumber(TBytes{0x01});
    S.GetIssuer().SetSubjectKeyIdentifier(TBytes{1, 2, 3});
    S.SetDigestAlgorithm(GetOIDByHashAlgorithm(ZQ_ALGORITHM_DGST_SHA256));
    S.SetDigestEncryptionAlgorithm(GetOIDByPKAlgorithm(ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION));
    S.SetEncryptedDigest(TBytes(8, 7));
  }
  M.SetUseUndefSize(true);
  const TBytes BER = M.SaveToBytes();
  // A length octet of 0x80 means indefinite length, closed by end-of-contents octets. BER allows
  // it and DER does not.
  EXPECT_EQ(BER[1], 0x80);
  M.SetUseUndefSize(false);
  const TBytes DER = M.SaveToBytes();
  EXPECT_NE(DER[1], 0x80);

  for (const TBytes& In : {BER, DER}) {
    TOmPKCS7Message Back;
    ASSERT_EQ(Back.LoadFromBuffer(In), 0);
    ASSERT_EQ(Back.GetContentType(), ctSignedData);
    const auto& D = Back.GetSignedData();
    EXPECT_EQ(D.GetContent(), BytesOf("hello"));
    ASSERT_EQ(D.GetSignerCount(), 2);
    EXPECT_EQ(D.GetSigner(0)->GetVersion(), 1);
    EXPECT_EQ(D.GetSigner(1)->GetVersion(), 3);
    EXPECT_EQ(D.GetSigner(1)->GetIssuer().GetSubjectKeyIdentifier(), (TBytes{1, 2, 3}));
    Back.SetUseUndefSize(false);
    // Whichever form was read, writing with definite lengths must give the same DER, so nothing of
    // the input's length style is carried over.
    EXPECT_EQ(Back.SaveToBytes(), DER);
  }
  // One digestAlgorithms entry for two signers with the same digest: openssl shows one.
  TScratch Dir;
  WriteFile(Dir / "m.der", DER);
  std::string Out;
  ASSERT_EQ(RunShell("openssl cms -cmsout -print -inform DER -in " + (Dir / "m.der"), &Out), 0) << Out;
  size_t Count = 0;
  // A repeated entry in the set would make this four. The signers use plain rsaEncryption, because
  // a name such as sha256WithRSAEncryption would match the search text too.
  for (size_t P = Out.find("algorithm: sha256"); P != std::string::npos;
       P = Out.find("algorithm: sha256", P + 1))
    ++Count;
  EXPECT_EQ(Count, 3u) << Out; // the set, then each SignerInfo
}

// 0x24 is the OCTET STRING tag 0x04 with the constructed bit 0x20. BER lets content be split this
// way, and the reader must return the joined pieces without their inner headers.
TEST(CmsMessage, ConstructedOctetStringContentIsJoined) {
  // ContentInfo { id-data, [0] { OCTET STRING constructed { "ab", "cd" } } } in BER.
  const TBytes Parts =
      WritePrimitive(0x24, Concat({WriteOctetString(BytesOf("ab")), WriteOctetString(BytesOf("cd"))}));
  const TBytes Info = WriteArraySequence({WriteOID(OID_PKCS7_DATA()), WritePrimitive(0xA0, Parts)});
  TOmPKCS7Message M;
  ASSERT_EQ(M.LoadFromBuffer(Info), 0);
  EXPECT_EQ(M.GetContentType(), ctData);
  EXPECT_EQ(M.GetData(), BytesOf("abcd"));
}

TEST(CmsMessage, HostileInputGetsCodes) {
  // The smallest SignedData that loads: version 1, no digest algorithms, a content type without
  // content, and no signers. The failing cases below mostly vary one part of it.
  const TBytes SD = WriteArraySequence(
      {WriteInteger(1u), WriteSet({}), WriteArraySequence({WriteOID(OID_PKCS7_DATA())}), WriteSet({})});
  const auto Info = [](const TBytes& AOID, const TBytes& AContent) {
    return WriteArraySequence({WriteOID(AOID), WritePrimitive(0xA0, AContent)});
  };
  TBytes Deep = WriteNULL();
  // Puts a NULL inside 300 nested sequences. The loader must answer with an error code for such
  // depth, not exhaust the stack.
  for (int I = 0; I < 300; ++I) Deep = WriteArraySequence({Deep});
  const struct {
    const char* Name;
    TBytes DER;
    int Code;
  } Cases[] = {
      {"empty signed data", Info(OID_PKCS7_SIGNED_DATA(), SD), 0},
      {"not DER", BytesOf("\x30\x05\x01"), ZQ_PKCS7_ERROR_INVALID_ASN_DATA},
      {"not a ContentInfo", WriteArraySequence({WriteNULL()}), ZQ_PKCS7_ERROR_INVALID_CONTENT_INFO},
      {"version 9",
       Info(OID_PKCS7_SIGNED_DATA(),
            WriteArraySequence({WriteInteger(9u), WriteSet({}),
                                WriteArraySequence({WriteOID(OID_PKCS7_DATA())}), WriteSet({})})),
       ZQ_PKCS7_ERROR_INVALID_SIGNED_DATA_VERSION},
      {"three elements",
       Info(OID_PKCS7_SIGNED_DATA(), WriteArraySequence({WriteInteger(1u), WriteSet({}), WriteSet({})})),
       ZQ_PKCS7_ERROR_INVALID_SIGNED_DATA},
      {"signer info too short",
       Info(OID_PKCS7_SIGNED_DATA(),
            WriteArraySequence({WriteInteger(1u), WriteSet({}),
                                WriteArraySequence({WriteOID(OID_PKCS7_DATA())}),
                                WriteSet({WriteArraySequence({WriteInteger(1u)})})})),
       ZQ_PKCS7_ERROR_INVALID_SIGNER_INFO},
      {"signed data without content", WriteArraySequence({WriteOID(OID_PKCS7_SIGNED_DATA())}),
       ZQ_PKCS7_ERROR_INVALID_SIGNED_DATA},
      {"too deep", Info(OID_PKCS7_SIGNED_DATA(), Deep), ZQ_PKCS7_ERROR_INVALID_ASN_DATA},
  };
  for (const auto& C : Cases) {
    TOmPKCS7Message M;
    EXPECT_EQ(M.LoadFromBuffer(C.DER), C.Code) << C.Name;
    if (C.Code != 0) {
      // After a failed load the message holds no parsed tree and no signers, so nothing half-read
      // can be taken for a result.
      EXPECT_EQ(M.GetMessage(), nullptr) << C.Name;
      EXPECT_EQ(M.GetSignedData().GetSignerCount(), 0) << C.Name;
    }
  }
  // An unknown content type is kept unless refused.
  const TBytes Unknown = Info(OIDFromString("1.2.3.4"), WriteOctetString(BytesOf("x")));
  TOmPKCS7Message M;
  ASSERT_EQ(M.LoadFromBuffer(Unknown), 0);
  EXPECT_EQ(M.GetContentType(), ctUnknown);
  EXPECT_EQ(M.GetCustomContentType(), OIDFromString("1.2.3.4"));
  M.SetUseUndefSize(false);
  EXPECT_EQ(M.SaveToBytes(), Unknown);
  // The same octets that loaded above are now refused, so the setting takes effect at the next
  // load, even on an object already used.
  M.SetAllowUnknownContentTypes(false);
  EXPECT_EQ(M.LoadFromBuffer(Unknown), ZQ_PKCS7_ERROR_UNKNOWN_DATA_TYPE);
}
