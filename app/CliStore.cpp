/*
 * Opens the process-wide certificate store for one command and reads certificates out of it.
 * TSystemStoreSession owns the database and the storage over it; other code reaches the database
 * through the global pointer the session sets, as AddStoreChain does with GetSystemStore.
 * Certificate pointers handed out by the storage, and indexes into it, are of use only while the
 * session lives. CmdCerts shows the whole path: parse arguments, open a session, collect, print.
 */
#include "app/CliStore.h"

#include "app/CliCert.h"
#include "common/ZQStrUtils.h"
#include "crypto/ZQCryptoProvWin32.h"
#include "platform/ZQNSS.h"

namespace zq::cli {

std::string CertificateListEntry(const TOmX509Certificate& ACert) {
  return "Subject: " + ACert.GetSubjectName().CommonName + ", Issuer: " + ACert.GetIssuerName().CommonName;
}

// The search covers the whole entry text, labels included: "ann" finds "Subject: Anna, Issuer:
// CA", but "issuer" matches the first certificate whatever its names. Null entries are skipped yet
// still counted, so the result indexes AStorage directly.
int FindCertificateByAlias(TOmCustomCertStorage& AStorage, const std::string& AAlias) {
  if (AAlias.empty()) return -1;
  const std::string Needle = UpperCase(AAlias);
  for (int I = 0; I < AStorage.GetCount(); ++I)
    if (const TOmX509Certificate* Cert = AStorage.GetCertificate(I))
      if (UpperCase(CertificateListEntry(*Cert)).find(Needle) != std::string::npos) return I;
  return -1;
}

TSystemStoreSession::TSystemStoreSession(const std::string& ADirectory)
    : FStore(std::make_unique<TZQNSSStore>(ADirectory)) {
  // Only the raw pointer is registered; FStore stays the owner, so the destructor has to clear it
  // again.
  SetSystemStore(FStore.get());
  RegisterWin32CryptoProvider();
  FStorage = std::make_unique<TOmWinCertStorage>();
  FStorage->SetSystemStores({"My"});
}

TSystemStoreSession::~TSystemStoreSession() {
  FStorage.reset();
  SetSystemStore(nullptr);
  FStore->Shutdown();
}

void TSystemStoreSession::SetPinFile(const std::string& AFileName) {
  const TSecureString Pin = ReadPasswordFile(AFileName);
  auto Bytes = std::make_shared<TSecureBytes>(Pin.begin(), Pin.end());
  // The lambda shares the PIN buffer, so it outlives this call. It ignores the name it is given
  // and answers every prompt with the same PIN.
  FStore->SetPinPrompt([Bytes](const std::string&, TSecureBytes& APin) {
    APin = *Bytes;
    return true;
  });
}

void AddStoreChain(TOmWinCertStorage& AStore, int AIndex, TOmCustomCertStorage& ADest) {
  TZQSystemStore* Store = GetSystemStore();
  const TOmX509Certificate* Cert = AStore.GetCertificate(AIndex);
  if (!Store || !Cert || Cert->GetCertHandle() == 0) return;
  for (const TBytes& DER : Store->GetIssuerChain(Cert->GetCertHandle())) {
    TOmX509Certificate Issuer;
    try {
      Issuer.LoadFromBuffer(DER);
    } catch (const EFerrotypeError&) {
      // An issuer that cannot be parsed is left out and the rest of the chain is still added.
      continue;
    }
    ADest.Add(&Issuer, false);
  }
}

int CmdCerts(const std::vector<std::string>& AArgs, std::ostream& AOut, std::ostream& AErr) {
  bool Json = false;
  std::string Directory;
  for (size_t I = 0; I < AArgs.size(); ++I) {
    if (AArgs[I] == "--json") {
      Json = true;
    } else if (AArgs[I] == "--nssdb" && I + 1 < AArgs.size()) {
      Directory = AArgs[++I];
    } else {
      // Also reached when --nssdb is the last argument, as it then has no value.
      AErr << "quillet-cli: certs: unexpected argument: " << AArgs[I] << "\n"
           << "Try 'quillet-cli --help'.\n";
      return 2;
    }
  }
  TSystemStoreSession Session(Directory);
  TOmWinCertStorage& Storage = Session.GetStorage();
  std::vector<const TOmX509Certificate*> Certificates;
  std::vector<TCertFields> Fields;
  for (int I = 0; I < Storage.GetCount(); ++I) {
    const TOmX509Certificate* Cert = Storage.GetCertificate(I);
    if (!Cert || Cert->IsEmpty()) continue;
    Certificates.push_back(Cert);
    // Fields runs parallel to Certificates, one entry each. The token is looked up by the storage
    // index I, which differs from the list position once an entry was skipped.
    Fields.push_back({{"entry", CertificateListEntry(*Cert)},
                      {"nickname", Cert->GetFriendlyName()},
                      {"token", Storage.GetTokenName(I)}});
  }
  if (!Json && Certificates.empty()) {
    AOut << "no certificates with a private key\n";
    return 0;
  }
  PrintCertificates(AOut, Certificates, Json, &Fields);
  return 0;
}

} // namespace zq::cli
