#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "asn1/ZQASN1.h"
#include "cms/ZQMessages.h"
#include "common/ZQStreams.h"
#include "common/ZQUtils.h"
#include "crypto/ZQHashFunction.h"
#include "net/ZQHTTPSClient.h"
#include "net/ZQHTTPTSPClient.h"
#include "pki/ZQCustomCertStorage.h"
#include "pki/ZQX509.h"
#include "tests/net/loopback_tsa.h"

using namespace zq;

namespace {

std::string Shell(const std::string& ACommand) { return test::RunShell(ACommand).Out; }

void WriteFile(const std::string& APath, TByteSpan AData) {
  std::ofstream(APath, std::ios::binary)
      .write(reinterpret_cast<const char*>(AData.data()), static_cast<std::streamsize>(AData.size()));
}

TBytes Digest(const std::string& AText) {
  return TOmHashFunction::Hash(ZQ_ALGORITHM_DGST_SHA256, AText.data(), AText.size());
}

TEST(TSPRequest, BuiltWithTheDERWriters) {
  TOmHTTPTSPClient Client;
  Client.SetHashAlgorithm(ZQ_ALGORITHM_DGST_SHA1);
  const TBytes D(20, 0xAB);
  // Without a nonce: version, messageImprint with the bare OID (no NULL), certReq TRUE.
  const TBytes Request = Client.CreateRequestRFC3161(D);
  EXPECT_EQ(HexEncode(Request), "3027020101301F300706052B0E03021A0414" + HexEncode(D) + "0101FF");
  // With a nonce, openssl reads it back.
  Client.SetHashAlgorithm(ZQ_ALGORITHM_DGST_SHA256);
  Client.GetTSPInfo().SetNonce(HexDecode("0123456789ABCDEF"));
  const std::string Path = ::testing::TempDir() + "/req.tsq";
  WriteFile(Path, Client.CreateRequestRFC3161(Digest("x")));
  const std::string Text = Shell("openssl ts -query -in " + Path + " -text");
  EXPECT_NE(Text.find("Hash Algorithm: sha256"), std::string::npos) << Text;
  EXPECT_NE(Text.find("Nonce: 0x0123456789ABCDEF"), std::string::npos) << Text;
  EXPECT_NE(Text.find("Certificate required: yes"), std::string::npos) << Text;
}

TEST(TSPReply, RejectionDecodesStatusAndFailureBits) {
  TOmHTTPTSPClient Client;
  TZQPKIStatus Status;
  int Failure;
  TBytes Token;
  // status rejection, statusString "busy", failInfo badAlg + badDataFormat
  const TBytes Reply = HexDecode("3011300F0201023006"
                                 "0C0462757379"
                                 "03020584");
  EXPECT_EQ(Client.ProcessReply(Reply, Status, Failure, Token), ZQ_TSP_ERROR_REQUEST_REJECTED);
  EXPECT_EQ(Status, psRejection);
  EXPECT_EQ(Failure, tfiBadAlg);
  EXPECT_TRUE(Token.empty());
  EXPECT_NE(Client.GetErrorText().find("badAlg, badDataFormat"), std::string::npos) << Client.GetErrorText();
  EXPECT_NE(Client.GetErrorText().find("busy"), std::string::npos);
  // waiting (3) is no grant either
  EXPECT_EQ(Client.ProcessReply(HexDecode("30053003020103"), Status, Failure, Token),
            ZQ_TSP_ERROR_REQUEST_REJECTED);
  // granted without a token
  EXPECT_EQ(Client.ProcessReply(HexDecode("30053003020100"), Status, Failure, Token),
            ZQ_TSP_ERROR_WRONG_DATA);
  EXPECT_EQ(Client.ProcessReply(HexDecode("3005300302010000"), Status, Failure, Token),
            ZQ_TSP_ERROR_WRONG_DATA);
}

TEST(TSPImprint, Validate) {
  const TBytes D = Digest("abc");
  const TBytes Imprint = HexDecode("302F300B0609608648016503040201"
                                   "0420" +
                                   HexEncode(D));
  EXPECT_TRUE(ValidateImprint(ZQ_ALGORITHM_DGST_SHA256, D, Imprint));
  const TBytes WithNull = HexDecode("3031300D06096086480165030402010500"
                                    "0420" +
                                    HexEncode(D));
  EXPECT_TRUE(ValidateImprint(ZQ_ALGORITHM_DGST_SHA256, D, WithNull));
  TBytes Other = D;
  Other[5] ^= 1;
  EXPECT_FALSE(ValidateImprint(ZQ_ALGORITHM_DGST_SHA256, Other, Imprint));
  EXPECT_FALSE(ValidateImprint(ZQ_ALGORITHM_DGST_SHA1, D, Imprint));
}

class LoopbackTSA : public ::testing::Test {
protected:
  static void SetUpTestSuite() { FServer = std::make_unique<test::TLoopbackTSA>(); }
  static void TearDownTestSuite() { FServer.reset(); }

