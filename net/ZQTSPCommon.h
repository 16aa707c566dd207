#pragma once

// RFC 3161 timestamp protocol: error codes, status and failure values, and the information a
// client keeps about the last token it received.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/ZQUtils.h"
#include "crypto/ZQConstants.h"

namespace zq {

class TOmCustomCertStorage;
class TOmMessageVerifier;
class TOmX509Certificate;
class TOmCustomTSPClient;

constexpr int ERROR_FACILITY_TSP = 0x14000;
constexpr int ERROR_TSP_PROTOCOL_ERROR_FLAG = 0x800;
constexpr int ZQ_TSP_ERROR_UNRECOGNIZED_FORMAT = 81921;
constexpr int ZQ_TSP_ERROR_DATA_TOO_LONG = 81922;
constexpr int ZQ_TSP_ERROR_UNSUPPORTED_REPLY = 81923;
constexpr int ZQ_TSP_ERROR_GENERAL_ERROR = 81924;
constexpr int ZQ_TSP_ERROR_REQUEST_REJECTED = 81925;
constexpr int ZQ_TSP_ERROR_ABORTED = 83969;
constexpr int ZQ_TSP_ERROR_NO_REPLY = 83970;
constexpr int ZQ_TSP_ERROR_NO_PARAMETERS = 83971;
constexpr int ZQ_TSP_ERROR_NO_CERTIFICATES = 83972;
constexpr int ZQ_TSP_ERROR_WRONG_DATA = 83973;
constexpr int ZQ_TSP_ERROR_WRONG_IMPRINT = 83974;
constexpr int ZQ_TSP_ERROR_WRONG_NONCE = 83975;
constexpr int ZQ_TSP_ERROR_UNEXPECTED_CERTIFICATES = 83976;

enum TZQPKIStatus : int32_t {
  psGranted = 0,
  psGrantedWithMods = 1,
  psRejection = 2,
  psWaiting = 3,
  psRevocationWarning = 4,
  psRevocationNotification = 5,
  psKeyUpdateWarning = 6
};

// Bit numbers of PKIFailureInfo (RFC 3161 §2.4.2).
constexpr int tfiBadAlg = 0;
constexpr int tfiBadRequest = 2;
constexpr int tfiBadDataFormat = 5;
constexpr int tfiTimeNotAvailable = 14;
constexpr int tfiUnacceptedPolicy = 15;
constexpr int tfiUnacceptedExtension = 16;
constexpr int tfiAddInfoNotAvailable = 17;
constexpr int tfiSystemFailure = 25;

enum TZQTSPOption : uint8_t { tsoIncludeReqPolicy = 0, tsoIgnoreBadSignature = 1, tsoIgnoreBadNonce = 2 };
using TZQTSPOptions = std::set<TZQTSPOption>;
enum TZQTSPRequestFormat : uint8_t { tsfRFC3161 = 0, tsfCMS = 1 };

// "badAlg, badRequest" for the bits set in a PKIFailureInfo (bit n = 1 << n).
std::string FailureInfoText(uint32_t ABits);

// What a TSTInfo said (RFC 3161 §2.4.2).
class TOmTSPInfo {
public:
  virtual ~TOmTSPInfo() = default;
  virtual void Reset();

  const TBytes& GetNonce() const noexcept { return FNonce; }
  void SetNonce(TByteSpan AValue) { FNonce.assign(AValue.begin(), AValue.end()); }
  const TBytes& GetSerialNumber() const noexcept { return FSerialNumber; }
  // genTime, days since 1899-12-30 (UTC); 0 when none was read.
  double GetTime() const noexcept { return FTime; }
  bool GetAccuracySet() const noexcept { return FAccuracySet; }
  int32_t GetAccuracySec() const noexcept { return FAccuracySec; }
  int32_t GetAccuracyMilli() const noexcept { return FAccuracyMilli; }
  int32_t GetAccuracyMicro() const noexcept { return FAccuracyMicro; }
  // The DER of the tsa [0] GeneralName's content, empty when absent.
  const TBytes& GetTSAName() const noexcept { return FTSAName; }
  bool GetTSANameSet() const noexcept { return FTSANameSet; }

protected:
  TBytes FNonce;
  TBytes FSerialNumber;
  double FTime = 0;
  bool FAccuracySet = false;
  int32_t FAccuracySec = 0, FAccuracyMilli = 0, FAccuracyMicro = 0;
  TBytes FTSAName;
  bool FTSANameSet = false;
};

// The token of the last reply: verified, parsed and kept for the caller.
class TOmClientTSPInfo : public TOmTSPInfo {
public:
  TOmClientTSPInfo();
  ~TOmClientTSPInfo() override;
  TOmClientTSPInfo(const TOmClientTSPInfo&) = delete;
  TOmClientTSPInfo& operator=(const TOmClientTSPInfo&) = delete;

