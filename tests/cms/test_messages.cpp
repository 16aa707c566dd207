// The message signer against `openssl cms -verify`, and the message verifier against
// signatures that `openssl cms -sign` makes.

#include <gtest/gtest.h>

#include "asn1/ZQASN1.h"
#include "cms/ZQMessages.h"
#include "cms_test_util.h"
#include "crypto/ZQHashFunction.h"
#include "crypto/ZQPublicKeyCrypto.h"

using namespace zq;
using namespace zq::cmstest;

namespace {

// One fixed text serves both sides: it is hashed, signed and written to the file that openssl
// reads, so the digests can agree. The function-local static keeps the returned reference valid.
const TBytes& Content() {
  static const TBytes Value = BytesOf("%PDF-1.7 byte ranges of a document that is being signed\n");
  return Value;
}

struct THashCase {
  int32_t Hash;
  const char* Name; // as openssl prints it
};

const THashCase CHashes[] = {{ZQ_ALGORITHM_DGST_SHA1, "sha1"},
                             {ZQ_ALGORITHM_DGST_SHA224, "sha224"},
                             {ZQ_ALGORITHM_DGST_SHA256, "sha256"},
                             {ZQ_ALGORITHM_DGST_SHA384, "sha384"},
                             {ZQ_ALGORITHM_DGST_SHA512, "sha512"}};

// The PDF signature handler's configuration: DER, detached, the digest as input.
void ConfigureForPDF(TOmMessageSigner& ASigner, TOmCustomCertStorage& AStorage, int32_t AHash) {
  ASigner.SetCertStorage(&AStorage);
  ASigner.SetUseUndefSize(false);
  ASigner.SetIncludeCertificates(true);
  ASigner.SetHashAlgorithm(AHash);
  // From here on Sign expects a digest as its input and not the content.
  ASigner.SetInputIsHash(true);
  // With no options set the signer is not asked to insert a message digest, so the attribute is
  // supplied by hand below.
  ASigner.SetSigningOptions({});
  auto& A = ASigner.GetAuthenticatedAttributes();
  // A signer may be configured more than once, as the self-signed case does; without this the
  // attributes would pile up.
  A.Clear();
  // The attribute holds the digest of Content(), so the digest given to Sign must be of the same
  // bytes and algorithm for the result to verify.
  A.Add(OID_ATTR_MESSAGE_DIGEST(),
        {WriteOctetString(TOmHashFunction::Hash(AHash, Content().data(), Content().size()))});
  A.Add(OID_ATTR_CONTENT_TYPE(), {WriteOID(OID_PKCS7_DATA())});
}

TBytes SignTwoCalls(TOmMessageSigner& ASigner, TByteSpan AInput) {
  size_t Size = 0;
  // With no output buffer Sign reports that the buffer is too small and sets Size to an estimate.
  EXPECT_EQ(ASigner.Sign(AInput.data(), AInput.size(), nullptr, Size, true),
            ZQ_MESSAGE_ERROR_BUFFER_TOO_SMALL);
  const size_t Estimate = Size;
  TBytes Out(Size);
  // Size goes in as the capacity and comes out as the length written. The estimate is an upper
  // bound, so the real length may be smaller.
  const int Result = ASigner.Sign(AInput.data(), AInput.size(), Out.data(), Size, true);
  EXPECT_EQ(Result, 0) << ASigner.GetErrorInfo();
  EXPECT_LE(Size, Estimate);
  // Cuts off the unused tail. A failed call gives an empty result, which callers can assert on.
  Out.resize(Result == 0 ? Size : 0);
  return Out;
}

// `openssl cms -verify` of a detached signature over Content().
void ExpectOpenSSLVerifies(const TScratch& ADir, TByteSpan ASig, const std::string& AExtra) {
  WriteFile(ADir / "sig.der", ASig);
  WriteFile(ADir / "content.bin", Content());
  std::string Out;
  // -binary stops openssl from converting line ends, which would change the bytes under the
  // digest. The exit status is what counts, so the content goes to /dev/null; AExtra says how the
  // certificate is to be checked.
  EXPECT_EQ(RunShell("openssl cms -verify -binary -inform DER -in " + (ADir / "sig.der") + " -content " +
                         (ADir / "content.bin") + " -out /dev/null " + AExtra,
                     &Out),
            0)
      << Out;
}

} // namespace

