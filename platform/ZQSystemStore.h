#pragma once

// The user's system certificate store and the key service behind it, as the certificate
// storage and the system crypto provider see them. On Linux the store is the user's NSS
// database, with the PKCS#11 modules (smart cards) registered in it; the implementation lives in
// ZQNSS and is the only code that touches NSS. Everything here is plain C++ so that the layers
// above build and test without NSS.
//
// Handles stand for certificate references (the CryptoAPI certificate context): every handle a
// store hands out is the receiver's to free, and a duplicate is a new reference to the same
// certificate.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/ZQUtils.h"

namespace zq {

ZQ_DECLARE_ERROR(EOmSystemStoreError, EFerrotypeError);

// Codes carried by EOmSystemStoreError.
constexpr int ZQ_SYSSTORE_ERROR_OPEN_FAILED = 1;
constexpr int ZQ_SYSSTORE_ERROR_INVALID_HANDLE = 2;
constexpr int ZQ_SYSSTORE_ERROR_KEY_NOT_FOUND = 3;
// No PIN was available (no prompt, or the user cancelled): nothing was sent to the token.
constexpr int ZQ_SYSSTORE_ERROR_PIN_CANCELLED = 4;
// The token refused the PIN; it was sent once and is not sent again.
constexpr int ZQ_SYSSTORE_ERROR_PIN_INCORRECT = 5;
constexpr int ZQ_SYSSTORE_ERROR_SIGNING_FAILED = 6;
constexpr int ZQ_SYSSTORE_ERROR_UNSUPPORTED = 7;

using TZQCertHandle = uint64_t;

// Asks for the PIN (or password) of the named token. Returns false when none can be given (no
// display, the user cancelled); it is asked at most once per token and signature.
using TZQPinPrompt = std::function<bool(const std::string& ATokenName, TSecureBytes& APin)>;

// How a finished digest is to be signed.
struct TZQSystemSignParams {
  // The digest algorithm, as DER contents octets of its OID.
  TBytes HashOID;
  // RSASSA-PSS (RFC 8017 §8.1) instead of PKCS#1 v1.5 with a DigestInfo (§8.2).
  bool PSS = false;
  TBytes MGFHashOID;
  uint32_t SaltLength = 0;
};

class TZQSystemStore {
public:
  virtual ~TZQSystemStore() = default;

  // The certificates of the personal store that have a private key, in a deterministic order,
  // each the same certificate once. Listing never logs in to a token.
  virtual std::vector<TZQCertHandle> EnumCertificates() = 0;
  virtual TZQCertHandle DuplicateCertificate(TZQCertHandle AHandle) = 0;
  // Unknown handles (and handles outliving the store's shutdown) are ignored.
  virtual void FreeCertificate(TZQCertHandle AHandle) noexcept = 0;
  virtual TBytes GetEncoded(TZQCertHandle AHandle) = 0;
  // The nickname the database gives the certificate.
  virtual std::string GetFriendlyName(TZQCertHandle AHandle) = 0;
  // The token that holds the certificate's key ("NSS Certificate DB" for the soft token).
  virtual std::string GetTokenName(TZQCertHandle AHandle) = 0;
  // Answered without logging in.
  virtual bool HasPrivateKey(TZQCertHandle AHandle) = 0;
  // The encodings of the certificate's issuers that the store holds, nearest first (the
  // certificate itself not included), for the chain a signature carries.
  virtual std::vector<TBytes> GetIssuerChain(TZQCertHandle AHandle) = 0;
  // Signs a finished digest with the certificate's private key. APin, when given, is the PIN of
  // the key's token; otherwise the store's prompt is asked. A PIN the token refuses is never
  // sent a second time. An RSA key gives the PKCS#1 signature; an elliptic-curve key gives the
  // raw r‖s the token makes (each half as long as the curve's order), not a DER value.
  virtual TBytes SignDigest(TZQCertHandle AHandle, TByteSpan ADigest, const TZQSystemSignParams& AParams,
                            const TSecureBytes* APin) = 0;

  void SetPinPrompt(TZQPinPrompt APrompt) { FPinPrompt = std::move(APrompt); }
  const TZQPinPrompt& GetPinPrompt() const noexcept { return FPinPrompt; }

private:
  TZQPinPrompt FPinPrompt;
};

// The process's system store: null until the front end opens one (a platform or a run without
// a store simply has none). Not owned.
TZQSystemStore* GetSystemStore() noexcept;
void SetSystemStore(TZQSystemStore* AStore) noexcept;

} // namespace zq
