#pragma once

// OCSP (RFC 6960) as data: requests written and read, responses read and checked. The bytes go
// over the wire elsewhere; nothing here does I/O. Responses are kept octet for octet so that the
// responder's signature is checked over ResponseData as encoded.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/ZQUtils.h"
#include "crypto/ZQConstants.h"
#include "pki/ZQCRL.h"
#include "pki/ZQRDN.h"

namespace zq {

class TOmX509Certificate;

ZQ_DECLARE_ERROR(EOmOCSPError, EFerrotypeError);

constexpr int ERROR_FACILITY_OCSP = 0x5900;
constexpr int ZQ_OCSP_ERROR_INVALID_FORMAT = ERROR_FACILITY_OCSP + 1;
constexpr int ZQ_OCSP_ERROR_TOO_LONG = ERROR_FACILITY_OCSP + 2;
constexpr int ZQ_OCSP_ERROR_TOO_MANY_ENTRIES = ERROR_FACILITY_OCSP + 3;
constexpr int ZQ_OCSP_ERROR_UNSUPPORTED_CRITICAL_EXTENSION = ERROR_FACILITY_OCSP + 4;
constexpr int ZQ_OCSP_ERROR_UNSUPPORTED_RESPONSE_TYPE = ERROR_FACILITY_OCSP + 5;
constexpr int ZQ_OCSP_ERROR_UNSUPPORTED_ALGORITHM = ERROR_FACILITY_OCSP + 6;

constexpr size_t ZQ_OCSP_DEFAULT_MAX_SIZE = 1024 * 1024;
constexpr size_t ZQ_OCSP_DEFAULT_MAX_ENTRIES = 1000;
// RFC 8954 §2.1: a nonce of 1 to 32 octets; 32 are sent.
constexpr size_t ZQ_OCSP_NONCE_SIZE = 32;

// CertID ::= SEQUENCE { hashAlgorithm AlgorithmIdentifier, issuerNameHash OCTET STRING,
//   issuerKeyHash OCTET STRING, serialNumber CertificateSerialNumber }
struct TOmOCSPCertID {
  int32_t HashAlgorithm = ZQ_ALGORITHM_UNKNOWN;
  TBytes IssuerNameHash; // over the DER of the issuer's subject Name as encoded
  TBytes IssuerKeyHash;  // over the issuer's subjectPublicKey BIT STRING value (no unused-bits octet)
  TBytes SerialNumber;   // INTEGER contents as encoded

  // The CertID of ACertificate issued by AIssuer, with SHA-1 or a SHA-2 digest (else EOmOCSPError
  // ZQ_OCSP_ERROR_UNSUPPORTED_ALGORITHM).
  static TOmOCSPCertID Make(const TOmX509Certificate& ACertificate, const TOmX509Certificate& AIssuer,
                            int32_t AHashAlgorithm = ZQ_ALGORITHM_DGST_SHA1);
  // Same digest, hashes and serial number (leading zero octets of the serial do not matter).
  bool Matches(const TOmOCSPCertID& AOther) const;
  // AIssuer's name and key give these issuer hashes.
  bool IssuedBy(const TOmX509Certificate& AIssuer) const;
  TBytes SaveToBytes() const;
};

class TOmOCSPRequest {
public:
  // Adds the CertID of ACertificate (issued by AIssuer) to the request list.
  void AddCertificate(const TOmX509Certificate& ACertificate, const TOmX509Certificate& AIssuer,
                      int32_t AHashAlgorithm = ZQ_ALGORITHM_DGST_SHA1);
  void AddCertID(TOmOCSPCertID ACertID) { FCertIDs.push_back(std::move(ACertID)); }
  const std::vector<TOmOCSPCertID>& GetCertIDs() const noexcept { return FCertIDs; }
  // The id-pkix-ocsp-nonce value sent (the Nonce OCTET STRING's contents); empty: none.
  const TBytes& GetNonce() const noexcept { return FNonce; }
  void SetNonce(TByteSpan AValue) { FNonce.assign(AValue.begin(), AValue.end()); }
  // A fresh random nonce of ZQ_OCSP_NONCE_SIZE octets from the process-wide generator.
  void GenerateNonce();
  // True when the request read carried optionalSignature (which is not checked).
  bool GetSigned() const noexcept { return FSigned; }

  // The DER of the unsigned OCSPRequest; EOmOCSPError without a CertID.
  TBytes SaveToBytes() const;
  // Reads an OCSPRequest (DER), replacing everything; EOmOCSPError for malformed or oversized
  // input (then the request is empty).
  void LoadFromBuffer(TByteSpan ABuffer);

