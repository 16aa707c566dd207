#pragma once

// The user's certificate store for the command line: opening it (the NSS database, with the
// system provider registered), the list entry text the dialog shows for a certificate, the alias
// search, and `quillet-cli certs`.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "pki/ZQWinCertStorage.h"

namespace zq {
class TZQNSSStore;
}

namespace zq::cli {

// "Subject: <subject CN>, Issuer: <issuer CN>".
std::string CertificateListEntry(const TOmX509Certificate& ACert);

// The index of the first certificate whose list entry contains AAlias, compared in upper case;
// -1 when none does or AAlias is empty.
int FindCertificateByAlias(TOmCustomCertStorage& AStorage, const std::string& AAlias);

// The system store open for one command: the database (ADirectory, or the user's), made the
// process's store, with the system provider registered, and the storage over its "My" store.
// The destructor frees the storage's certificates, then shuts the database down, in that order.
class TSystemStoreSession {
public:
  explicit TSystemStoreSession(const std::string& ADirectory);
  ~TSystemStoreSession();
  TSystemStoreSession(const TSystemStoreSession&) = delete;
  TSystemStoreSession& operator=(const TSystemStoreSession&) = delete;

  TOmWinCertStorage& GetStorage() noexcept { return *FStorage; }
  TZQNSSStore& GetStore() noexcept { return *FStore; }
  // PINs for the tokens come from this file (one trailing line end ignored); without one no
  // PIN can be given and a token that needs one fails at once.
  void SetPinFile(const std::string& AFileName);

private:
  std::unique_ptr<TZQNSSStore> FStore;
  std::unique_ptr<TOmWinCertStorage> FStorage;
};

// Adds copies of the issuers the store holds for the certificate at AIndex (without keys), so
// that a signature carries its chain.
void AddStoreChain(TOmWinCertStorage& AStore, int AIndex, TOmCustomCertStorage& ADest);

// `certs [--json] [--nssdb DIR]`: the store's certificates with a private key.
int CmdCerts(const std::vector<std::string>& AArgs, std::ostream& AOut, std::ostream& AErr);

} // namespace zq::cli