// The parameter pairs a hash with a flag for PSS, so five hashes and two schemes make ten runs.
class CmsSignerInterop : public ::testing::TestWithParam<std::tuple<THashCase, bool>> {};

TEST_P(CmsSignerInterop, OpenSSLVerifiesADigestSignature) {
  const auto [Case, PSS] = GetParam();
  auto Storage = StorageFromPFX(PSS ? "leaf4096.p12" : "leaf.p12");
  TOmMessageSigner Signer;
  ConfigureForPDF(Signer, *Storage, Case.Hash);
  Signer.SetUsePSS(PSS);
  Signer.SetSigningOptions({soInsertSigningTime});
  // The attribute is left out for SHA-1, and the search in the printed structure below expects
  // exactly that.
  Signer.SetSigningCertificateV2(Case.Hash != ZQ_ALGORITHM_DGST_SHA1);
  const TBytes Digest = TOmHashFunction::Hash(Case.Hash, Content().data(), Content().size());
  const TBytes Sig = SignTwoCalls(Signer, Digest);
  ASSERT_FALSE(Sig.empty());
  // Octet 1 is the first length octet of the outer SEQUENCE; 0x80 there would mean an indefinite
  // length.
  EXPECT_NE(Sig[1], 0x80); // definite lengths

  TScratch Dir;
  std::string Out;
  // The root is the trust anchor, and the intermediate has to come from the signature itself.
  // -purpose any lifts the S/MIME purpose check that openssl cms would otherwise make on the
  // signer's certificate.
  ExpectOpenSSLVerifies(Dir, Sig, "-CAfile " + DataPath("root.pem") + " -purpose any");

  // The attributes meant, and the certificates of the PKCS#12 file.
  ASSERT_EQ(RunShell("openssl cms -cmsout -print -inform DER -in " + (Dir / "sig.der"), &Out), 0) << Out;
  EXPECT_NE(Out.find("contentType"), std::string::npos);
  EXPECT_NE(Out.find("messageDigest"), std::string::npos);
  EXPECT_NE(Out.find("signingTime"), std::string::npos);
  EXPECT_EQ(Out.find("signingCertificateV2") != std::string::npos, Case.Hash != ZQ_ALGORITHM_DGST_SHA1)
      << Out;
  EXPECT_NE(Out.find(PSS ? "rsassaPss" : "rsaEncryption"), std::string::npos) << Out;
  EXPECT_NE(Out.find("Quillet Test Root"), std::string::npos);
  EXPECT_NE(Out.find("Quillet Test Intermediate"), std::string::npos);

  // Read back: the signed attributes are DER (sorted, definite) and re-encode identically.
  TOmPKCS7Message M;
  ASSERT_EQ(M.LoadFromBuffer(Sig), 0);
  ASSERT_EQ(M.GetSignedData().GetSignerCount(), 1);
  const TOmPKCS7Signer& S = *M.GetSignedData().GetSigner(0);
  // DER wants the members of a SET OF in sorted order. A copy is sorted and encoded, and if that
  // equals the octets that were signed, they were in order already.
  TOmPKCS7Attributes Sorted;
  S.GetAuthenticatedAttributes().Copy(Sorted);
  Sorted.SortLexicographically();
  EXPECT_EQ(Sorted.SaveToBytes(), S.GetAuthenticatedAttributesPlain());
  // The signer, the intermediate and the root.
  EXPECT_EQ(M.GetSignedData().GetCertificates().GetCount(), 3);

  TOmMessageVerifier Verifier;
  EXPECT_EQ(Verifier.VerifyDigest(Sig, Digest), 0) << Verifier.GetErrorInfo();
  const auto& R = Verifier.GetSignerResult(0);
  EXPECT_TRUE(R.SignatureValid && R.MessageDigestValid);
  EXPECT_EQ(R.HashAlgorithm, Case.Hash);
  // Zero stands for a signature without a signing time.
  EXPECT_NE(R.SigningTime, 0);
  ASSERT_NE(R.Certificate, nullptr);
  EXPECT_EQ(R.Certificate->GetSubjectName().CommonName,
            PSS ? "Quillet Test Signer 4096" : "Quillet Test Signer");
}

