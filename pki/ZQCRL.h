#pragma once

// X.509 certificate revocation lists (RFC 5280 §5): parsed from DER or PEM ("X509 CRL"), kept
// octet for octet so that the signature is checked over the TBSCertList as encoded, with an index
// of the revoked serial numbers for lookups in CRLs of many thousand entries. Pure data: nothing
// here reads files or the network.

#include <cstdint>
#include <string>
#include <vector>

#include "common/ZQUtils.h"
#include "pki/ZQRDN.h"

namespace zq {

class TOmX509Certificate;

ZQ_DECLARE_ERROR(EOmCRLError, EFerrotypeError);

constexpr int ERROR_FACILITY_CRL = 0x5800;
constexpr int ZQ_CRL_ERROR_INVALID_FORMAT = ERROR_FACILITY_CRL + 1;
constexpr int ZQ_CRL_ERROR_TOO_LONG = ERROR_FACILITY_CRL + 2;
constexpr int ZQ_CRL_ERROR_TOO_MANY_ENTRIES = ERROR_FACILITY_CRL + 3;
constexpr int ZQ_CRL_ERROR_UNSUPPORTED_CRITICAL_EXTENSION = ERROR_FACILITY_CRL + 4;

// Default bounds: large public CRLs reach tens of megabytes and a few hundred thousand entries.
constexpr size_t ZQ_CRL_DEFAULT_MAX_SIZE = 64 * 1024 * 1024;
constexpr size_t ZQ_CRL_DEFAULT_MAX_ENTRIES = 2'000'000;

// CRLReason (RFC 5280 §5.3.1); crlrNone when an entry carries no reasonCode.
enum TZQCRLReason : int {
  crlrNone = -1,
  crlrUnspecified = 0,
  crlrKeyCompromise = 1,
  crlrCACompromise = 2,
  crlrAffiliationChanged = 3,
  crlrSuperseded = 4,
  crlrCessationOfOperation = 5,
  crlrCertificateHold = 6,
  crlrRemoveFromCRL = 8,
  crlrPrivilegeWithdrawn = 9,
  crlrAACompromise = 10
};

// The ENUMERATED value of a CRLReason (RFC 5280 §5.3.1, also used by OCSP's RevokedInfo); false
// for a value the RFC does not define.
bool CRLReasonFromValue(int64_t AValue, TZQCRLReason& AReason) noexcept;
// "keyCompromise" and so on, as RFC 5280 spells them.
std::string CRLReasonName(TZQCRLReason AReason);

struct TOmCRLEntry {
  TBytes SerialNumber; // the INTEGER's contents as encoded
  double RevocationDate = 0;
  TZQCRLReason Reason = crlrNone;
  double InvalidityDate = 0; // 0 when absent
};

// issuingDistributionPoint (RFC 5280 §5.2.5): the scope of a CRL that is not complete for its issuer.
struct TOmIssuingDistributionPoint {
  bool Present = false;
  TBytes DistributionPoint; // the [0] element's DER, empty when absent
  bool OnlyContainsUserCerts = false;
  bool OnlyContainsCACerts = false;
  TBytes OnlySomeReasons; // the ReasonFlags BIT STRING's contents, empty when absent
  bool IndirectCRL = false;
  bool OnlyContainsAttributeCerts = false;
};

class TOmX509CRL {
public:
  TOmX509CRL() = default;
  TOmX509CRL(const TOmX509CRL&) = delete;
  TOmX509CRL& operator=(const TOmX509CRL&) = delete;

  // Parses one CRL: DER, or the first PEM block labelled "X509 CRL". Everything loaded before is
  // replaced. Raises EOmCRLError: ZQ_CRL_ERROR_TOO_LONG or ZQ_CRL_ERROR_TOO_MANY_ENTRIES beyond
  // the bounds, ZQ_CRL_ERROR_UNSUPPORTED_CRITICAL_EXTENSION for a critical extension not
  // understood here (the CRL must not be used, RFC 5280 §5.2), ZQ_CRL_ERROR_INVALID_FORMAT for
  // anything malformed. After a failure the CRL is empty.
  void LoadFromBuffer(TByteSpan ABuffer);

