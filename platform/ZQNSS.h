#pragma once

// The system store over the user's NSS database. The CryptoAPI calls a Windows store makes map
// to NSS as follows:
//
//   CertOpenStore("My")                 NSS_InitContext on the database directory (read-only)
//   CertEnumCertificatesInStore         PK11_ListCerts(PK11CertListUser): certificates with a key
//   CertDuplicateCertificateContext     CERT_DupCertificate
//   CertFreeCertificateContext          CERT_DestroyCertificate
//   CertGetCertificateContextProperty   CERTCertificate::nickname (friendly name),
//     (friendly name, key provider info) the slot's token name, PK11_IsUserCert-style key test
//   CryptAcquireContext + PIN params    PK11_FindKeyByAnyCert with a password callback
//   CryptCreateHash/SetHashParam/       SGN_Digest (PKCS#1 v1.5, DigestInfo built by NSS), or
//     CryptSignHash                     PK11_SignWithMechanism(CKM_RSA_PKCS_PSS) for PSS
//   CertGetCertificateChain             CERT_CertChainFromCert (issuers the database holds)
//   CertCloseStore                      NSS_ShutdownContext (explicit, never from a static
//                                       destructor: modules such as SoftHSM2 crash when shut
//                                       down after other libraries' exit handlers)
//
// A missing database is an empty store. The password callback answers only while a signature
// is being made, and never answers a retry: a refused PIN is not sent twice.

#include <memory>
#include <string>

#include "platform/ZQSystemStore.h"

namespace zq {

class TZQNSSStore : public TZQSystemStore {
public:
  // ADirectory as NSS takes it ("sql:/path" or a plain path); empty means the user's database
  // sql:$HOME/.pki/nssdb. Raises EOmSystemStoreError when an existing database cannot be opened.
  explicit TZQNSSStore(const std::string& ADirectory = {});
  ~TZQNSSStore() override;
  TZQNSSStore(const TZQNSSStore&) = delete;
  TZQNSSStore& operator=(const TZQNSSStore&) = delete;

  // The user's database directory, "sql:$HOME/.pki/nssdb".
  static std::string DefaultDirectory();

  // Frees every certificate reference still held and closes the database; later calls on the
  // store find nothing. Called by the destructor when not called before.
  void Shutdown() noexcept;
  // False when no database exists at the directory (the store is empty).
  bool GetIsOpen() const noexcept;

  std::vector<TZQCertHandle> EnumCertificates() override;
  TZQCertHandle DuplicateCertificate(TZQCertHandle AHandle) override;
  void FreeCertificate(TZQCertHandle AHandle) noexcept override;
  TBytes GetEncoded(TZQCertHandle AHandle) override;
  std::string GetFriendlyName(TZQCertHandle AHandle) override;
  std::string GetTokenName(TZQCertHandle AHandle) override;
  bool HasPrivateKey(TZQCertHandle AHandle) override;
  std::vector<TBytes> GetIssuerChain(TZQCertHandle AHandle) override;
  TBytes SignDigest(TZQCertHandle AHandle, TByteSpan ADigest, const TZQSystemSignParams& AParams,
                    const TSecureBytes* APin) override;

private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

} // namespace zq