INSTANTIATE_TEST_SUITE_P(HashesAndSchemes, CmsSignerInterop,
                         ::testing::Combine(::testing::ValuesIn(CHashes), ::testing::Bool()),
                         [](const auto& AInfo) {
                           // Gives names such as sha256_pss. GoogleTest needs them unique and made
                           // of letters, digits and underscores.
                           return std::string(std::get<0>(AInfo.param).Name) +
                                  (std::get<1>(AInfo.param) ? "_pss" : "_pkcs1");
                         });

TEST(CmsSigner, RSAPSSKeyAndSelfSignedSigner) {
  // A certificate whose key is id-RSASSA-PSS signs with PSS without being asked.
  auto Storage = StorageFromPFX("pss.p12");
  TOmMessageSigner Signer;
  ConfigureForPDF(Signer, *Storage, ZQ_ALGORITHM_DGST_SHA256);
  const TBytes Digest = TOmHashFunction::Hash(ZQ_ALGORITHM_DGST_SHA256, Content().data(), Content().size());
  TBytes Sig;
  ASSERT_EQ(Signer.Sign(Digest, Sig, true), 0) << Signer.GetErrorInfo();
  TScratch Dir;
  ExpectOpenSSLVerifies(Dir, Sig, "-CAfile " + DataPath("root.pem") + " -purpose any");

  // A self-signed signer: its own certificate only, checked with -noverify.
  TOmX509Certificate Self;
  Self.LoadFromBuffer(PEMBody(DataPath("other.pem")));
  auto Key = std::make_unique<TOmRSAKeyMaterial>();
  // The PEM certificate brings no private key, so the key is loaded on its own and attached before
  // the certificate goes into the storage.
  Key->LoadSecret(PEMBody(DataPath("other.key")));
  Self.SetKeyMaterial(std::move(Key));
  TOmMemoryCertStorage SelfStorage;
  SelfStorage.Add(&Self, true);
  ConfigureForPDF(Signer, SelfStorage, ZQ_ALGORITHM_DGST_SHA256);
  ASSERT_EQ(Signer.Sign(Digest, Sig, true), 0) << Signer.GetErrorInfo();
  // The certificate does not chain to the test root. -noverify skips that check, while the
  // signature and the digest are still verified.
  ExpectOpenSSLVerifies(Dir, Sig, "-noverify");
}

TEST(CmsSigner, SignatureOverDataAndEncapsulated) {
  auto Storage = StorageFromPFX("leaf.p12");
  TOmMessageSigner Signer;
  Signer.SetCertStorage(Storage.get());
  Signer.SetHashAlgorithm(ZQ_ALGORITHM_DGST_SHA256);
  Signer.SetUseUndefSize(true); // BER, as the default
  // Here Sign gets the content and hashes it itself, so the message digest attribute can be left
  // to the signer.
  Signer.SetSigningOptions({soInsertMessageDigests, soInsertSigningTime});
  Signer.GetAuthenticatedAttributes().Add(OID_ATTR_CONTENT_TYPE(), {WriteOID(OID_PKCS7_DATA())});
  TBytes Sig;
  // The last argument selects a detached signature; false puts the content inside the message.
  ASSERT_EQ(Signer.Sign(Content(), Sig, false), 0) << Signer.GetErrorInfo();
  EXPECT_EQ(Sig[1], 0x80);
  TScratch Dir;
  WriteFile(Dir / "sig.der", Sig);
  std::string Out;
  // No -content is given: openssl takes the content out of the signature, and out.bin shows
  // whether it survived unchanged.
  EXPECT_EQ(RunShell("openssl cms -verify -inform DER -in " + (Dir / "sig.der") + " -CAfile " +
                         DataPath("root.pem") + " -purpose any -out " + (Dir / "out.bin"),
                     &Out),
            0)
      << Out;
  EXPECT_EQ(ReadFile(Dir / "out.bin"), Content());
  // A second Sign replaces the signing time instead of adding another.
  ASSERT_EQ(Signer.Sign(Content(), Sig, false), 0);
  // Each comparison yields 0 or 1, so the sum is the number of signing time attributes.
  int Times = 0;
  for (int I = 0; I < Signer.GetAuthenticatedAttributes().GetCount(); ++I)
    Times += Signer.GetAuthenticatedAttributes().GetAttribute(I) == OID_ATTR_SIGNING_TIME();
  EXPECT_EQ(Times, 1);
  TOmMessageVerifier Verifier;
  EXPECT_EQ(Verifier.Verify(Sig), 0) << Verifier.GetErrorInfo();
}

