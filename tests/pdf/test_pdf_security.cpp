// The public-key handler through the document: the dictionary entries, the CMS it writes (read
// back by openssl), the reserved size, refusals, and checking read signatures.
#include <gtest/gtest.h>

#include "../cms/cms_test_util.h"
#include "crypto/ZQConstants.h"
#include "pdf/ZQPDF.h"
#include "pdf/ZQPDFSecurity.h"
#include "pdf_test_util.h"

namespace zq::test {
namespace {

using cmstest::StorageFromPFX;

struct TSignedPdf {
  std::string Text;
  std::vector<std::pair<int64_t, int64_t>> Ranges;
};

TSignedPdf SignWith(TOmPDFPublicKeySecurityHandler& AHandler, const std::string& AInput) {
  TMemoryStream Stream(BytesOf(AInput));
  TOmPDFDocument Doc;
  Doc.Open(Stream);
  TOmPDFSignature& S = Doc.GetSignature(Doc.AddSignature());
  S.SetHandler(&AHandler);
  S.SetInvisible(true);
  Doc.Close(true);
  return {StringOf(Stream.GetData()), S.GetByteRanges()};
}

// Hashing the signed bytes reports its progress up to 100 %, and a cancel there stops signing
// with the user's interruption, the document's bytes as they were.
TEST(PdfSecurity, HashingReportsProgressAndStopsOnCancel) {
  InitializeSecurityHandlers();
  auto Storage = StorageFromPFX("leaf.p12");
  struct THandler : TOmPDFPublicKeySecurityHandler {
    bool Hashing = false;
    void BeginHashCalculation() override {
      Hashing = true;
      TOmPDFPublicKeySecurityHandler::BeginHashCalculation();
    }
  };
  auto Objs = SmallDocument();
  Objs.push_back(
      {5, Format("<< /Length %d >>\nstream\n", 5 << 20) + std::string(5 << 20, 'x') + "\nendstream"});
  const std::string Input = BuildClassic(Objs);
  for (const bool Cancel : {false, true}) {
    THandler H;
    H.SetCertStorage(Storage.get());
    TMemoryStream Stream(BytesOf(Input));
    TOmPDFDocument Doc;
    std::vector<int> Seen;
    Doc.SetOnProgress([&](TOmPDFDocument&, int APercent, bool& ACancel) {
      if (!H.Hashing) return;
      Seen.push_back(APercent);
      if (Cancel && APercent >= 40) ACancel = true;
    });
    Doc.Open(Stream);
    TOmPDFSignature& S = Doc.GetSignature(Doc.AddSignature());
    S.SetHandler(&H);
    S.SetInvisible(true);
    if (!Cancel) {
      Doc.Close(true);
      ASSERT_GE(Seen.size(), 4u);
      EXPECT_TRUE(std::is_sorted(Seen.begin(), Seen.end()));
      EXPECT_EQ(Seen.front(), 0);
      EXPECT_EQ(Seen.back(), 100);
      continue;
    }
    try {
      Doc.Close(true);
      ADD_FAILURE() << "a cancel during hashing signed anyway";
    } catch (const EOmPDFError& E) {
      EXPECT_EQ(E.GetErrorCode(), ZQ_PDF_ERROR_INTERRUPTED_BY_USER);
    }
    ASSERT_FALSE(Seen.empty());
    EXPECT_LT(Seen.back(), 100);
    EXPECT_EQ(StringOf(Stream.GetData()), Input);
  }
}

TBytes ContentsOf(const TSignedPdf& AFile) {
  const auto A = static_cast<size_t>(AFile.Ranges[0].second), B = static_cast<size_t>(AFile.Ranges[1].first);
  return HexDecode(AFile.Text.substr(A + 1, B - A - 2));
}

TEST(PdfSecurity, RegistryFindsThePublicKeyHandlerBySubFilter) {
  InitializeSecurityHandlers();
  InitializeSecurityHandlers();
  auto H = GetSignatureSecurityHandler("Unknown.Filter", "adbe.pkcs7.detached");
  ASSERT_NE(H, nullptr);
  EXPECT_EQ(H->GetName(), "Velmora.Ferrotype");
  EXPECT_NE(GetSignatureSecurityHandler("Unknown.Filter", "ETSI.CAdES.detached"), nullptr);
  EXPECT_THROW(GetSignatureSecurityHandler("Unknown.Filter", ""), EOmPDFError);
  EXPECT_THROW(GetSignatureSecurityHandler("Standard", ""), EOmPDFError);
  EXPECT_NE(FindSecurityHandlerClass("Standard", true, false), nullptr);
  try {
    RegisterSecurityHandler(TOmPDFPublicKeySecurityHandler::HandlerClass());
    FAIL();
  } catch (const EOmPDFError& E) {
    EXPECT_EQ(E.GetErrorCode(), ZQ_PDF_ERROR_SECURITY_HANDLER_ALREADY_REGISTERED);
  }
}

// The signing run's settings: SubFilter then Filter, and a detached SignedData whose signer carries
// exactly contentType and messageDigest (the digest of the byte ranges, SHA-256 by default).
TEST(PdfSecurity, SigningRunSettingsGiveTheExpectedDictionaryAndCMS) {
  InitializeSecurityHandlers();
  auto Storage = StorageFromPFX("leaf.p12");
  TOmPDFPublicKeySecurityHandler H;
  H.SetSignatureType(pstPKCS7SHA1);
  H.SetCertStorage(Storage.get());
  H.SetCustomName("Adobe.PPKMS");
  const TSignedPdf R = SignWith(H, BuildClassic(SmallDocument()));
  EXPECT_NE(R.Text.find("/SubFilter /adbe.pkcs7.detached\r\n/Filter /Adobe.PPKMS"), std::string::npos);
  cmstest::TScratch Dir;
  TBytes Der = ContentsOf(R);
  cmstest::WriteFile((Dir / "sig.der"), Der);
  std::string Printed;
  ASSERT_EQ(cmstest::RunShell("openssl cms -cmsout -print -inform DER -in " + (Dir / "sig.der"), &Printed),
            0);
  EXPECT_NE(Printed.find("contentType"), std::string::npos);
  EXPECT_NE(Printed.find("messageDigest"), std::string::npos);
  EXPECT_EQ(Printed.find("signingTime"), std::string::npos);
  EXPECT_NE(Printed.find("eContent: <ABSENT>"), std::string::npos) << Printed;
  EXPECT_NE(Printed.find("sha256"), std::string::npos);
  // The reserved room is enough for the chain and is used, not wasted by orders of magnitude.
  const size_t Reserved = Der.size();
  while (!Der.empty() && Der.back() == 0) Der.pop_back();
  EXPECT_LT(Der.size(), Reserved);
  EXPECT_LT(Reserved - Der.size(), 2048u);

  // Read back: the handler is made from the file and checks the signature.
  TMemoryStream Stream(BytesOf(R.Text));
  TOmPDFDocument Doc;
  Doc.Open(Stream);
  ASSERT_EQ(Doc.GetSignatureCount(), 1);
  TOmPDFSignature& S = Doc.GetSignature(0);
  ASSERT_NE(S.GetHandler(), nullptr);
  EXPECT_TRUE(S.Validate());
  auto* Read = dynamic_cast<TOmPDFPublicKeySecurityHandler*>(S.GetHandler());
  ASSERT_NE(Read, nullptr);
  EXPECT_EQ(Read->GetHashAlgorithm(), ZQ_ALGORITHM_DGST_SHA256);
  EXPECT_TRUE(Read->GetLastCheck().DigestValid);
  EXPECT_NE(Read->GetLastCheck().SignerSubject.find("CN="), std::string::npos);
}

TEST(PdfSecurity, TimestampHookReservesRoomForATokenChain) {
  auto Storage = StorageFromPFX("leaf.p12");
  TOmPDFPublicKeySecurityHandler H;
  H.SetSignatureType(pstPKCS7SHA1);
  H.SetCertStorage(Storage.get());
  H.SetHashAlgorithm(ZQ_ALGORITHM_DGST_SHA256);
  const int32_t Plain = H.GetEstimatedSignatureSize(false);
  H.SetOnUnsignedAttributes([](const TOmPKCS7Signer&, TOmPKCS7Attributes&) { return 0; });
  EXPECT_GE(H.GetEstimatedSignatureSize(false), Plain + ZQ_PDF_TIMESTAMP_RESERVE);
  // A larger key and its chain: the estimate grows with them.
  auto Big = StorageFromPFX("leaf4096.p12");
  TOmPDFPublicKeySecurityHandler B;
  B.SetSignatureType(pstPKCS7SHA1);
  B.SetCertStorage(Big.get());
  B.SetHashAlgorithm(ZQ_ALGORITHM_DGST_SHA256);
  EXPECT_GT(B.GetEstimatedSignatureSize(false), Plain);
  const TSignedPdf R = SignWith(B, BuildClassic(SmallDocument()));
  EXPECT_FALSE(R.Ranges.empty());
}

TEST(PdfSecurity, RefusalsCarryTheirCodes) {
  auto Storage = StorageFromPFX("leaf.p12");
  struct TCase {
    const char* Name;
    int32_t Hash;
    bool WithKey;
    int Code;
  };
  for (const TCase& C :
       {TCase{"SHA-224", ZQ_ALGORITHM_DGST_SHA224, true, ZQ_PDF_ERROR_UNSUPPORTED_DIGEST_ALGORITHM},
        TCase{"no key", ZQ_ALGORITHM_DGST_SHA256, false, ZQ_PDF_ERROR_NO_SIGNING_CERTIFICATE}}) {
    SCOPED_TRACE(C.Name);
    TOmMemoryCertStorage NoKey;
    NoKey.Add(Storage->GetCertificate(0), false);
    TOmPDFPublicKeySecurityHandler H;
    H.SetSignatureType(pstPKCS7SHA1);
    H.SetCertStorage(C.WithKey ? Storage.get() : &NoKey);
    H.SetHashAlgorithm(C.Hash);
    const std::string In = BuildClassic(SmallDocument());
    TMemoryStream Stream(BytesOf(In));
    TOmPDFDocument Doc;
    Doc.Open(Stream);
    Doc.GetSignature(Doc.AddSignature()).SetHandler(&H);
    try {
      Doc.Close(true);
      FAIL();
    } catch (const EOmPDFError& E) {
      EXPECT_EQ(E.GetErrorCode(), C.Code) << E.what();
    }
    EXPECT_EQ(StringOf(Stream.GetData()), In);
  }
}

// The raw RSA form: Cert holds the chain from the signing certificate up, and the value is an
// OCTET STRING of the key's size.
TEST(PdfSecurity, RawRSASignatureWritesCertAndValue) {
  auto Storage = StorageFromPFX("leaf.p12");
  TOmPDFPublicKeySecurityHandler H;
  H.SetCertStorage(Storage.get());
  ASSERT_EQ(H.GetSignatureType(), pstX509RSASHA1);
  EXPECT_EQ(H.GetEstimatedSignatureSize(false), 261);
  const TSignedPdf R = SignWith(H, BuildClassic(SmallDocument()));
  EXPECT_NE(R.Text.find("/SubFilter /adbe.x509.rsa_sha1"), std::string::npos);
  const size_t CertAt = R.Text.find("/Cert ");
  ASSERT_NE(CertAt, std::string::npos);
  EXPECT_EQ(R.Text[CertAt + 6], '[') << R.Text.substr(CertAt, 40);
  // Signing certificate, then its issuers up to the root: three strings.
  TMemoryStream Stream(BytesOf(R.Text));
  TOmPDFDocument Doc;
  Doc.Open(Stream);
  ASSERT_EQ(Doc.GetSignatureCount(), 1);
  auto* Sig = dynamic_cast<TOmPDFDictionary*>(Doc.GetSignature(0).GetPDFObject());
  ASSERT_NE(Sig, nullptr);
  TOmPDFArray* Chain = GetArrayObjectFromDictionary(Sig, "Cert", false);
  ASSERT_NE(Chain, nullptr);
  EXPECT_EQ(Chain->GetCount(), 3);
  const TBytes V = ContentsOf(R);
  ASSERT_EQ(V.size(), 261u);
  EXPECT_EQ(V[0], 0x04);
  EXPECT_EQ(V[1], 0x82);
  EXPECT_EQ(V[2], 0x01);
  EXPECT_EQ(V[3], 0x00);
  EXPECT_EQ(V[260], 0x00);
}

// Raw RSA signatures are checked with the key of the first certificate of Cert, over the
// digest their DigestInfo names; openssl agrees on the value. A changed byte of the signed range
// is a changed document, a changed value no signature of the key.
// A read CMS signature names its signer among the certificates it carries (the whole chain here)
// by its signer identifier, for both subfilters.
TEST(PdfSecurity, ReadSignaturesNameTheirSignerCertificate) {
  InitializeSecurityHandlers();
  auto Storage = StorageFromPFX("leaf.p12");
  for (const bool CAdES : {false, true}) {
    SCOPED_TRACE(CAdES ? "cades" : "pkcs7");
    TOmPDFPublicKeySecurityHandler H;
    H.SetSignatureType(pstPKCS7SHA1);
    H.SetCertStorage(Storage.get());
    H.SetCAdES(CAdES);
    const TSignedPdf R = SignWith(H, BuildClassic(SmallDocument()));
    TMemoryStream Stream(BytesOf(R.Text));
    TOmPDFDocument Doc;
    Doc.Open(Stream);
    ASSERT_EQ(Doc.GetSignatureCount(), 1);
    auto* Read = dynamic_cast<TOmPDFPublicKeySecurityHandler*>(Doc.GetSignature(0).GetHandler());
    ASSERT_NE(Read, nullptr);
    EXPECT_GE(Read->GetCertificates().GetCount(), 3);
    const TOmX509Certificate* Signer = Read->GetSignerCertificate();
    ASSERT_NE(Signer, nullptr);
    EXPECT_EQ(Signer->GetSubjectName().CommonName, "Quillet Test Signer");
  }
}

TEST(PdfSecurity, RawRSASignaturesAreCheckedWithTheCertificatesKey) {
  InitializeSecurityHandlers();
  auto Storage = StorageFromPFX("leaf.p12");
  cmstest::TScratch Dir;
  ASSERT_EQ(cmstest::RunShell("openssl pkcs12 -in " + cmstest::DataPath("leaf.p12") +
                              " -passin pass:test -nokeys -clcerts | openssl x509 -pubkey -noout > " +
                              (Dir / "pub.pem")),
            0);
  for (const auto& [Hash, Name] :
       {std::pair{ZQ_ALGORITHM_DGST_SHA1, "sha1"}, std::pair{ZQ_ALGORITHM_DGST_SHA256, "sha256"},
        std::pair{ZQ_ALGORITHM_DGST_SHA512, "sha512"}}) {
    SCOPED_TRACE(Name);
    TOmPDFPublicKeySecurityHandler H;
    H.SetCertStorage(Storage.get());
    H.SetHashAlgorithm(Hash);
    const TSignedPdf R = SignWith(H, BuildClassic(SmallDocument()));

    std::string Signed;
    for (const auto& [From, Size] : R.Ranges)
      Signed += R.Text.substr(static_cast<size_t>(From), static_cast<size_t>(Size));
    TBytes Value = ContentsOf(R);
    Value.erase(Value.begin(), Value.begin() + 4); // OCTET STRING header of a 2048-bit value
    Value.resize(256);
    cmstest::WriteFile(Dir / "signed.bin", BytesOf(Signed));
    cmstest::WriteFile(Dir / "value.bin", Value);
    std::string Out;
    EXPECT_EQ(cmstest::RunShell(std::string("openssl dgst -") + Name + " -verify " + (Dir / "pub.pem") +
                                    " -signature " + (Dir / "value.bin") + " " + (Dir / "signed.bin"),
                                &Out),
              0)
        << Out;

    const size_t InRange = static_cast<size_t>(R.Ranges[0].first) + 20;
    const size_t InValue = static_cast<size_t>(R.Ranges[0].second) + 1 + 2 * 100;
    struct TCase {
      const char* What;
      size_t At;
      bool Valid, SignatureValid;
    };
    for (const TCase& C :
         {TCase{"as signed", 0, true, true}, TCase{"a signed byte changed", InRange, false, true},
          TCase{"the value changed", InValue, false, false}}) {
      SCOPED_TRACE(C.What);
      std::string Text = R.Text;
      if (C.At) Text[C.At] = Text[C.At] == '0' ? '1' : '0';
      TMemoryStream Stream(BytesOf(Text));
      TOmPDFDocument Doc;
      Doc.Open(Stream);
      ASSERT_EQ(Doc.GetSignatureCount(), 1);
      TOmPDFSignature& S = Doc.GetSignature(0);
      EXPECT_EQ(S.Validate(), C.Valid);
      auto* Read = dynamic_cast<TOmPDFPublicKeySecurityHandler*>(S.GetHandler());
      ASSERT_NE(Read, nullptr);
      const TOmPDFSignatureCheck& Check = Read->GetLastCheck();
      // A value that does not open names no digest: the subfilter's own SHA-1 is reported.
      EXPECT_EQ(Check.HashAlgorithm, C.SignatureValid ? Hash : ZQ_ALGORITHM_DGST_SHA1);
      EXPECT_EQ(Check.DigestValid, C.Valid);
      EXPECT_EQ(Check.SignatureValid, C.SignatureValid);
      EXPECT_NE(Check.SignerSubject.find("CN="), std::string::npos);
      EXPECT_EQ(Check.Detail.empty(), C.Valid) << Check.Detail;
    }
  }
}

} // namespace
} // namespace zq::test
