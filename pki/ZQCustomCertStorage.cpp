/*
 * Finds certificates in an indexed collection by criteria or by issuer, and follows issuers upward
 * to form chains. Lookups take the reader/writer lock and then go through DoGetCount and
 * DoGetCertificate, which the concrete storage supplies; the memory storage keeps a vector of
 * copies it owns. Issuer searches test each candidate with IsIssuerCertificate, which compares
 * names and key identifiers and verifies no signature. The list of chain ends is cached: Add,
 * Remove and Clear mark it stale, and GetChainCount and GetChain have it rebuilt before they read
 * it.
 */
#include "pki/ZQCustomCertStorage.h"

#include <algorithm>

#include "common/ZQStrUtils.h"
#include "crypto/ZQHashFunction.h"

namespace zq {

// ---- lookup ----

bool TOmCertificateLookup::Matches(const TOmX509Certificate& ACert) const {
  // The two options together pick one of four name comparisons: strict or nonstrict, each on the
  // names themselves or on their string form.
  const bool Exact = Options.count(loExactMatch) > 0;
  const bool AsStrings = Options.count(loCompareRDNAsStrings) > 0;
  auto NameMatches = [&](const TOmRelativeDistinguishedName& AWanted,
                         const TOmRelativeDistinguishedName& AHave) {
    if (AsStrings)
      return Exact ? CompareRDNAsStrings(AWanted, AHave) : NonstrictCompareRDNAsStrings(AWanted, AHave);
    return Exact ? CompareRDN(AWanted, AHave) : NonstrictCompareRDN(AWanted, AHave);
  };
  const auto& Ext = ACert.GetExtensions();
  // Judges one criterion on its own. A lookup field whose criterion is not in Criteria is never
  // read, so setting IssuerRDN without lcIssuer has no effect.
  auto Test = [&](TZQLookupCriterion ACriterion) -> bool {
    switch (ACriterion) {
    case lcIssuer:
      return NameMatches(IssuerRDN, ACert.GetIssuerRDN());
    case lcSubject:
      return NameMatches(SubjectRDN, ACert.GetSubjectRDN());
    // Both ends of the validity period count as valid.
    case lcValidity:
      return ACert.GetValidFrom() <= ValidAt && ValidAt <= ACert.GetValidTo();
    case lcPublicKeyAlgorithm:
      return ACert.GetPublicKeyAlgorithm() == PublicKeyAlgorithm;
    case lcSignatureAlgorithm:
      return ACert.GetSignatureAlgorithm() == SignatureAlgorithm;
    // A maximum of 0 means no upper limit: with minimum 2048 and maximum 0, a 4096-bit key matches
    // and a 1024-bit key does not.
    case lcPublicKeySize: {
      const int Bits = ACert.GetPublicKeySize();
      return Bits >= PublicKeySizeMin && (PublicKeySizeMax == 0 || Bits <= PublicKeySizeMax);
    }
    // A certificate without the extension fails this criterion and the next one, whereas
    // lcKeyUsage lets it pass.
    case lcAuthorityKeyIdentifier:
      return Ext.IsIncluded(ceAuthorityKeyIdentifier) &&
             EqualBytes(Ext.AuthorityKeyIdentifier().KeyIdentifier, AuthorityKeyIdentifier);
    case lcSubjectKeyIdentifier:
      return Ext.IsIncluded(ceSubjectKeyIdentifier) &&
             EqualBytes(Ext.SubjectKeyIdentifier().KeyIdentifier, SubjectKeyIdentifier);
    case lcKeyUsage: {
      if (!Ext.IsIncluded(ceKeyUsage)) return true;
      const auto& KU = Ext.KeyUsage();
      return (!NeedDigitalSignature || KU.DigitalSignature) && (!NeedNonRepudiation || KU.NonRepudiation) &&
             (!NeedKeyEncipherment || KU.KeyEncipherment) && (!NeedKeyCertSign || KU.KeyCertSign);
    }
    // The address may stand in the subject name or in any rfc822Name of the subject alternative
    // name; one hit is enough.
    case lcEmail: {
      if (SameText(ACert.GetSubjectName().EMailAddress, EMailAddress)) return true;
      if (!Ext.IsIncluded(ceSubjectAlternativeName)) return false;
      for (const auto& N : Ext.SubjectAlternativeName().Content)
        if (N.NameType == gnRFC822Name && SameText(StringOf(N.Value), EMailAddress)) return true;
      return false;
    }
    case lcSerialNumber:
      return SerialNumberCorresponds(ACert, SerialNumber);
    case lcPublicKeyHash:
      return EqualBytes(TOmHashFunction::Hash(ZQ_ALGORITHM_DGST_SHA1, ACert.GetPublicKeyBlob().data(),
                                              ACert.GetPublicKeyBlob().size()),
                        PublicKeyHash);
    case lcCertificateHash:
      return EqualBytes(ACert.GetHashSHA1(), CertificateHash);
    }
    return false;
  };
  // A lookup without criteria matches everything. Without this line the result would depend on
  // loMatchAll, because the loop below would not run.
  if (Criteria.empty()) return true;
  const bool All = Options.count(loMatchAll) > 0;
  for (TZQLookupCriterion C : Criteria) {
    const bool Ok = Test(C);
    if (All && !Ok) return false;
    if (!All && Ok) return true;
  }
  // Getting here with loMatchAll means no criterion failed; without it, that none succeeded. The
  // value of All is the right answer in both cases.
  return All;
}

// ---- custom storage ----

TOmCustomCertStorage::TOmCustomCertStorage() = default;
TOmCustomCertStorage::~TOmCustomCertStorage() = default;

int TOmCustomCertStorage::GetCount() {
  TOmReadLock Lock(FSharedResource);
  return DoGetCount();
}

TOmX509Certificate* TOmCustomCertStorage::GetCertificate(int AIndex) {
  TOmReadLock Lock(FSharedResource);
  return DoGetCertificate(AIndex);
}

// Removes from the last index down, so the indexes still to be visited do not shift. The memory
// storage's Remove takes the write lock again while it is held here, so this relies on the lock
// letting its owner re-enter.
void TOmCustomCertStorage::Clear() {
  TOmWriteLock Lock(FSharedResource);
  for (int I = DoGetCount() - 1; I >= 0; --I) Remove(I);
  MarkChanged();
}

// Appends copies, private keys included, and leaves what the target already holds. Exporting to
// itself must return early: each Add would raise the count that the loop runs up to.
void TOmCustomCertStorage::ExportTo(TOmCustomCertStorage& AStorage) {
  if (&AStorage == this) return;
  TOmReadLock Lock(FSharedResource);
  for (int I = 0; I < DoGetCount(); ++I) AStorage.Add(DoGetCertificate(I), true);
}

void TOmCustomCertStorage::ImportFrom(TOmCustomCertStorage& AStorage) { AStorage.ExportTo(*this); }

int TOmCustomCertStorage::IndexOf(const TOmX509Certificate& ACertificate) {
  TOmReadLock Lock(FSharedResource);
  for (int I = 0; I < DoGetCount(); ++I) {
    const TOmX509Certificate* C = DoGetCertificate(I);
    if (C && EqualBytes(C->GetCertificateBinary(), ACertificate.GetCertificateBinary())) return I;
  }
  return -1;
}

// The attributes may come in a different order, since each issuer attribute is searched for in the
// whole subject: C, O, CN matches CN, C, O. Equal counts are required first, so a subject with an
// extra attribute is refused.
bool TOmCustomCertStorage::IsIssuerCertificate(const TOmX509Certificate& ACert,
                                               const TOmX509Certificate& ACandidate, bool AStrict) {
  const auto& Issuer = ACert.GetIssuerRDN();
  const auto& Subject = ACandidate.GetSubjectRDN();
  if (Issuer.GetCount() != Subject.GetCount()) return false;
  for (int I = 0; I < Issuer.GetCount(); ++I) {
    bool Found = false;
    for (int J = 0; J < Subject.GetCount() && !Found; ++J)
      Found = EqualBytes(Issuer.GetOID(I), Subject.GetOID(J)) &&
              EqualBytes(Issuer.GetValue(I), Subject.GetValue(J));
    if (!Found) return false;
  }
  if (AStrict && ACandidate.GetExtensions().IsIncluded(ceSubjectKeyIdentifier) &&
      ACert.GetExtensions().IsIncluded(ceAuthorityKeyIdentifier)) {
    const TBytes& AKI = ACert.GetExtensions().AuthorityKeyIdentifier().KeyIdentifier;
    // An authority key identifier extension may lack the keyIdentifier field. It is then empty,
    // and the name match alone decides.
    if (!AKI.empty() && !EqualBytes(AKI, ACandidate.GetExtensions().SubjectKeyIdentifier().KeyIdentifier))
      return false;
  }
  return true;
}

// Expects the caller to hold the lock, so BuildChain and BuildAllChains can use it under theirs.
// The hash comparison keeps a self-signed certificate, whose issuer name is its own subject, from
// being returned as its own issuer.
int TOmCustomCertStorage::GetIssuerCertificateLocked(const TOmX509Certificate& ACertificate) {
  const bool Strict = FOptions.count(csoStrictChainBuilding) > 0;
  const TBytes Own = ACertificate.GetHashMD5();
  for (int I = 0; I < DoGetCount(); ++I) {
    const TOmX509Certificate* C = DoGetCertificate(I);
    if (!C || C->IsEmpty()) continue;
    if (IsIssuerCertificate(ACertificate, *C, Strict) && !EqualBytes(C->GetHashMD5(), Own)) return I;
  }
  return -1;
}

int TOmCustomCertStorage::GetIssuerCertificate(const TOmX509Certificate& ACertificate) {
  TOmReadLock Lock(FSharedResource);
  return GetIssuerCertificateLocked(ACertificate);
}

// Appends to AList without clearing it, so one list can gather issuers from several calls. The
// pointers belong to this storage.
void TOmCustomCertStorage::GetIssuerCertificates(const TOmX509Certificate& ACertificate,
                                                 std::vector<TOmX509Certificate*>& AList,
                                                 bool AExcludeDuplicates) {
  TOmReadLock Lock(FSharedResource);
  const bool Strict = FOptions.count(csoStrictChainBuilding) > 0;
  const TBytes Own = ACertificate.GetHashMD5();
  for (int I = 0; I < DoGetCount(); ++I) {
    TOmX509Certificate* C = DoGetCertificate(I);
    if (!C || C->IsEmpty() || !IsIssuerCertificate(ACertificate, *C, Strict) ||
        EqualBytes(C->GetHashMD5(), Own))
      continue;
    if (AExcludeDuplicates && std::any_of(AList.begin(), AList.end(), [&](const TOmX509Certificate* X) {
          return X->SameCertificate(*C);
        }))
      continue;
    AList.push_back(C);
  }
}

// An index out of range gives an empty chain, because the first lookup returns null. With a leaf
// at 0, its issuer at 2 and a self-signed root at 1, the walk visits 0, 2, 1 and stops at the
// root.
std::unique_ptr<TOmX509CertificateChain> TOmCustomCertStorage::BuildChain(int AIndex) {
  TOmReadLock Lock(FSharedResource);
  auto Chain = std::make_unique<TOmX509CertificateChain>();
  const TOmX509Certificate* Current = DoGetCertificate(AIndex);
  std::vector<bool> Seen(static_cast<size_t>(std::max(DoGetCount(), 0)), false);
  int Index = AIndex;
  // Every step visits a certificate not visited before, so the walk ends even on cyclic
  // issuer relations (A issued by B, B issued by A).
  while (Current && !Seen[static_cast<size_t>(Index)]) {
    Seen[static_cast<size_t>(Index)] = true;
    if (!Chain->Add(*Current) || Current->SelfSigned()) break;
    Index = GetIssuerCertificateLocked(*Current);
    Current = Index >= 0 ? DoGetCertificate(Index) : nullptr;
  }
  return Chain;
}

// Marks each certificate that issued another one here; the unmarked ones are the chain ends. If 0
// is issued by 1 and 1 by the self-signed 2, then 1 and 2 are marked and FChains is {0}. The write
// lock is needed because FChains and the flag change.
void TOmCustomCertStorage::BuildAllChains() {
  TOmWriteLock Lock(FSharedResource);
  if (!FRebuildChains) return;
  const int Count = DoGetCount();
  std::vector<bool> IsIssuer(static_cast<size_t>(std::max(Count, 0)), false);
  for (int I = 0; I < Count; ++I) {
    const TOmX509Certificate* C = DoGetCertificate(I);
    if (!C || C->IsEmpty()) continue;
    const int Issuer = GetIssuerCertificateLocked(*C);
    if (Issuer >= 0) IsIssuer[static_cast<size_t>(Issuer)] = true;
  }
  FChains.clear();
  for (int I = 0; I < Count; ++I)
    if (!IsIssuer[static_cast<size_t>(I)]) FChains.push_back(I);
  FRebuildChains = false;
}

int TOmCustomCertStorage::GetChainCount() {
  BuildAllChains();
  TOmReadLock Lock(FSharedResource);
  return static_cast<int>(FChains.size());
}

int TOmCustomCertStorage::GetChain(int AIndex) {
  BuildAllChains();
  TOmReadLock Lock(FSharedResource);
  if (AIndex < 0 || static_cast<size_t>(AIndex) >= FChains.size()) return -1;
  return FChains[static_cast<size_t>(AIndex)];
}

int TOmCustomCertStorage::FindFirst(TOmCertificateLookup& ALookup) {
  ALookup.LastIndex = -1;
  return FindNext(ALookup);
}

// Resumes after LastIndex, so the same lookup object must be passed from call to call. Adding or
// removing certificates in between can shift the positions it relies on.
int TOmCustomCertStorage::FindNext(TOmCertificateLookup& ALookup) {
  TOmReadLock Lock(FSharedResource);
  for (int I = ALookup.LastIndex + 1; I < DoGetCount(); ++I) {
    const TOmX509Certificate* C = DoGetCertificate(I);
    if (C && !C->IsEmpty() && ALookup.Matches(*C)) {
      ALookup.LastIndex = I;
      return I;
    }
  }
  // Puts the position past the end, so another FindNext reports -1 again instead of starting over.
  ALookup.LastIndex = DoGetCount();
  return -1;
}

// ---- memory storage ----

TOmMemoryCertStorage::~TOmMemoryCertStorage() {
  // First to last, as the certificates were added.
  for (auto& C : FCertificateList) C.reset();
}

TOmX509Certificate* TOmMemoryCertStorage::DoGetCertificate(int AIndex) {
  if (AIndex < 0 || AIndex >= DoGetCount()) return nullptr;
  return FCertificateList[static_cast<size_t>(AIndex)].get();
}

// A null certificate is ignored. The copy uses this storage's provider manager when one is set,
// else the certificate's own. It is fully built before the write lock is taken, so readers wait
// only for the insertion.
void TOmMemoryCertStorage::Add(const TOmX509Certificate* ACertificate, bool ACopyPrivateKey) {
  if (!ACertificate) return;
  auto Copy = std::make_unique<TOmX509Certificate>(
      GetCryptoProviderManager() ? GetCryptoProviderManager() : ACertificate->GetCryptoProviderManager(),
      ACertificate->GetCryptoProvider());
  ACertificate->Clone(*Copy, ACopyPrivateKey);
  Copy->SetCertStorage(this);
  TOmWriteLock Lock(GetSharedResource());
  FCertificateList.push_back(std::move(Copy));
  MarkChanged();
}

// Erasing destroys the certificate, so pointers obtained earlier from GetCertificate dangle, and
// later certificates move down by one index. An index out of range removes nothing.
void TOmMemoryCertStorage::Remove(int AIndex) {
  TOmWriteLock Lock(GetSharedResource());
  if (AIndex >= 0 && AIndex < DoGetCount()) FCertificateList.erase(FCertificateList.begin() + AIndex);
  MarkChanged();
}

} // namespace zq