TEST(CmsSigner, FaultsAreErrors) {
  auto Storage = StorageFromPFX("leaf.p12");
  TOmMessageSigner Signer;
  ConfigureForPDF(Signer, *Storage, ZQ_ALGORITHM_DGST_SHA256);
  TBytes Out;
  // Empty input is reported with a different code from a digest of the wrong length.
  EXPECT_EQ(Signer.Sign(TBytes{}, Out, true), ZQ_MESSAGE_ERROR_UNSUPPORTED_ALGORITHM);
  EXPECT_EQ(Signer.Sign(TBytes(20, 1), Out, true), ZQ_MESSAGE_ERROR_INVALID_DIGEST); // SHA-1 length
  // A digest cannot be turned back into the content, so a signature that should contain the
  // content is refused.
  EXPECT_EQ(Signer.Sign(TBytes(32, 1), Out, false), ZQ_MESSAGE_ERROR_DATA_NOT_AVAILABLE);
  EXPECT_TRUE(Out.empty());
  Signer.SetHashAlgorithm(ZQ_ALGORITHM_DGST_CRC32);
  // Four octets is the right length for a CRC-32, so the refusal comes from the algorithm and not
  // from the size.
  EXPECT_EQ(Signer.Sign(TBytes(4, 1), Out, true), ZQ_MESSAGE_ERROR_UNSUPPORTED_ALGORITHM);

  TOmMemoryCertStorage Empty;
  Signer.SetCertStorage(&Empty);
  EXPECT_EQ(Signer.Sign(TBytes(32, 1), Out, true), ZQ_MESSAGE_ERROR_NO_CERTIFICATE);
  TOmX509Certificate NoKey;
  NoKey.LoadFromBuffer(PEMBody(DataPath("leaf.pem")));
  Empty.Add(&NoKey, false);
  // A certificate without a private key does not count as a signer, so the result is the same as
  // for an empty storage.
  EXPECT_EQ(Signer.Sign(TBytes(32, 1), Out, true), ZQ_MESSAGE_ERROR_NO_CERTIFICATE);

  // A key that is not the certificate's: the signature would not verify, so none is made.
  for (bool PSS : {false, true}) {
    TOmX509Certificate Wrong;
    Wrong.LoadFromBuffer(PEMBody(DataPath("leaf.pem")));
    // Pairs the leaf certificate with the key of another one. Both are well formed, so the
    // mismatch shows only when the new signature is checked against the certificate.
    auto Key = std::make_unique<TOmRSAKeyMaterial>();
    Key->LoadSecret(PEMBody(DataPath("other.key")));
    Wrong.SetKeyMaterial(std::move(Key));
    TOmMemoryCertStorage WrongStorage;
    WrongStorage.Add(&Wrong, true);
    ConfigureForPDF(Signer, WrongStorage, ZQ_ALGORITHM_DGST_SHA256);
    Signer.SetUsePSS(PSS);
    EXPECT_EQ(Signer.Sign(TBytes(32, 1), Out, true),
              PSS ? ZQ_MESSAGE_ERROR_KEYOP_FAILED_RSA_PSS : ZQ_MESSAGE_ERROR_KEYOP_FAILED_RSA);
    // The text separates this case from other failures of the key operation that share the code.
    EXPECT_NE(Signer.GetErrorInfo().find("does not verify"), std::string::npos) << Signer.GetErrorInfo();
    EXPECT_TRUE(Out.empty());
  }
}

