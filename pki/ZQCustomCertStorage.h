#pragma once

// Certificate storages: indexed collections of certificates with issuer lookup, chain building
// and lookups by criteria, guarded by a reader/writer lock.

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "common/ZQSharedResource.h"
#include "pki/ZQX509.h"

namespace zq {

ZQ_DECLARE_ERROR(EOmCertStorageError, EFerrotypeError);
ZQ_DECLARE_ERROR(EOmDuplicateCertError, EOmCertStorageError);

enum TZQCertStorageOption : uint8_t { csoStrictChainBuilding = 0, csoIgnoreInvalidCertificates = 1 };
using TZQCertStorageOptions = std::set<TZQCertStorageOption>;

enum TZQLookupCriterion : uint8_t {
  lcIssuer,
  lcSubject,
  lcValidity,
  lcPublicKeyAlgorithm,
  lcSignatureAlgorithm,
  lcPublicKeySize,
  lcAuthorityKeyIdentifier,
  lcSubjectKeyIdentifier,
  lcKeyUsage,
  lcEmail,
  lcSerialNumber,
  lcPublicKeyHash,
  lcCertificateHash
};
enum TZQLookupOption : uint8_t { loExactMatch, loMatchAll, loCompareRDNAsStrings };

class TOmCustomCertStorage;

// Criteria for TOmCustomCertStorage::FindFirst/FindNext.
class TOmCertificateLookup {
public:
  std::set<TZQLookupCriterion> Criteria;
  std::set<TZQLookupOption> Options;
  TOmRelativeDistinguishedName IssuerRDN, SubjectRDN;
  // The certificate must be valid at this time (days since 1899-12-30, UTC).
  double ValidAt = 0;
  int32_t PublicKeyAlgorithm = ZQ_ALGORITHM_UNKNOWN;
  int32_t SignatureAlgorithm = ZQ_ALGORITHM_UNKNOWN;
  int PublicKeySizeMin = 0, PublicKeySizeMax = 0;
  TBytes AuthorityKeyIdentifier, SubjectKeyIdentifier;
  // Every usage set here must be set in the certificate (a certificate without the extension
  // allows all).
  bool NeedDigitalSignature = false, NeedNonRepudiation = false, NeedKeyEncipherment = false,
       NeedKeyCertSign = false;
  std::string EMailAddress;
  TBytes SerialNumber;
  // SHA-1 of the subjectPublicKey bits, and SHA-1 of the whole encoding.
  TBytes PublicKeyHash, CertificateHash;
  int LastIndex = -1;

  bool Matches(const TOmX509Certificate& ACert) const;
};

class TOmCustomCertStorage : public TOmBaseCertStorage {
public:
  TOmCustomCertStorage();
  ~TOmCustomCertStorage() override;
  TOmCustomCertStorage(const TOmCustomCertStorage&) = delete;
  TOmCustomCertStorage& operator=(const TOmCustomCertStorage&) = delete;

  int GetCount();
  // The storage's own object (null outside 0 … Count − 1); callers never free it.
  TOmX509Certificate* GetCertificate(int AIndex);
  virtual void Add(const TOmX509Certificate* ACertificate, bool ACopyPrivateKey = true) = 0;
  virtual void Remove(int AIndex) = 0;
  virtual void Clear();
  virtual bool IsReadOnly() const { return false; }
  virtual void ExportTo(TOmCustomCertStorage& AStorage);
  virtual void ImportFrom(TOmCustomCertStorage& AStorage);

  // Whole DER encodings compared; -1 when absent.
  int IndexOf(const TOmX509Certificate& ACertificate);
  // The index of the first certificate that issued ACertificate and is not ACertificate itself.
  int GetIssuerCertificate(const TOmX509Certificate& ACertificate);
  // Every issuer; with AExcludeDuplicates, issuers already in AList (same to-be-signed part) are
  // skipped.
  void GetIssuerCertificates(const TOmX509Certificate& ACertificate, std::vector<TOmX509Certificate*>& AList,
                             bool AExcludeDuplicates);
  // The chain from the certificate at AIndex up through its issuers found here; stops at a
  // self-signed certificate, at a missing issuer, or where an issuer is already in the chain.
  std::unique_ptr<TOmX509CertificateChain> BuildChain(int AIndex);

  // Chains end at the certificates that issued no other certificate here, in storage order;
  // Chains[i] is the storage index of the i-th such certificate.
  int GetChainCount();
  int GetChain(int AIndex);

  int FindFirst(TOmCertificateLookup& ALookup);
  int FindNext(TOmCertificateLookup& ALookup);

  void BeginRead() { FSharedResource.WaitToRead(); }
  void EndRead() { FSharedResource.Done(); }

  const TZQCertStorageOptions& GetOptions() const noexcept { return FOptions; }
  void SetOptions(TZQCertStorageOptions AValue) { FOptions = std::move(AValue); }
  TOmCustomCryptoProviderManager* GetCryptoProviderManager() const noexcept { return FCryptoProviderManager; }
  void SetCryptoProviderManager(TOmCustomCryptoProviderManager* AValue) noexcept {
    FCryptoProviderManager = AValue;
  }

  // RFC 5280 §4.1.2.4 name chaining: ACandidate's subject has ACert's issuer attributes with
  // equal values (string tags not compared); with AStrict the key identifiers must also agree
  // when both are present.
  static bool IsIssuerCertificate(const TOmX509Certificate& ACert, const TOmX509Certificate& ACandidate,
                                  bool AStrict);

protected:
  // Unlocked access; callers hold the lock.
  virtual int DoGetCount() = 0;
  virtual TOmX509Certificate* DoGetCertificate(int AIndex) = 0;
  void MarkChanged() noexcept { FRebuildChains = true; }
  TOmSharedResource& GetSharedResource() noexcept { return FSharedResource; }

private:
  void BuildAllChains();
  int GetIssuerCertificateLocked(const TOmX509Certificate& ACertificate);

  TZQCertStorageOptions FOptions{csoStrictChainBuilding, csoIgnoreInvalidCertificates};
  bool FRebuildChains = true;
  std::vector<int32_t> FChains;
  TOmSharedResource FSharedResource;
  TOmCustomCryptoProviderManager* FCryptoProviderManager = nullptr;
};

// Certificates in memory: every Add stores a copy (with its private key when asked), no
// duplicate check.
class TOmMemoryCertStorage : public TOmCustomCertStorage {
public:
  TOmMemoryCertStorage() = default;
  ~TOmMemoryCertStorage() override;

  void Add(const TOmX509Certificate* ACertificate, bool ACopyPrivateKey = true) override;
  void Remove(int AIndex) override;

protected:
  int DoGetCount() override { return static_cast<int>(FCertificateList.size()); }
  TOmX509Certificate* DoGetCertificate(int AIndex) override;

private:
  std::vector<std::unique_ptr<TOmX509Certificate>> FCertificateList;
};

} // namespace zq