  void SetUp() override {
    FClient.SetHTTPClient(&FHTTP);
    FHTTP.SetSocketTimeout(3000);
    FHTTP.SetRequestTimeout(8000);
  }

  int Stamp(TBytes& AToken) {
    TZQPKIStatus Status;
    int Failure;
    return FClient.Timestamp(Digest("document"), Status, Failure, AToken);
  }

  static std::unique_ptr<test::TLoopbackTSA> FServer;
  TOmHTTPSClient FHTTP;
  TOmHTTPTSPClient FClient;
};
std::unique_ptr<test::TLoopbackTSA> LoopbackTSA::FServer;

TEST_F(LoopbackTSA, TokenVerifiedByOpenSSL) {
  FClient.SetURL(FServer->URL("ok"));
  TBytes Token;
  ASSERT_EQ(Stamp(Token), 0) << FClient.GetErrorText();
  ASSERT_FALSE(Token.empty());
  const TOmClientTSPInfo& Info = FClient.GetTSPInfo();
  EXPECT_TRUE(Info.GetSignatureValid());
  EXPECT_EQ(Info.GetTSADisplayName(), "Quillet Test TSA");
  EXPECT_EQ(Info.GetHashAlgorithm(), ZQ_ALGORITHM_DGST_SHA256);
  EXPECT_FALSE(Info.GetNonce().empty());
  EXPECT_TRUE(Info.GetAccuracySet());
  const double Now = 25569.0 + static_cast<double>(std::time(nullptr)) / 86400.0;
  EXPECT_NEAR(Info.GetTime(), Now, 60.0 / 86400);
  const std::string Path = ::testing::TempDir() + "/token.der";
  WriteFile(Path, Token);
  const std::string Out = Shell("openssl ts -verify -token_in -in " + Path + " -digest " +
                                HexEncode(Digest("document")) + " -CAfile " + test::TestPKIDir() + "/ca.pem");
  EXPECT_NE(Out.find("Verification: OK"), std::string::npos) << Out;
}

// A token signed by an ECDSA authority verifies like an RSA one.
TEST_F(LoopbackTSA, ECDSATokenVerified) {
  FClient.SetURL(FServer->URL("ec"));
  TBytes Token;
  ASSERT_EQ(Stamp(Token), 0) << FClient.GetErrorText();
  const TOmClientTSPInfo& Info = FClient.GetTSPInfo();
  EXPECT_TRUE(Info.GetSignatureValid());
  EXPECT_EQ(Info.GetTSADisplayName(), "Quillet Test EC TSA");
  const std::string Path = ::testing::TempDir() + "/token-ec.der";
  WriteFile(Path, Token);
  const std::string Out = Shell("openssl ts -verify -token_in -in " + Path + " -digest " +
                                HexEncode(Digest("document")) + " -CAfile " + test::TestPKIDir() + "/ca.pem");
  EXPECT_NE(Out.find("Verification: OK"), std::string::npos) << Out;
}

struct TServerCase {
  const char* Path;
  int Code;
};

class LoopbackTSAReplies : public LoopbackTSA, public ::testing::WithParamInterface<TServerCase> {};

TEST_P(LoopbackTSAReplies, CodeAndNoTokenUnlessGranted) {
  const TServerCase C = GetParam();
  FClient.SetURL(FServer->URL(C.Path));
  int Reported = 0;
  FClient.SetOnTSPError([&](int ACode) { Reported = ACode; });
  TBytes Token;
  EXPECT_EQ(Stamp(Token), C.Code) << FClient.GetErrorText();
  EXPECT_EQ(Token.empty(), C.Code != 0);
  EXPECT_EQ(Reported, C.Code);
  if (C.Code != 0) {
    EXPECT_FALSE(FClient.GetErrorText().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, LoopbackTSAReplies,
    ::testing::Values(
        TServerCase{"chunked", 0}, TServerCase{"gzip", 0}, TServerCase{"deflate", 0},
        TServerCase{"base64", 0}, TServerCase{"big", 0}, TServerCase{"reject", ZQ_TSP_ERROR_REQUEST_REJECTED},
        TServerCase{"empty", ZQ_TSP_ERROR_WRONG_DATA}, TServerCase{"500", ZQ_TSP_ERROR_NO_REPLY},
        TServerCase{"redirect", ZQ_TSP_ERROR_NO_REPLY}, TServerCase{"html", ZQ_TSP_ERROR_WRONG_DATA},
        TServerCase{"garbage", ZQ_TSP_ERROR_WRONG_DATA}, TServerCase{"other", ZQ_TSP_ERROR_WRONG_IMPRINT},
        TServerCase{"badsig", ZQ_MESSAGE_ERROR_INVALID_SIGNATURE}),
    [](const auto& AInfo) {
      return std::string(AInfo.param.Path == std::string("500") ? "status500" : AInfo.param.Path);
    });

TEST_F(LoopbackTSA, BoundedInTimeAndMemory) {
  TBytes Token;
  const auto Start = std::chrono::steady_clock::now();
  FClient.SetURL(FServer->URL("endless"));
  try {
    Stamp(Token);
    ADD_FAILURE() << "an endless body was accepted";
  } catch (const EOmHTTPSClientError& E) {
    EXPECT_EQ(E.GetErrorCode(), ZQ_HTTP_ERROR_RESPONSE_TOO_LARGE);
  }
  FClient.SetURL(FServer->URL("stall"));
  try {
    Stamp(Token);
    ADD_FAILURE() << "a stalled server was waited for";
  } catch (const EOmSocketError& E) {
    EXPECT_EQ(E.GetErrorCode(), ZQ_SOCKET_ERROR_TIMEOUT);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(20));
  EXPECT_TRUE(Token.empty());
}

TEST_F(LoopbackTSA, StateOfThePreviousCallIsCleared) {
  TBytes Token;
  FClient.SetURL(FServer->URL("ok"));
  ASSERT_EQ(Stamp(Token), 0);
  const TBytes FirstNonce = FClient.GetTSPInfo().GetNonce();
  FClient.SetURL(FServer->URL("reject"));
  EXPECT_EQ(Stamp(Token), ZQ_TSP_ERROR_REQUEST_REJECTED);
  EXPECT_TRUE(FClient.GetTSPInfo().GetToken().empty());
  EXPECT_EQ(FClient.GetTSPInfo().GetTime(), 0);
  EXPECT_TRUE(FClient.GetTSPInfo().GetSerialNumber().empty());
  EXPECT_NE(FClient.GetTSPInfo().GetNonce(), FirstNonce);
}

TEST_F(LoopbackTSA, OptionsAndClockWindow) {
  TBytes Token;
  FClient.SetURL(FServer->URL("badsig"));
  FClient.SetOptions({tsoIgnoreBadSignature});
  EXPECT_EQ(Stamp(Token), 0);
  EXPECT_FALSE(FClient.GetTSPInfo().GetSignatureValid());
  FClient.SetOptions({});
  FClient.SetURL(FServer->URL("ok"));
  FClient.SetClock([] { return 25569.0 + static_cast<double>(std::time(nullptr)) / 86400.0 + 2; });
  EXPECT_EQ(Stamp(Token), ZQ_MESSAGE_ERROR_BAD_TIMESTAMP);
  FClient.SetClock({});
  FClient.SetURL("");
  EXPECT_EQ(Stamp(Token), ZQ_TSP_ERROR_NO_PARAMETERS);
  FClient.SetURL("ftp://127.0.0.1/x");
  EXPECT_THROW(Stamp(Token), EOmHTTPSClientError);
}

// RFC 3161 §2.4.2: a TSA must refuse a policy it does not offer; a token issued under another
// policy than the requested one does not answer the request.
TEST_F(LoopbackTSA, RequestedPolicyHonoured) {
  const struct {
    const char* Path;
    const char* Requested;
    int Code;
    const char* Issued;
  } Cases[] = {
      {"ok", "", 0, "1.2.3.4.1"},          // none asked for: the TSA's default
      {"ok", "1.2.3.4.2", 0, "1.2.3.4.2"}, // another one the TSA offers
      // The server disregards the request and answers under its default.
      {"nopolicy", "1.2.3.4.2", ZQ_TSP_ERROR_WRONG_DATA, ""},
      // openssl refuses a policy it does not offer (unacceptedPolicy).
      {"ok", "1.2.3.4.9", ZQ_TSP_ERROR_REQUEST_REJECTED, ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Path) + " " + C.Requested);
    FClient.SetURL(FServer->URL(C.Path));
    FClient.SetReqPolicy(*C.Requested ? OIDFromString(C.Requested) : TBytes());
    TZQPKIStatus Status;
    int Failure = 0;
    TBytes Token;
    EXPECT_EQ(FClient.Timestamp(Digest("document"), Status, Failure, Token), C.Code)
        << FClient.GetErrorText();
    EXPECT_EQ(Token.empty(), C.Code != 0);
    if (C.Code == 0) {
      EXPECT_EQ(OIDToString(FClient.GetTSPInfo().GetPolicy()), C.Issued);
    } else if (C.Code == ZQ_TSP_ERROR_WRONG_DATA) {
      EXPECT_NE(FClient.GetErrorText().find("policy 1.2.3.4.1, not the requested 1.2.3.4.2"),
                std::string::npos)
          << FClient.GetErrorText();
    } else {
      EXPECT_EQ(Failure, tfiUnacceptedPolicy);
    }
  }
}

std::unique_ptr<TOmX509Certificate> PKICertificate(const std::string& AName, bool AWithKey = false) {
  auto Cert = std::make_unique<TOmX509Certificate>();
  const std::string Base = test::TestPKIDir() + "/" + AName;
  if (Cert->LoadFromFilePEM(Base + ".pem") != 0) throw std::runtime_error(AName + ".pem");
  if (AWithKey && Cert->LoadKeyFromBufferPEM(ReadFileBytes(Base + ".key")) != 0)
    throw std::runtime_error(AName + ".key");
  return Cert;
}

// certReq FALSE: the token names its signer but does not carry its certificate. It is verified
// against the TSA certificate the caller supplies, and never reported verified without one.
TEST_F(LoopbackTSA, TokenWithoutCertificatesVerifiedOnlyAgainstASuppliedCertificate) {
  FClient.SetIncludeCertificates(false);
  TOmMemoryCertStorage TSA, Other;
  TSA.Add(PKICertificate("tsa").get(), false);
  Other.Add(PKICertificate("tsa-ec").get(), false);
  const struct {
    const char* Path;
    TOmCustomCertStorage* Known;
    TZQTSPOptions Options;
    int Code;
    bool Verified;
  } Cases[] = {
      {"ok", nullptr, {}, ZQ_MESSAGE_ERROR_NO_CERTIFICATE, false},
      // Taken knowingly unverified.
      {"ok", nullptr, {tsoIgnoreBadSignature}, 0, false},
      {"ok", &Other, {}, ZQ_MESSAGE_ERROR_NO_CERTIFICATE, false},
      {"ok", &TSA, {}, 0, true},
      {"badsig", &TSA, {}, ZQ_MESSAGE_ERROR_INVALID_SIGNATURE, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Path) + (C.Known == &TSA ? " with the TSA's certificate" : ""));
    FClient.SetURL(FServer->URL(C.Path));
    FClient.SetTSACertificates(C.Known);
    FClient.SetOptions(C.Options);
    TBytes Token;
    EXPECT_EQ(Stamp(Token), C.Code) << FClient.GetErrorText();
    const TOmClientTSPInfo& Info = FClient.GetTSPInfo();
    EXPECT_EQ(Info.GetSignatureValid(), C.Verified);
    EXPECT_TRUE(Info.GetCertificates().empty());
    if (C.Code == 0) {
      EXPECT_EQ(Info.GetLastValidationResult(), C.Verified ? 0 : ZQ_MESSAGE_ERROR_NO_CERTIFICATE);
      EXPECT_EQ(Info.GetTSADisplayName(), C.Verified ? "Quillet Test TSA" : "");
    }
  }
  // The certificates that come with a token are still refused when none were asked for.
  FClient.SetIncludeCertificates(true);
  TBytes Token;
  FClient.SetURL(FServer->URL("ok"));
  ASSERT_EQ(Stamp(Token), 0) << FClient.GetErrorText();
  FClient.SetIncludeCertificates(false);
  EXPECT_EQ(FClient.MatchTSPRequirements(Digest("document")), ZQ_TSP_ERROR_UNEXPECTED_CERTIFICATES);
}

// tsfCMS: the TimeStampReq travels inside a CMS SignedData; the server verifies it with
// openssl cms -verify before it answers (else HTTP 400).
TEST_F(LoopbackTSA, SignedRequests) {
  FClient.SetURL(FServer->URL("cms"));
  FClient.SetRequestFormat(tsfCMS);
  TBytes Token;
  // Nothing to sign with.
  EXPECT_EQ(Stamp(Token), ZQ_TSP_ERROR_NO_PARAMETERS);
  TOmMemoryCertStorage Empty;
  FClient.SetCertStorage(&Empty);
  EXPECT_EQ(Stamp(Token), ZQ_MESSAGE_ERROR_NO_CERTIFICATE) << FClient.GetErrorText();

  TOmMemoryCertStorage Requester;
  Requester.Add(PKICertificate("requester", true).get());
  FClient.SetCertStorage(&Requester);
  int32_t SignerHash = 0;
  FClient.SetOnBeforeSign([&](TOmMessageSigner& ASigner) {
    SignerHash = ASigner.GetHashAlgorithm();
    EXPECT_EQ(ASigner.GetCertStorage(), &Requester);
    EXPECT_FALSE(ASigner.GetUseUndefSize());
  });
  EXPECT_EQ(Stamp(Token), 0) << FClient.GetErrorText();
  EXPECT_EQ(SignerHash, ZQ_ALGORITHM_DGST_SHA1);
  EXPECT_TRUE(FClient.GetTSPInfo().GetSignatureValid());
  // The signer as the handler left it.
  FClient.SetOnBeforeSign(
      [](TOmMessageSigner& ASigner) { ASigner.SetHashAlgorithm(ZQ_ALGORITHM_DGST_SHA256); });
  EXPECT_EQ(Stamp(Token), 0) << FClient.GetErrorText();
  const std::string Path = ::testing::TempDir() + "/signed-req.p7";
  WriteFile(Path, [&] {
    TBytes Request;
    EXPECT_EQ(FClient.CreateRequest(Digest("document"), Request), 0);
    return Request;
  }());
  const std::string Out = Shell("openssl cms -cmsout -print -inform DER -in " + Path);
  EXPECT_NE(Out.find("sha256"), std::string::npos) << Out;
  EXPECT_NE(Out.find("Quillet Test Requester"), std::string::npos) << Out;
  // A plain request to the same server does not pass its signature check.
  FClient.SetRequestFormat(tsfRFC3161);
  EXPECT_EQ(Stamp(Token), ZQ_TSP_ERROR_NO_REPLY);
}

// What a server says reaches the error text unchanged (it is escaped where it is shown).
TEST_F(LoopbackTSA, HostileTextsKeptForTheCaller) {
  const struct {
    const char* Path;
    int Code;
  } Cases[] = {{"evil-reason", ZQ_TSP_ERROR_NO_REPLY}, {"evil-text", ZQ_TSP_ERROR_REQUEST_REJECTED}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Path);
    FClient.SetURL(FServer->URL(C.Path));
    TBytes Token;
    EXPECT_EQ(Stamp(Token), C.Code);
    EXPECT_NE(FClient.GetErrorText().find("\x1b]0;pwned\x07\x1b[2J"), std::string::npos)
        << FClient.GetErrorText();
  }
  FClient.SetURL(FServer->URL("evil-tsa"));
  TBytes Token;
  ASSERT_EQ(Stamp(Token), 0) << FClient.GetErrorText();
  EXPECT_EQ(FClient.GetTSPInfo().GetTSADisplayName(), "Evil\x1b]0;pwned\x07\x1b[2J TSA");
}