TEST(CmsSigner, EstimateCoversTheHookAndTwoSigners) {
  auto Storage = StorageFromPFX("leaf.p12");
  // A second certificate with a key in the storage makes a second signer in the same message.
  AddPFX(*Storage, "leaf4096.p12");
  TOmMessageSigner Signer;
  ConfigureForPDF(Signer, *Storage, ZQ_ALGORITHM_DGST_SHA512);
  Signer.SetSigningCertificateV2(true);
  // 3000 octets per signer, large enough that an estimate without room for the hook's attributes
  // would fall short.
  const TBytes Token =
      WriteArraySequence({WriteOID(OID_PKCS7_SIGNED_DATA()), WriteOctetString(TBytes(3000, 0x5A))});
  int Calls = 0;
  // The hook returns 0 for success. It runs once the signature value exists, which a timestamp
  // token needs because it covers that value.
  Signer.SetOnUnsignedAttributes([&](const TOmPKCS7Signer& S, TOmPKCS7Attributes& U) {
    ++Calls;
    EXPECT_FALSE(S.GetEncryptedDigest().empty());
    U.Add(OID_ATTR_TIMESTAMP_TOKEN(), {Token});
    return 0;
  });
  const TBytes Digest = TOmHashFunction::Hash(ZQ_ALGORITHM_DGST_SHA512, Content().data(), Content().size());
  const TBytes Sig = SignTwoCalls(Signer, Digest);
  // One run for each of the two signers. The sizing call does not run the hook, so its estimate
  // must allow for a token it has not seen.
  EXPECT_EQ(Calls, 2);
  TOmPKCS7Message M;
  ASSERT_EQ(M.LoadFromBuffer(Sig), 0);
  const auto& D = M.GetSignedData();
  ASSERT_EQ(D.GetSignerCount(), 2);
  EXPECT_EQ(D.GetSigner(1)->GetUnauthenticatedAttributes().GetValues(0)[0], Token);
  TOmMessageVerifier Verifier;
  EXPECT_EQ(Verifier.VerifyDigest(Sig, Digest), 0) << Verifier.GetErrorInfo();
  EXPECT_TRUE(Verifier.GetSignerResult(1).HasSigningCertificateV2);

  // A failing hook stops signing, unless told to ignore it.
  Signer.SetOnUnsignedAttributes([](const TOmPKCS7Signer&, TOmPKCS7Attributes&) { return 83969; });
  TBytes Out;
  // The hook's own code comes back from Sign unchanged.
  EXPECT_EQ(Signer.Sign(Digest, Out, true), 83969);
  Signer.SetSigningOptions({soIgnoreTimestampFailure});
  ASSERT_EQ(Signer.Sign(Digest, Out, true), 0);
  ASSERT_EQ(M.LoadFromBuffer(Out), 0);
  // With the failure ignored the signature is still made, just without the unsigned attribute.
  EXPECT_EQ(M.GetSignedData().GetSigner(0)->GetUnauthenticatedAttributes().GetCount(), 0);
}

// ---- the verifier ----

class CmsVerifier : public ::testing::Test {
protected:
  // Signs the SignerInfo's signed attributes again with the leaf's key (SHA-256, PKCS#1 v1.5).
  static void Resign(TOmPKCS7Signer& ASigner) {
    // Editing a signed attribute breaks the old signature, and verification would stop there.
    // Signing again lets a test reach the later check it is meant for.
    TOmRSAKeyMaterial Key;
    Key.LoadSecret(PEMBody(DataPath("leaf.key")));
    TOmRSAPublicKeyCrypto Crypto;
    Crypto.SetKeyMaterial(&Key);
    Crypto.SetHashAlgorithm(ZQ_ALGORITHM_DGST_SHA256);
    // The signed attributes go in as they are and are hashed here; with true they would be taken
    // for a finished digest.
    Crypto.SetInputIsHash(false);
    ASigner.SetEncryptedDigest(Crypto.SignDetached(ASigner.GetAuthenticatedAttributesPlain()));
  }

  void SetUp() override { WriteFile(Dir / "content.bin", Content()); }

  // Each call overwrites sig.der and returns its octets. The signature is detached unless AOptions
  // contains -nodetach.
  TBytes OpenSSLSign(const std::string& AOptions, const std::string& ASigner = "leaf") {
    std::string Out;
    const std::string Cmd = "openssl cms -sign -binary -in " + (Dir / "content.bin") + " -signer " +
                            DataPath(ASigner + ".pem") + " -inkey " + DataPath(ASigner + ".key") +
                            " -certfile " + DataPath("chain.pem") + " -outform DER -out " +
                            (Dir / "sig.der") + " " + AOptions;
    EXPECT_EQ(RunShell(Cmd, &Out), 0) << Out;
    return ReadFile(Dir / "sig.der");
  }

  TScratch Dir;
  TOmMessageVerifier Verifier;
};

