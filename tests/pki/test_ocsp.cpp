// OCSP requests written here and answered by `openssl ocsp` as a responder in index mode (no
// network: -reqin/-respout), requests written by `openssl ocsp -reqout` read here.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "asn1/ZQASN1.h"
#include "common/ZQStreams.h"
#include "pki/ZQOCSP.h"
#include "pki/ZQX509.h"
#include "revocation_pki.h"
#include "tests/support/ZQTestShell.h"

namespace zq {
namespace {

using test::LoadRevocationCert;
using test::ReadRevocationFile;
using test::RevocationFile;

void WriteFile(const std::string& AName, TByteSpan AData) {
  std::ofstream Out(AName, std::ios::binary);
  Out.write(reinterpret_cast<const char*>(AData.data()), static_cast<std::streamsize>(AData.size()));
}

std::string UniqueName(const std::string& APrefix) {
  static std::atomic<int> Counter{0};
  return test::ScratchDir() + "/" + APrefix + std::to_string(++Counter) + ".der";
}

struct TResponder {
  std::string Signer = "ocsp-resp"; // certificate and key that sign
  std::string CA = "rsa-ca";
  std::string Index = "ocsp-index.txt";
  std::string Options; // further openssl ocsp options
};

TResponder By(std::string ASigner, std::string AOptions = "") {
  TResponder R;
  R.Signer = std::move(ASigner);
  R.Options = std::move(AOptions);
  return R;
}

// openssl's answer to ARequest.
TBytes Respond(TByteSpan ARequest, const TResponder& AResponder = {}) {
  const std::string Req = UniqueName("req"), Resp = UniqueName("resp");
  WriteFile(Req, ARequest);
  const auto R = test::Shell("openssl ocsp -index " + RevocationFile(AResponder.Index) + " -CA " +
                             RevocationFile(AResponder.CA + ".pem") + " -rsigner " +
                             RevocationFile(AResponder.Signer + ".pem") + " -rkey " +
                             RevocationFile(AResponder.Signer + ".key") + " -reqin " + Req + " -respout " +
                             Resp + " -ndays 1 " + AResponder.Options);
  EXPECT_EQ(R.Status, 0) << R.Out;
  return ReadFileBytes(Resp);
}

struct TPKI {
  TOmX509Certificate CA, Good, Revoked, Unknown, EC, ECLeaf, OtherLeaf;
  TPKI() {
    LoadRevocationCert(CA, "rsa-ca");
    LoadRevocationCert(Good, "rsa-leaf");
    LoadRevocationCert(Revoked, "revoked-leaf");
    LoadRevocationCert(Unknown, "unknown-leaf");
    LoadRevocationCert(EC, "ec-ca");
    LoadRevocationCert(ECLeaf, "ec-leaf");
    LoadRevocationCert(OtherLeaf, "other-leaf");
  }
};

TOmOCSPRequest ThreeLeaves(const TPKI& APKI, int32_t AHash, bool ANonce) {
  TOmOCSPRequest Request;
  Request.AddCertificate(APKI.Good, APKI.CA, AHash);
  Request.AddCertificate(APKI.Revoked, APKI.CA, AHash);
  Request.AddCertificate(APKI.Unknown, APKI.CA, AHash);
  if (ANonce) Request.GenerateNonce();
  return Request;
}

class OCSPDigest : public ::testing::TestWithParam<int32_t> {};

TEST_P(OCSPDigest, GoodRevokedUnknownFromADelegatedResponder) {
  const TPKI PKI;
  const TOmOCSPRequest Request = ThreeLeaves(PKI, GetParam(), true);
  ASSERT_EQ(Request.GetNonce().size(), ZQ_OCSP_NONCE_SIZE);
  TOmOCSPResponse Response;
  Response.LoadFromBuffer(Respond(Request.SaveToBytes()));

  ASSERT_EQ(Response.GetResponseStatus(), ocsprsSuccessful);
  EXPECT_EQ(Response.Verify(PKI.CA, Request.GetNonce()), ocspvValid);
  ASSERT_NE(Response.GetResponder(), nullptr);
  EXPECT_EQ(Response.GetResponder()->GetSubjectName().CommonName, "Quillet OCSP Responder");
  EXPECT_TRUE(Response.GetResponderNoCheck());
  EXPECT_FALSE(Response.GetResponderByKey());
  EXPECT_EQ(Response.GetNonce(), Request.GetNonce());
  ASSERT_EQ(Response.GetResponses().size(), 3u);

  double Jan2 = 0;
  ASSERT_TRUE(ReadASN1Time(BytesOf("\x18\x0f"
                                   "20240102030405Z"),
                           Jan2));
  const TOmOCSPSingleResponse* Good = Response.FindResponse(PKI.Good, PKI.CA);
  const TOmOCSPSingleResponse* Revoked = Response.FindResponse(PKI.Revoked, PKI.CA);
  const TOmOCSPSingleResponse* Unknown = Response.FindResponse(PKI.Unknown, PKI.CA);
  ASSERT_TRUE(Good && Revoked && Unknown);
  EXPECT_EQ(Good->Status, ocspcsGood);
  EXPECT_EQ(Good->CertID.HashAlgorithm, GetParam());
  EXPECT_EQ(Revoked->Status, ocspcsRevoked);
  EXPECT_EQ(Revoked->RevocationReason, crlrKeyCompromise);
  EXPECT_DOUBLE_EQ(Revoked->RevocationTime, Jan2);
  EXPECT_EQ(Unknown->Status, ocspcsUnknown);
  // -ndays 1
  EXPECT_NEAR(Good->NextUpdate - Good->ThisUpdate, 1.0, 1e-6);
  EXPECT_NEAR(Response.GetProducedAt(), Good->ThisUpdate, 1e-6);
  EXPECT_EQ(Response.FindResponse(PKI.ECLeaf, PKI.EC), nullptr);
}

INSTANTIATE_TEST_SUITE_P(CertIDHash, OCSPDigest,
                         ::testing::Values(ZQ_ALGORITHM_DGST_SHA1, ZQ_ALGORITHM_DGST_SHA256));

TEST(OCSP, ResponderShapes) {
  const TPKI PKI;
  const TOmOCSPRequest Request = ThreeLeaves(PKI, ZQ_ALGORITHM_DGST_SHA1, false);
  const TBytes Req = Request.SaveToBytes();

  // ResponderID byKey.
  TOmOCSPResponse ByKey;
  ByKey.LoadFromBuffer(Respond(Req, By("ocsp-resp", "-resp_key_id")));
  EXPECT_TRUE(ByKey.GetResponderByKey());
  EXPECT_EQ(ByKey.GetResponderKeyHash().size(), 20u);
  EXPECT_EQ(ByKey.Verify(PKI.CA), ocspvValid);

  // The CA answers itself, without certificates in the response.
  TOmOCSPResponse ByCA;
  ByCA.LoadFromBuffer(Respond(Req, By("rsa-ca", "-resp_no_certs")));
  EXPECT_EQ(ByCA.GetCertificateCount(), 0);
  EXPECT_EQ(ByCA.Verify(PKI.CA), ocspvValid);
  EXPECT_EQ(ByCA.GetResponder(), &PKI.CA);
  EXPECT_FALSE(ByCA.GetResponderNoCheck());

  // An EC authority with an EC responder (ecdsa-with-SHA256).
  TOmOCSPRequest ECRequest;
  ECRequest.AddCertificate(PKI.ECLeaf, PKI.EC, ZQ_ALGORITHM_DGST_SHA256);
  TOmOCSPResponse EC;
  EC.LoadFromBuffer(Respond(ECRequest.SaveToBytes(), {"ocsp-ec", "ec-ca", "ocsp-ec-index.txt", ""}));
  EXPECT_EQ(EC.Verify(PKI.EC), ocspvValid);
  ASSERT_NE(EC.FindResponse(PKI.ECLeaf, PKI.EC), nullptr);
  EXPECT_EQ(EC.FindResponse(PKI.ECLeaf, PKI.EC)->Status, ocspcsGood);
  EXPECT_NE(EC.Verify(PKI.CA), ocspvValid);
}

TEST(OCSP, RespondersNotAuthorised) {
  const TPKI PKI;
  const TBytes Req = ThreeLeaves(PKI, ZQ_ALGORITHM_DGST_SHA1, false).SaveToBytes();
  struct TCase {
    const char* Signer;
    const char* Why;
  };
  for (const TCase& C : {TCase{"ocsp-rogue", "issued by the CA without id-kp-OCSPSigning"},
                         TCase{"ocsp-other", "id-kp-OCSPSigning, issued by another CA"},
                         TCase{"impostor-ca", "the CA's name with another key"}}) {
    SCOPED_TRACE(C.Why);
    TOmOCSPResponse Response;
    Response.LoadFromBuffer(Respond(Req, By(C.Signer)));
    EXPECT_EQ(Response.Verify(PKI.CA), ocspvResponderNotAuthorised);
  }
  // A delegated responder of the RSA CA is no responder for the EC CA.
  TOmOCSPResponse Response;
  Response.LoadFromBuffer(Respond(Req));
  EXPECT_EQ(Response.Verify(PKI.EC), ocspvResponderNotAuthorised);
  // Without the responder's certificate in the response, nothing can vouch for it.
  Response.LoadFromBuffer(Respond(Req, By("ocsp-resp", "-resp_no_certs")));
  EXPECT_EQ(Response.Verify(PKI.CA), ocspvResponderNotFound);
}

TEST(OCSP, ResponseAboutAnotherIssuer) {
  const TPKI PKI;
  TOmOCSPRequest Request;
  TOmX509Certificate Other;
  LoadRevocationCert(Other, "other-ca");
  Request.AddCertificate(PKI.OtherLeaf, Other);
  TOmOCSPResponse Response;
  Response.LoadFromBuffer(Respond(Request.SaveToBytes(), By("rsa-ca")));
  EXPECT_EQ(Response.Verify(PKI.CA), ocspvWrongIssuer);
}

TEST(OCSP, BadSignatureAndNonces) {
  const TPKI PKI;
  const TOmOCSPRequest Request = ThreeLeaves(PKI, ZQ_ALGORITHM_DGST_SHA256, true);
  const TBytes Good = Respond(Request.SaveToBytes());

  // One bit of the echoed nonce, inside the signed ResponseData.
  TBytes Bad = Good;
  const auto At = std::search(Bad.begin(), Bad.end(), Request.GetNonce().begin(), Request.GetNonce().end());
  ASSERT_NE(At, Bad.end());
  *At ^= 0x01;
  TOmOCSPResponse Response;
  Response.LoadFromBuffer(Bad);
  EXPECT_EQ(Response.Verify(PKI.CA, Request.GetNonce()), ocspvInvalidSignature);

  Response.LoadFromBuffer(Good);
  TBytes Other = Request.GetNonce();
  Other[0] ^= 0x80;
  EXPECT_EQ(Response.Verify(PKI.CA, Other), ocspvNonceMismatch);
  EXPECT_EQ(Response.Verify(PKI.CA, Request.GetNonce()), ocspvValid);

  // A request without a nonce gets a response without one.
  Response.LoadFromBuffer(Respond(ThreeLeaves(PKI, ZQ_ALGORITHM_DGST_SHA256, false).SaveToBytes()));
  EXPECT_FALSE(Response.GetHasNonce());
  EXPECT_EQ(Response.Verify(PKI.CA), ocspvValid);
  EXPECT_EQ(Response.Verify(PKI.CA, Request.GetNonce()), ocspvNonceMissing);
}

TEST(OCSP, ReadsRequestsOfOpenSSL) {
  const TPKI PKI;
  struct TCase {
    const char* Options;
    int32_t Hash;
    bool Nonce;
  };
  for (const TCase& C : {TCase{"", ZQ_ALGORITHM_DGST_SHA1, true},
                         TCase{"-sha256 -no_nonce", ZQ_ALGORITHM_DGST_SHA256, false}}) {
    SCOPED_TRACE(C.Options);
    const std::string Out = UniqueName("openssl-req");
    const auto R = test::Shell(std::string("openssl ocsp ") + C.Options + " -issuer " +
                               RevocationFile("rsa-ca.pem") + " -cert " + RevocationFile("rsa-leaf.pem") +
                               " -cert " + RevocationFile("revoked-leaf.pem") + " -reqout " + Out);
    ASSERT_EQ(R.Status, 0) << R.Out;
    const TBytes DER = ReadFileBytes(Out);
    TOmOCSPRequest Request;
    Request.LoadFromBuffer(DER);
    ASSERT_EQ(Request.GetCertIDs().size(), 2u);
    EXPECT_TRUE(Request.GetCertIDs()[0].Matches(TOmOCSPCertID::Make(PKI.Good, PKI.CA, C.Hash)));
    EXPECT_TRUE(Request.GetCertIDs()[1].Matches(TOmOCSPCertID::Make(PKI.Revoked, PKI.CA, C.Hash)));
    EXPECT_FALSE(Request.GetCertIDs()[0].Matches(TOmOCSPCertID::Make(PKI.Revoked, PKI.CA, C.Hash)));
    EXPECT_TRUE(Request.GetCertIDs()[0].IssuedBy(PKI.CA));
    EXPECT_FALSE(Request.GetCertIDs()[0].IssuedBy(PKI.EC));
    EXPECT_EQ(Request.GetNonce().empty(), !C.Nonce);
    EXPECT_FALSE(Request.GetSigned());
    // Written back, octet for octet what openssl wrote.
    EXPECT_EQ(HexEncode(Request.SaveToBytes()), HexEncode(DER));
  }
}

TEST(OCSP, StatusOnlyResponsesAndMalformedInput) {
  TOmOCSPResponse Response;
  // OCSPResponse { responseStatus tryLater }
  Response.LoadFromBuffer(HexDecode("30030A0103"));
  EXPECT_EQ(Response.GetResponseStatus(), ocsprsTryLater);
  const TPKI PKI;
  EXPECT_EQ(Response.Verify(PKI.CA), ocspvNotSuccessful);

  const auto Code = [](TOmOCSPResponse& AResponse, TByteSpan AData) {
    try {
      AResponse.LoadFromBuffer(AData);
    } catch (const EOmOCSPError& E) {
      EXPECT_TRUE(AResponse.IsEmpty());
      return E.GetErrorCode();
    }
    return 0;
  };
  // Status 4 is not used; a successful status needs responseBytes; tryLater must have none.
  EXPECT_EQ(Code(Response, HexDecode("30030A0104")), ZQ_OCSP_ERROR_INVALID_FORMAT);
  EXPECT_EQ(Code(Response, HexDecode("30030A0100")), ZQ_OCSP_ERROR_INVALID_FORMAT);
  // responseType id-pkix-ocsp-basic replaced by another OID.
  const TBytes Good = Respond(ThreeLeaves(PKI, ZQ_ALGORITHM_DGST_SHA1, false).SaveToBytes());
  TBytes OtherType = Good;
  const TBytes Basic = OIDFromString("1.3.6.1.5.5.7.48.1.1");
  const auto At = std::search(OtherType.begin(), OtherType.end(), Basic.begin(), Basic.end());
  ASSERT_NE(At, OtherType.end());
  At[static_cast<std::ptrdiff_t>(Basic.size()) - 1] = 0x09;
  EXPECT_EQ(Code(Response, OtherType), ZQ_OCSP_ERROR_UNSUPPORTED_RESPONSE_TYPE);

  Response.SetMaxEntries(2);
  EXPECT_EQ(Code(Response, Good), ZQ_OCSP_ERROR_TOO_MANY_ENTRIES);
  Response.SetMaxEntries(3);
  EXPECT_EQ(Code(Response, Good), 0);
  Response.SetMaxSize(Good.size() - 1);
  EXPECT_EQ(Code(Response, Good), ZQ_OCSP_ERROR_TOO_LONG);

  TOmOCSPResponse Fresh;
  for (size_t N = 0; N < Good.size(); N += 7) EXPECT_NE(Code(Fresh, TByteSpan(Good.data(), N)), 0) << N;

  TOmOCSPRequest Request;
  EXPECT_THROW(Request.SaveToBytes(), EOmOCSPError);
  EXPECT_THROW(Request.LoadFromBuffer(Good), EOmOCSPError);
  EXPECT_TRUE(Request.GetCertIDs().empty());
}

} // namespace
} // namespace zq