  void Clear();

private:
  std::vector<TOmOCSPCertID> FCertIDs;
  TBytes FNonce;
  bool FSigned = false;
};

// OCSPResponseStatus (RFC 6960 §4.2.1).
enum TZQOCSPResponseStatus : int {
  ocsprsSuccessful = 0,
  ocsprsMalformedRequest = 1,
  ocsprsInternalError = 2,
  ocsprsTryLater = 3,
  ocsprsSigRequired = 5,
  ocsprsUnauthorized = 6
};

enum TZQOCSPCertStatus : int { ocspcsGood = 0, ocspcsRevoked = 1, ocspcsUnknown = 2 };

struct TOmOCSPSingleResponse {
  TOmOCSPCertID CertID;
  TZQOCSPCertStatus Status = ocspcsUnknown;
  double RevocationTime = 0;                // revoked only
  TZQCRLReason RevocationReason = crlrNone; // revoked only, when given
  double ThisUpdate = 0;
  double NextUpdate = 0; // 0 when absent
};

// The outcome of checking a response for certificates of one issuer.
enum TZQOCSPVerificationResult : int {
  ocspvValid = 0,
  ocspvNotSuccessful,          // responseStatus is not successful: there is nothing to check
  ocspvResponderNotFound,      // no certificate of the response (nor the issuer) is the responder
  ocspvInvalidSignature,       // the responder's signature does not verify
  ocspvResponderNotAuthorised, // neither the CA nor a certificate it issued for OCSP signing
  ocspvWrongIssuer,            // a SingleResponse names a certificate of another issuer
  ocspvNonceMissing,           // a nonce was sent and the response carries none
  ocspvNonceMismatch           // the response carries another nonce
};

std::string OCSPVerificationResultText(TZQOCSPVerificationResult AResult);

class TOmOCSPResponse {
public:
  TOmOCSPResponse();
  ~TOmOCSPResponse();
  TOmOCSPResponse(const TOmOCSPResponse&) = delete;
  TOmOCSPResponse& operator=(const TOmOCSPResponse&) = delete;

  // Reads an OCSPResponse (DER), replacing everything. A response whose status is not successful
  // loads with its status alone. Raises EOmOCSPError (ZQ_OCSP_ERROR_*) for malformed input, input
  // beyond the bounds, a response type other than id-pkix-ocsp-basic and critical extensions not
  // understood here; then the response is empty.
  void LoadFromBuffer(TByteSpan ABuffer);

  size_t GetMaxSize() const noexcept { return FMaxSize; }
  void SetMaxSize(size_t AValue) noexcept { FMaxSize = AValue; }
  size_t GetMaxEntries() const noexcept { return FMaxEntries; }
  void SetMaxEntries(size_t AValue) noexcept { FMaxEntries = AValue; }

  bool IsEmpty() const noexcept { return FData.empty(); }
  TZQOCSPResponseStatus GetResponseStatus() const noexcept { return FStatus; }
  // ResponderID: byName (the Name, empty otherwise) or byKey (the SHA-1 key hash, empty otherwise).
  const TOmRelativeDistinguishedName& GetResponderName() const noexcept { return FResponderName; }
  bool GetResponderByKey() const noexcept { return FResponderByKey; }
  const TBytes& GetResponderKeyHash() const noexcept { return FResponderKeyHash; }
  double GetProducedAt() const noexcept { return FProducedAt; }
  const std::vector<TOmOCSPSingleResponse>& GetResponses() const noexcept { return FResponses; }
  // The id-pkix-ocsp-nonce value (the Nonce OCTET STRING's contents), empty when absent.
  const TBytes& GetNonce() const noexcept { return FNonce; }
  bool GetHasNonce() const noexcept { return FHasNonce; }
  // The certificates the response carries.
  int GetCertificateCount() const noexcept { return static_cast<int>(FCertificates.size()); }
  const TOmX509Certificate& GetCertificate(int AIndex) const;
  TByteSpan GetEncoded() const noexcept { return FData; }

  // The SingleResponse for ACertificate issued by AIssuer (its CertID with the digest the response
  // used), or null.
  const TOmOCSPSingleResponse* FindResponse(const TOmX509Certificate& ACertificate,
                                            const TOmX509Certificate& AIssuer) const;

  // Checks the response for certificates issued by AIssuer (RFC 6960 §3.2, §4.2.2.2): the
  // responder is the certificate named by ResponderID among the response's certificates and
  // AIssuer; its signature verifies; it is AIssuer itself or a certificate AIssuer signed with
  // the extended key usage id-kp-OCSPSigning; every SingleResponse names AIssuer; when ANonce is
  // not empty, the response echoes it. Times are not judged here. Never raises for bad input.
  TZQOCSPVerificationResult Verify(const TOmX509Certificate& AIssuer, TByteSpan ANonce = {}) const;
  // After Verify: the responder's certificate (null when none was found; it belongs to this
  // response or is AIssuer), and whether it carries id-pkix-ocsp-nocheck (RFC 6960 §4.2.2.2.1:
  // its own status need not be checked).
  const TOmX509Certificate* GetResponder() const noexcept { return FResponder; }
  bool GetResponderNoCheck() const noexcept { return FResponderNoCheck; }

private:
  void Clear();
  void Parse();
  void ParseBasic(TByteSpan ABasic);
  const TOmX509Certificate* FindResponder(const TOmX509Certificate& AIssuer) const;

  size_t FMaxSize = ZQ_OCSP_DEFAULT_MAX_SIZE;
  size_t FMaxEntries = ZQ_OCSP_DEFAULT_MAX_ENTRIES;
  TBytes FData;
  TZQOCSPResponseStatus FStatus = ocsprsInternalError;
  size_t FTBSOffset = 0, FTBSSize = 0, FAlgorithmOffset = 0, FAlgorithmSize = 0, FSignatureOffset = 0,
         FSignatureSize = 0;
  TOmRelativeDistinguishedName FResponderName;
  bool FResponderByKey = false;
  TBytes FResponderKeyHash;
  double FProducedAt = 0;
  std::vector<TOmOCSPSingleResponse> FResponses;
  TBytes FNonce;
  bool FHasNonce = false;
  std::vector<std::unique_ptr<TOmX509Certificate>> FCertificates;
  mutable const TOmX509Certificate* FResponder = nullptr;
  mutable bool FResponderNoCheck = false;
};

} // namespace zq