TEST_F(CmsVerifier, AcceptsWhatOpenSSLSigns) {
  // The rows cover signatures with and without signed attributes, both RSA paddings and, through
  // -keyid, a signer named by its subject key identifier. Without -md the expected hash is
  // SHA-256.
  const struct {
    const char* Options;
    int32_t Hash;
    bool Attributes;
  } Cases[] = {
      {"", ZQ_ALGORITHM_DGST_SHA256, true},
      {"-noattr", ZQ_ALGORITHM_DGST_SHA256, false},
      {"-nosmimecap -md sha384", ZQ_ALGORITHM_DGST_SHA384, true},
      {"-md sha1 -noattr", ZQ_ALGORITHM_DGST_SHA1, false},
      {"-keyopt rsa_padding_mode:pss -md sha512", ZQ_ALGORITHM_DGST_SHA512, true},
      {"-keyopt rsa_padding_mode:pss -keyopt rsa_pss_saltlen:32 -noattr", ZQ_ALGORITHM_DGST_SHA256, false},
      {"-keyid -md sha224", ZQ_ALGORITHM_DGST_SHA224, true},
  };
  for (const auto& C : Cases) {
    const TBytes Sig = OpenSSLSign(C.Options);
    EXPECT_EQ(Verifier.Verify(Sig, Content()), 0) << C.Options << " " << Verifier.GetErrorInfo();
    ASSERT_EQ(Verifier.GetSignerCount(), 1);
    const auto& R = Verifier.GetSignerResult(0);
    EXPECT_EQ(R.HashAlgorithm, C.Hash) << C.Options;
    EXPECT_EQ(R.HasSignedAttributes, C.Attributes) << C.Options;
    // The signing time is a signed attribute, so it disappears together with them under -noattr.
    EXPECT_EQ(R.SigningTime != 0, C.Attributes) << C.Options;
    ASSERT_NE(R.Certificate, nullptr);
    EXPECT_EQ(R.Certificate->GetSubjectName().CommonName, "Quillet Test Signer");
    // The PDF way: the digest of the signed bytes, by the signer's algorithm.
    EXPECT_EQ(Verifier.VerifyDigest(Sig,
                                    [](int32_t AHash) {
                                      // The algorithm is known once the signature has been read,
                                      // so the verifier asks for the digest through this callback
                                      // and passes the signer's algorithm.
                                      return TOmHashFunction::Hash(AHash, Content().data(), Content().size());
                                    }),
              0)
        << C.Options;
  }
  // Encapsulated content needs none from the caller.
  EXPECT_EQ(Verifier.Verify(OpenSSLSign("-nodetach")), 0) << Verifier.GetErrorInfo();
  // A detached signature without the content is reported as missing data, not as a bad digest.
  EXPECT_EQ(Verifier.Verify(OpenSSLSign("")), ZQ_MESSAGE_ERROR_DATA_NOT_AVAILABLE);
}