  // Clears everything of the previous token, the request nonce included.
  void Reset() override;
  // Verifies the token (a ContentInfo with SignedData over a TSTInfo) and reads the TSTInfo:
  // 0 or a ZQ_TSP_ERROR_* / ZQ_MESSAGE_ERROR_* code, described by GetErrorText(). The TSA's
  // certificate is looked up among the token's certificates, then among ATSACertificates
  // (referenced; must outlive this object's results). A token whose certificate is in neither
  // cannot be verified: ZQ_MESSAGE_ERROR_NO_CERTIFICATE, and the signature is not valid (with
  // IgnoreBadSignature the TSTInfo is still read).
  int ParseCMS(TByteSpan AToken, TOmCustomCertStorage* ATSACertificates = nullptr);

  const TBytes& GetMessageImprint() const noexcept { return FMessageImprint; }
  const TBytes& GetResponseNonce() const noexcept { return FResponseNonce; }
  const TBytes& GetToken() const noexcept { return FToken; }
  int32_t GetHashAlgorithm() const noexcept { return FHashAlgorithm; }
  const TBytes& GetHashedData() const noexcept { return FHashedData; }
  const TBytes& GetPolicy() const noexcept { return FPolicy; }
  bool GetIgnoreBadSignature() const noexcept { return FIgnoreBadSignature; }
  void SetIgnoreBadSignature(bool AValue) noexcept { FIgnoreBadSignature = AValue; }
  int GetLastValidationResult() const noexcept { return FLastValidationResult; }
  // Whether the CMS signature, the ESS certificate binding and the TSA certificate's extended
  // key usage all held (independent of IgnoreBadSignature); false when the signature could not
  // be checked for want of the TSA's certificate.
  bool GetSignatureValid() const noexcept { return FSignatureValid; }
  // The certificates that came with the token, and the TSA's among them (null if absent);
  // valid until the next ParseCMS or Reset.
  std::vector<const TOmX509Certificate*> GetCertificates() const;
  const TOmX509Certificate* GetSignerCertificate() const;
  // Subject of the TSA certificate (common name, else organisation), empty when unknown.
  std::string GetTSADisplayName() const;
  const std::string& GetErrorText() const noexcept { return FErrorText; }
  void SetErrorText(std::string AText) { FErrorText = std::move(AText); }

private:
  int VerifySignature(TOmCustomCertStorage* ATSACertificates);
  int ParseTSTInfo(TByteSpan AContent);

  std::unique_ptr<TOmMessageVerifier> FVerifier;
  TBytes FMessageImprint;
  TBytes FResponseNonce;
  TBytes FToken;
  TBytes FPolicy;
  bool FIgnoreBadSignature = true;
  bool FSignatureValid = false;
  int FLastValidationResult = 0;
  int32_t FHashAlgorithm = ZQ_ALGORITHM_UNKNOWN;
  TBytes FHashedData;
  std::string FErrorText;
};

// The message imprint check shared by clients: AImprint is a MessageImprint SEQUENCE whose
// algorithm OID is that of AAlgorithm (parameters absent or NULL) and whose hashedMessage
// equals AHashedData.
bool ValidateImprint(int32_t AAlgorithm, TByteSpan AHashedData, TByteSpan AImprint);

// id-aa-timeStampToken (RFC 3161 appendix A), contents octets.
TBytes TimeStampTokenAttributeOID();

} // namespace zq