class LoopbackTSAOverTLS : public LoopbackTSA {};

TEST_F(LoopbackTSAOverTLS, ChainAndHostChecked) {
  test::TLoopbackTSA Good({"--tls", "CERT", "KEY"});
  test::TLoopbackTSA Other({"--tls", "OTHERCERT", "OTHERKEY"});
  test::TLoopbackTSA Old({"--tls", "CERT", "KEY", "--tls10"});
  TBytes Token;
  // The system store does not know the test CA.
  FClient.SetURL(Good.URL("ok", "https"));
  EXPECT_THROW(Stamp(Token), EOmHTTPSConnectionShutdownError);
  EXPECT_NE(FHTTP.GetLastErrorDetail().find("certificate"), std::string::npos) << FHTTP.GetLastErrorDetail();
  FHTTP.GetTLSSettings().CAFile = test::TestPKIDir() + "/ca.pem";
  FHTTP.SetTransport(nullptr);
  EXPECT_EQ(Stamp(Token), 0) << FClient.GetErrorText();
  FClient.SetURL(Good.URL("ok", "https", "localhost"));
  EXPECT_EQ(Stamp(Token), 0) << FClient.GetErrorText();
  for (const auto* Server : {&Other, &Old}) {
    FClient.SetURL(Server->URL("ok", "https"));
    try {
      Stamp(Token);
      ADD_FAILURE() << Server->Port();
    } catch (const EOmHTTPSConnectionShutdownError& E) {
      EXPECT_EQ(E.GetErrorCode(), ZQ_HTTP_ERROR_CONNECT_FAILED);
      EXPECT_FALSE(FHTTP.GetLastErrorDetail().empty());
    }
  }
}

} // namespace