TEST_F(CmsVerifier, RejectsWithDistinctCodes) {
  const TBytes Sig = OpenSSLSign("-nosmimecap");
  TBytes Altered = Content();
  // One changed bit in the content leaves the signed attributes alone. The signature therefore
  // stays valid, and the message digest is what no longer matches.
  Altered.back() ^= 1;
  EXPECT_EQ(Verifier.Verify(Sig, Altered), ZQ_MESSAGE_ERROR_INVALID_DIGEST);
  EXPECT_TRUE(Verifier.GetSignerResult(0).SignatureValid);
  EXPECT_FALSE(Verifier.GetSignerResult(0).MessageDigestValid);

  // Altered signed attributes: one digit of the signing time.
  TBytes BadAttrs = Sig;
  const TBytes TimeOID = WriteOID(OID_ATTR_SIGNING_TIME());
  auto At = std::search(BadAttrs.begin(), BadAttrs.end(), TimeOID.begin(), TimeOID.end());
  ASSERT_NE(At, BadAttrs.end());
  // The flip turns a digit into its neighbour, such as 6 into 7, so the time remains well formed
  // and the signature check is what must notice.
  At[TimeOID.size() + 2 + 2 + 1] ^= 1; // SET header, UTCTime header, then the year's last digit
  EXPECT_EQ(Verifier.Verify(BadAttrs, Content()), ZQ_MESSAGE_ERROR_INVALID_SIGNATURE);

  // The signer's certificate swapped for another one.
  TOmPKCS7Message M;
  ASSERT_EQ(M.LoadFromBuffer(Sig), 0);
  auto& Certs = M.GetSignedData().GetCertificates();
  // Runs downwards because Remove shifts the certificates behind the removed one.
  for (int I = Certs.GetCount() - 1; I >= 0; --I)
    if (Certs.GetCertificate(I)->GetSubjectName().CommonName == "Quillet Test Signer") Certs.Remove(I);
  TOmX509Certificate Other;
  Other.LoadFromBuffer(PEMBody(DataPath("leaf4096.pem")));
  Certs.Add(&Other, false);
  M.SetUseUndefSize(false);
  // The signer's identifier matches none of the certificates left, so there is no public key to
  // check with.
  EXPECT_EQ(Verifier.Verify(M.SaveToBytes(), Content()), ZQ_MESSAGE_ERROR_NO_CERTIFICATE);

  // A messageDigest that is no digest of the named algorithm, signed as it is.
  ASSERT_EQ(M.LoadFromBuffer(Sig), 0);
  TOmPKCS7Signer& S = *M.GetSignedData().GetSigner(0);
  auto& Attrs = S.GetAuthenticatedAttributes();
  // 16 octets where SHA-256 gives 32. After signing again the signature holds, and the code says
  // that no usable digest was found instead of reporting a mismatch.
  Attrs.SetValues(Attrs.FindAttribute(OID_ATTR_MESSAGE_DIGEST()), {WriteOctetString(TBytes(16, 0))});
  Resign(S);
  M.SetUseUndefSize(false);
  EXPECT_EQ(Verifier.Verify(M.SaveToBytes(), Content()), ZQ_MESSAGE_ERROR_DIGEST_NOT_FOUND);
  EXPECT_TRUE(Verifier.GetSignerResult(0).SignatureValid);

  // Not a SignedData, and not CMS at all.
  TOmPKCS7Message Data;
  Data.SetData(Content());
  // This message is well-formed CMS of another type, so it gets its own code; the plain text below
  // does not parse at all.
  EXPECT_EQ(Verifier.Verify(Data.SaveToBytes(), Content()), ZQ_MESSAGE_ERROR_NO_SIGNED_DATA);
  EXPECT_EQ(Verifier.Verify(Content(), Content()), ZQ_MESSAGE_ERROR_INVALID_FORMAT);
}

TEST(CmsSigner, OtherContentTypeGetsVersion3AndItsContentTypeAttribute) {
  auto Storage = StorageFromPFX("leaf.p12");
  TOmMessageSigner Signer;
  Signer.SetCertStorage(Storage.get());
  Signer.SetHashAlgorithm(ZQ_ALGORITHM_DGST_SHA256);
  Signer.SetUseUndefSize(false);
  // Any content type other than plain data raises the SignedData version to 3, and the contentType
  // attribute has to name the same type.
  Signer.SetContentType(OID_CT_TST_INFO());
  Signer.SetSigningCertificateV2(true); // signed attributes, so contentType and messageDigest too
  TBytes Sig;
  ASSERT_EQ(Signer.Sign(Content(), Sig, false), 0) << Signer.GetErrorInfo();
  TOmPKCS7Message M;
  ASSERT_EQ(M.LoadFromBuffer(Sig), 0);
  EXPECT_EQ(M.GetSignedData().GetVersion(), 3);
  EXPECT_EQ(M.GetSignedData().GetContentType(), OID_CT_TST_INFO());
  const auto& Attrs = M.GetSignedData().GetSigner(0)->GetAuthenticatedAttributes();
  // ASSERT, because the next line uses the result as an index and a missing attribute gives a
  // negative one.
  ASSERT_GE(Attrs.FindAttribute(OID_ATTR_CONTENT_TYPE()), 0);
  EXPECT_EQ(Attrs.GetValues(Attrs.FindAttribute(OID_ATTR_CONTENT_TYPE()))[0], WriteOID(OID_CT_TST_INFO()));
  TOmMessageVerifier Verifier;
  EXPECT_EQ(Verifier.Verify(Sig), 0) << Verifier.GetErrorInfo();
  TScratch Dir;
  WriteFile(Dir / "sig.der", Sig);
  std::string Out;
  EXPECT_EQ(RunShell("openssl cms -verify -inform DER -in " + (Dir / "sig.der") + " -CAfile " +
                         DataPath("root.pem") + " -purpose any -out /dev/null",
                     &Out),
            0)
      << Out;
}