  size_t GetMaxSize() const noexcept { return FMaxSize; }
  void SetMaxSize(size_t AValue) noexcept { FMaxSize = AValue; }
  size_t GetMaxEntries() const noexcept { return FMaxEntries; }
  void SetMaxEntries(size_t AValue) noexcept { FMaxEntries = AValue; }

  bool IsEmpty() const noexcept { return FData.empty(); }
  // 1 or 2 (v2 is encoded as INTEGER 1).
  int GetVersion() const noexcept { return FVersion; }
  const TOmRelativeDistinguishedName& GetIssuerRDN() const noexcept { return FIssuerRDN; }
  // The DER of the issuer Name as encoded.
  TBytes GetIssuerDER() const;
  double GetThisUpdate() const noexcept { return FThisUpdate; }
  // 0 when the CRL has none.
  double GetNextUpdate() const noexcept { return FNextUpdate; }
  // The cRLNumber INTEGER's contents (RFC 5280 §5.2.3), empty when absent.
  const TBytes& GetCRLNumber() const noexcept { return FCRLNumber; }
  // deltaCRLIndicator (RFC 5280 §5.2.4): a delta CRL and the number of its base CRL.
  bool GetIsDelta() const noexcept { return FIsDelta; }
  const TBytes& GetBaseCRLNumber() const noexcept { return FBaseCRLNumber; }
  // The keyIdentifier of authorityKeyIdentifier (RFC 5280 §5.2.1), empty when absent.
  const TBytes& GetAuthorityKeyIdentifier() const noexcept { return FAuthorityKeyIdentifier; }
  const TOmIssuingDistributionPoint& GetIssuingDistributionPoint() const noexcept { return FIDP; }
  // The signatureAlgorithm AlgorithmIdentifier's DER.
  TBytes GetSignatureAlgorithm() const;
  TByteSpan GetEncoded() const noexcept { return FData; }

  // The entries in the order of the CRL.
  const std::vector<TOmCRLEntry>& GetEntries() const noexcept { return FEntries; }
  // The entry of a serial number (INTEGER contents; leading zero octets do not matter), or null.
  // O(log n).
  const TOmCRLEntry* FindEntry(TByteSpan ASerialNumber) const;
  // The entry of the certificate's serial number, or null.
  const TOmCRLEntry* FindEntry(const TOmX509Certificate& ACertificate) const;

  // thisUpdate ≤ ATime < nextUpdate (a CRL without nextUpdate is never current: RFC 5280 §5.1.2.5
  // requires the field, and a relying party cannot tell when it goes stale).
  bool IsCurrentAt(double ATime) const noexcept;

  // The signature verifies with AIssuer's public key, the TBSCertList's signature field equals the
  // signatureAlgorithm (RFC 5280 §5.1.1.2).
  bool VerifySignature(const TOmX509Certificate& AIssuer) const;
  // ACertificate may have issued this CRL: its subject is the CRL's issuer, its key usage (when it
  // has one) allows cRLSign (RFC 5280 §4.2.1.3), its subject key identifier (when both carry one)
  // is the CRL's authority key identifier, and the signature verifies with its key.
  bool IsIssuedBy(const TOmX509Certificate& ACertificate) const;

private:
  void Clear() noexcept;
  void Parse();

  size_t FMaxSize = ZQ_CRL_DEFAULT_MAX_SIZE;
  size_t FMaxEntries = ZQ_CRL_DEFAULT_MAX_ENTRIES;
  TBytes FData;
  // Where the signed parts lie in FData.
  size_t FTBSOffset = 0, FTBSSize = 0, FAlgorithmOffset = 0, FAlgorithmSize = 0, FInnerAlgorithmOffset = 0,
         FInnerAlgorithmSize = 0, FSignatureOffset = 0, FSignatureSize = 0, FIssuerOffset = 0,
         FIssuerSize = 0;
  int FVersion = 1;
  TOmRelativeDistinguishedName FIssuerRDN;
  double FThisUpdate = 0, FNextUpdate = 0;
  TBytes FCRLNumber, FBaseCRLNumber, FAuthorityKeyIdentifier;
  bool FIsDelta = false;
  TOmIssuingDistributionPoint FIDP;
  std::vector<TOmCRLEntry> FEntries;
  // FEntries' indexes sorted by minimal serial number.
  std::vector<uint32_t> FIndex;
};

} // namespace zq
