#pragma once

// The transport-independent RFC 3161 client: builds the TimeStampReq, reads the TimeStampResp,
// verifies the token and checks it against the request.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/ZQTSPCommon.h"

namespace zq {

class TOmCustomCertStorage;
class TOmX509Certificate;
class TOmMessageSigner;
class TOmPKCS7Signer;
class TOmPKCS7Attributes;

enum TZQCertificateValidity : uint8_t { cvOk = 0, cvSelfSigned = 1, cvInvalid = 2, cvStorageError = 3 };

class TOmCustomTSPClient {
public:
  using TCertificateValidateEvent = std::function<void(
      const TOmX509Certificate* ACertificate, const std::vector<const TOmX509Certificate*>& ACertificates,
      TZQCertificateValidity& AValidity, std::string& AReason, bool& ADoContinue)>;
  using TTSPErrorEvent = std::function<void(int AErrorCode)>;
  // Receives the signer of a tsfCMS request before it signs, to adjust it.
  using TBeforeSignEvent = std::function<void(TOmMessageSigner& ASigner)>;
  // Current time, days since 1899-12-30 (UTC): replaceable for tests.
  using TClock = std::function<double()>;

  TOmCustomTSPClient();
  virtual ~TOmCustomTSPClient();
  TOmCustomTSPClient(const TOmCustomTSPClient&) = delete;
  TOmCustomTSPClient& operator=(const TOmCustomTSPClient&) = delete;

  // Timestamps AHashedData (a digest made with HashAlgorithm). 0 on success, with the token in
  // AReplyCMS; otherwise a ZQ_TSP_ERROR_* or ZQ_MESSAGE_ERROR_* code, GetErrorText() saying why.
  virtual int Timestamp(TByteSpan AHashedData, TZQPKIStatus& AServerResult, int& AFailureInfo,
                        TBytes& AReplyCMS) = 0;

  // The DER TimeStampReq for AHashedData with the current settings and TSPInfo's nonce.
  TBytes CreateRequestRFC3161(TByteSpan AHashedData);
  // The TimeStampReq signed as a CMS SignedData that encapsulates it, by the certificates of
  // CertStorage that have a private key (SHA-1, certificates included, definite lengths, unless
  // OnBeforeSign changes the signer): 0, or ZQ_TSP_ERROR_NO_PARAMETERS without a storage, or
  // the signer's code.
  int CreateRequestCMS(TByteSpan AHashedData, TBytes& ARequest);
  // The request in RequestFormat: 0 or a code as for CreateRequestCMS.
  int CreateRequest(TByteSpan AHashedData, TBytes& ARequest);
  // Reads a TimeStampResp (DER, or Base64 of it) and verifies its token.
  int ProcessReply(TByteSpan AReply, TZQPKIStatus& AServerResult, int& AFailureInfo, TBytes& AReplyCMS);
  // The token against the request: nonce, imprint, policy, certificates, time.
  int MatchTSPRequirements(TByteSpan AHashedData);

  TOmClientTSPInfo& GetTSPInfo() noexcept { return *FTSPInfo; }
  int32_t GetHashAlgorithm() const noexcept { return FHashAlgorithm; }
  void SetHashAlgorithm(int32_t AValue) noexcept { FHashAlgorithm = AValue; }
  bool GetIncludeCertificates() const noexcept { return FIncludeCertificates; }
  void SetIncludeCertificates(bool AValue) noexcept { FIncludeCertificates = AValue; }
  const TBytes& GetReqPolicy() const noexcept { return FReqPolicy; }
  void SetReqPolicy(TByteSpan AValue) { FReqPolicy.assign(AValue.begin(), AValue.end()); }
  const TZQTSPOptions& GetOptions() const noexcept { return FOptions; }
  void SetOptions(TZQTSPOptions AValue) { FOptions = std::move(AValue); }
  TZQTSPRequestFormat GetRequestFormat() const noexcept { return FRequestFormat; }
  void SetRequestFormat(TZQTSPRequestFormat AValue) noexcept { FRequestFormat = AValue; }
  // The certificates that sign a tsfCMS request. Referenced; must outlive the client (or be
  // unset first).
  TOmCustomCertStorage* GetCertStorage() const noexcept { return FCertStorage; }
  void SetCertStorage(TOmCustomCertStorage* AValue) noexcept { FCertStorage = AValue; }
  // The TSA's certificates as the caller knows them: a token that does not carry its signer's
  // certificate (IncludeCertificates off) is verified against these, and is refused without
  // them. Referenced; must outlive the client (or be unset first).
  TOmCustomCertStorage* GetTSACertificates() const noexcept { return FTSACertificates; }
  void SetTSACertificates(TOmCustomCertStorage* AValue) noexcept { FTSACertificates = AValue; }
  // A random nonce of this many octets goes with every request (0: none).
  int GetNonceSize() const noexcept { return FNonceSize; }
  void SetNonceSize(int AValue) noexcept { FNonceSize = AValue; }
  // How far genTime may lie from the local clock, in seconds.
  int GetMaxClockSkew() const noexcept { return FMaxClockSkew; }
  void SetMaxClockSkew(int AValue) noexcept { FMaxClockSkew = AValue; }
  void SetClock(TClock AClock) { FClock = std::move(AClock); }
  void SetOnCertificateValidate(TCertificateValidateEvent AEvent) {
    FOnCertificateValidate = std::move(AEvent);
  }
  void SetOnTSPError(TTSPErrorEvent AEvent) { FOnTSPError = std::move(AEvent); }
  void SetOnBeforeSign(TBeforeSignEvent AEvent) { FOnBeforeSign = std::move(AEvent); }
  const std::string& GetErrorText() const noexcept { return FTSPInfo->GetErrorText(); }

protected:
  virtual void DoCertificateValidate(const TOmX509Certificate* ACertificate,
                                     const std::vector<const TOmX509Certificate*>& ACertificates,
                                     TZQCertificateValidity& AValidity, std::string& AReason,
                                     bool& ADoContinue);
  // Starts a call: clears the previous call's state and draws a new nonce.
  void BeginCall();
  int Fail(int ACode, std::string AText);
  int DoProcessReply(TByteSpan AReply, TZQPKIStatus& AServerResult, int& AFailureInfo, TBytes& AReplyCMS);
  int Report(int ACode);

  std::unique_ptr<TOmClientTSPInfo> FTSPInfo;
  int32_t FHashAlgorithm;
  bool FIncludeCertificates = true;
  TBytes FReqPolicy;
  TZQTSPOptions FOptions;
  TZQTSPRequestFormat FRequestFormat = tsfRFC3161;
  TOmCustomCertStorage* FCertStorage = nullptr;
  TOmCustomCertStorage* FTSACertificates = nullptr;
  int FNonceSize = 8;
  int FMaxClockSkew = 3600;
  TClock FClock;
  TCertificateValidateEvent FOnCertificateValidate;
  TTSPErrorEvent FOnTSPError;
  TBeforeSignEvent FOnBeforeSign;
};

// The unsigned-attribute hook of a message signer that timestamps each signature value
// (RFC 3161 appendix A): the signature value is hashed with the client's hash algorithm and the
// token is added as id-aa-timeStampToken. The client is referenced and must outlive the hook.
using TOmTimestampHook =
    std::function<int(const TOmPKCS7Signer& ASigner, TOmPKCS7Attributes& AUnsignedAttributes)>;
TOmTimestampHook MakeTimestampHook(TOmCustomTSPClient& AClient);

} // namespace zq