TEST_F(CmsVerifier, SigningCertificateV2MustNameTheSigner) {
  auto Storage = StorageFromPFX("leaf.p12");
  TOmMessageSigner Signer;
  ConfigureForPDF(Signer, *Storage, ZQ_ALGORITHM_DGST_SHA256);
  Signer.SetSigningCertificateV2(true);
  const TBytes Digest = TOmHashFunction::Hash(ZQ_ALGORITHM_DGST_SHA256, Content().data(), Content().size());
  TBytes Sig;
  ASSERT_EQ(Signer.Sign(Digest, Sig, true), 0) << Signer.GetErrorInfo();
  // The untouched signature must pass first, so that the failure further down can be put down to
  // the changed octet.
  ASSERT_EQ(Verifier.VerifyDigest(Sig, Digest), 0) << Verifier.GetErrorInfo();
  EXPECT_TRUE(Verifier.GetSignerResult(0).HasSigningCertificateV2);

  // The ESSCertIDv2 of another certificate, signed as it is.
  TOmPKCS7Message M;
  ASSERT_EQ(M.LoadFromBuffer(Sig), 0);
  TOmPKCS7Signer& S = *M.GetSignedData().GetSigner(0);
  auto& Attrs = S.GetAuthenticatedAttributes();
  const int Ess = Attrs.FindAttribute(OID_ATTR_SIGNING_CERTIFICATE_V2());
  ASSERT_GE(Ess, 0);
  TBytes Value = Attrs.GetValues(Ess)[0];
  // The header of an OCTET STRING of 32 octets. The search finds its place without parsing the
  // whole attribute value.
  const TBytes HashHeader{0x04, 0x20}; // certHash, SHA-256
  const auto At = std::search(Value.begin(), Value.end(), HashHeader.begin(), HashHeader.end());
  ASSERT_NE(At, Value.end());
  // At[2] is the first octet of the hash. Changing it keeps the structure and lengths intact, but
  // the attribute now names some other certificate.
  At[2] ^= 0xFF;
  Attrs.SetValues(Ess, {Value});
  Resign(S);
  M.SetUseUndefSize(false);
  EXPECT_EQ(Verifier.VerifyDigest(M.SaveToBytes(), Digest), ZQ_MESSAGE_ERROR_VERIFICATION_FAILED);
  // The signature itself holds after Resign, which shows that the refusal comes from comparing the
  // certificate hash.
  EXPECT_TRUE(Verifier.GetSignerResult(0).SignatureValid);
}

TEST(CmsSigner, SigningTimeEncodingFollowsTheDate) {
  auto Storage = StorageFromPFX("leaf.p12");
  TOmMessageSigner Signer;
  ConfigureForPDF(Signer, *Storage, ZQ_ALGORITHM_DGST_SHA256);
  const TBytes Digest = TOmHashFunction::Hash(ZQ_ALGORITHM_DGST_SHA256, Content().data(), Content().size());
  const struct {
    double Time; // days since 1899-12-30
    // The tag expected: 17 is UTCTime, whose two-digit year covers 1950 to 2049, and 18 is
    // GeneralizedTime.
    uint8_t Tag;
  } Cases[] = {{46372.5, 0x17} /* 2026-12-16 12:00 */, {54789.25, 0x18} /* 2050-01-01 06:00 */};
  for (const auto& C : Cases) {
    Signer.SetSigningTime(C.Time);
    // The option is set for both dates, yet 2026 is still expected as UTCTime, so the year decides
    // and not the option alone.
    Signer.SetSigningOptions({soInsertSigningTime, soUseGeneralizedTimeFormat});
    TBytes Sig;
    ASSERT_EQ(Signer.Sign(Digest, Sig, true), 0) << Signer.GetErrorInfo();
    TOmPKCS7Message M;
    ASSERT_EQ(M.LoadFromBuffer(Sig), 0);
    const auto& A = M.GetSignedData().GetSigner(0)->GetAuthenticatedAttributes();
    ASSERT_GE(A.FindAttribute(OID_ATTR_SIGNING_TIME()), 0);
    // The first octet of the stored value is its tag.
    EXPECT_EQ(A.GetValues(A.FindAttribute(OID_ATTR_SIGNING_TIME()))[0][0], C.Tag);
    TOmMessageVerifier Verifier;
    ASSERT_EQ(Verifier.VerifyDigest(Sig, Digest), 0);
    // One second is about 1.16e-5 of a day, so the tolerance is well under a second and leaves
    // room for rounding in the double.
    EXPECT_NEAR(Verifier.GetSignerResult(0).SigningTime, C.Time, 1e-6);
  }
}
