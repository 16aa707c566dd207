/*
 * Offers the certificates of an NSS database as numbered handles and signs digests with their
 * private keys. A handle owns one certificate reference in a map guarded by a mutex; methods take
 * a reference of their own under the lock and use it after unlocking, so a concurrent
 * FreeCertificate cannot pull the certificate away. SignDigest sends a per-call session through
 * NSS to the password callback, then reads it back to choose the error and to remember a refused
 * PIN for later calls. Certificate references have to be released before the NSS context is
 * closed, the order Shutdown keeps.
 */
#include "platform/ZQNSS.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <utility>

#include <cert.h>
#include <cryptohi.h>
#include <keyhi.h>
#include <nss.h>
#include <pk11pub.h>
#include <prerror.h>
#include <secerr.h>
#include <secoid.h>

namespace zq {

namespace {

// RAII owners for the NSS objects this unit holds, with NSS's own destroy functions.
struct TCertListDeleter {
  // Destroying the list also releases the certificates in it, so one that must outlive the list
  // has to be duplicated first.
  void operator()(CERTCertList* AList) const noexcept { CERT_DestroyCertList(AList); }
};
struct TPrivateKeyDeleter {
  void operator()(SECKEYPrivateKey* AKey) const noexcept { SECKEY_DestroyPrivateKey(AKey); }
};
struct TCertDeleter {
  // Drops one reference; the certificate itself is freed with its last one.
  void operator()(CERTCertificate* ACert) const noexcept { CERT_DestroyCertificate(ACert); }
};
using PCertList = std::unique_ptr<CERTCertList, TCertListDeleter>;
using PPrivateKey = std::unique_ptr<SECKEYPrivateKey, TPrivateKeyDeleter>;
using PCert = std::unique_ptr<CERTCertificate, TCertDeleter>;

[[noreturn]] void Fail(int ACode, const std::string& AMessage) { throw EOmSystemStoreError(ACode, AMessage); }

std::string LastNSSError() {
  // NSS keeps this code per thread and later calls may overwrite it, so the text has to be built
  // right after the failing call.
  const PRErrorCode Code = PORT_GetError();
  const char* Name = PR_ErrorToName(Code);
  const char* Text = PR_ErrorToString(Code, PR_LANGUAGE_I_DEFAULT);
  std::string Result = Name ? Name : "NSS error " + std::to_string(Code);
  if (Text && *Text) Result += std::string(": ") + Text;
  return Result;
}

// The directory part of an NSS configuration string ("sql:/a/b" → "/a/b").
std::string DatabasePath(const std::string& AConfig) {
  // Only the file checks need the bare path; NSS is given the string with its prefix. A string
  // without a known prefix is returned unchanged.
  for (const char* Prefix : {"sql:", "dbm:", "extern:", "rdb:"}) {
    const size_t N = std::strlen(Prefix);
    if (AConfig.compare(0, N, Prefix) == 0) return AConfig.substr(N);
  }
  return AConfig;
}

bool FileExists(const std::string& APath) {
  struct stat St {};
  // Any stat failure counts as absent, a path that may not be searched included.
  return ::stat(APath.c_str(), &St) == 0;
}

// One signature's dealings with the password callback.
struct TPinSession {
  // When set, this PIN is used for whichever token asks and the prompt is not called.
  const TSecureBytes* Pin = nullptr;
  const TZQPinPrompt* Prompt = nullptr;
  // PINs a token refused earlier in this process, never sent to that token again.
  const std::vector<std::pair<std::string, TSecureBytes>>* RefusedBefore = nullptr;
  // Tokens that have asked once, including those that got no PIN, so the user is not prompted
  // twice for one token in a signature.
  std::set<std::string> Asked;
  // The PIN handed to NSS for each token, kept to answer a repeated login and to identify the PIN
  // if it is refused.
  std::map<std::string, TSecureBytes> Sent;
  // The token that refused the PIN sent to it ("" when none did).
  std::string Refused;
  // Set when there is no prompt, when the prompt returns false, or when the PIN holds a NUL.
  bool Cancelled = false;
  // Set when the PIN equals one this token refused in an earlier call.
  bool Withheld = false;
};

// A copy NSS owns: it wipes and frees the returned string.
char* PinForNSS(const TSecureBytes& APin) {
  // Allocated with NSS's allocator because NSS frees it; the extra octet holds the terminator. A
  // null result reaches NSS as no password.
  auto* Result = static_cast<char*>(PORT_Alloc(APin.size() + 1));
  if (!Result) return nullptr;
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // octets.
  if (!APin.empty()) std::memcpy(Result, APin.data(), APin.size());
  Result[APin.size()] = '\0';
  return Result;
}

// NSS calls this whenever a token needs a login. Listing passes no session, so it never logs
// in. Each token is given one PIN at most: a retry means the token refused what was sent, and
// nothing is sent a second time. A key marked CKA_ALWAYS_AUTHENTICATE (PIV, qualified-signature
// cards) asks again, not as a retry, for the login of each signature (PKCS#11 v2.40 §4.9,
// CKU_CONTEXT_SPECIFIC): it gets the PIN the token has already accepted, never a new one.
char* PasswordCallback(PK11SlotInfo* ASlot, PRBool ARetry, void* AArg) {
  auto* Session = static_cast<TPinSession*>(AArg);
  if (!Session) return nullptr;
  const char* TokenName = ASlot ? PK11_GetTokenName(ASlot) : nullptr;
  const std::string Token = TokenName ? TokenName : "";
  const auto Accepted = Session->Sent.find(Token);
  // A refusal is recorded only if a PIN went to this token; returning null ends NSS's login
  // attempts.
  if (ARetry) {
    if (Accepted != Session->Sent.end()) Session->Refused = Token;
    return nullptr;
  }
  // insert fails from the second request on. If the first one sent a PIN that was not refused, the
  // same PIN is repeated; if it was cancelled or withheld, Sent has no entry and the answer is
  // null.
  if (!Session->Asked.insert(Token).second)
    return Accepted != Session->Sent.end() && Session->Refused != Token ? PinForNSS(Accepted->second)
                                                                        : nullptr;
  TSecureBytes Pin;
  if (Session->Pin) {
    Pin = *Session->Pin;
  } else if (!Session->Prompt || !*Session->Prompt || !(*Session->Prompt)(Token, Pin)) {
    Session->Cancelled = true;
    return nullptr;
  }
  if (Session->RefusedBefore)
    for (const auto& [RefusedToken, RefusedPin] : *Session->RefusedBefore)
      if (RefusedToken == Token && RefusedPin == Pin) {
        // Both token and PIN have to match, so a corrected PIN still goes out, as does the same
        // PIN to another token. Repeating a known bad PIN could use up a card's remaining tries
        // and lock it.
        Session->Withheld = true;
        return nullptr;
      }
  // A PIN cannot hold a NUL: NSS takes a C string.
  if (std::find(Pin.begin(), Pin.end(), uint8_t{0}) != Pin.end()) {
    Session->Cancelled = true;
    return nullptr;
  }
  // Stored before NSS sees the PIN, since the retry call looks here to tell whether one was
  // refused.
  Session->Sent[Token] = Pin;
  return PinForNSS(Pin);
}

// Ties a hash's OID tag to its PKCS#11 digest mechanism and its MGF1 variant. PSS may take Hash
// from one row and MGF from another.
struct THashMechanism {
  SECOidTag Tag;
  CK_MECHANISM_TYPE Hash;
  CK_RSA_PKCS_MGF_TYPE MGF;
};

// Returns a row of a static table, so the pointer stays valid, or null for a hash not listed,
// including the unknown tag that TagOfOID can return.
const THashMechanism* FindHashMechanism(SECOidTag ATag) {
  static const THashMechanism Table[] = {
      {SEC_OID_SHA1, CKM_SHA_1, CKG_MGF1_SHA1},      {SEC_OID_SHA224, CKM_SHA224, CKG_MGF1_SHA224},
      {SEC_OID_SHA256, CKM_SHA256, CKG_MGF1_SHA256}, {SEC_OID_SHA384, CKM_SHA384, CKG_MGF1_SHA384},
      {SEC_OID_SHA512, CKM_SHA512, CKG_MGF1_SHA512},
  };
  for (const auto& Entry : Table)
    if (Entry.Tag == ATag) return &Entry;
  return nullptr;
}

// Takes the OID's contents octets without tag and length. The const_cast is there because SECItem
// has no const form; the lookup only reads.
SECOidTag TagOfOID(TByteSpan AOID) {
  SECItem Item{siBuffer, const_cast<unsigned char*>(AOID.data()), static_cast<unsigned int>(AOID.size())};
  return SECOID_FindOIDTag(&Item);
}

} // namespace

struct TZQNSSStore::TImpl {
  // Guards the handle map, the counter and the refused PINs. It is not recursive, so a holder must
  // not call Take.
  std::mutex Lock;
  NSSInitContext* Context = nullptr;
  std::map<TZQCertHandle, CERTCertificate*> Handles;
  // Counts up and does not go back to freed values, so a stale handle is reported as invalid
  // instead of reaching another certificate.
  TZQCertHandle NextHandle = 1;
  // Filled by SignDigest and kept for the life of the store object; Shutdown does not clear it.
  std::vector<std::pair<std::string, TSecureBytes>> RefusedPins;

  // The caller must hold Lock and gives its certificate reference to the map.
  TZQCertHandle AddLocked(CERTCertificate* ACert) {
    const TZQCertHandle Handle = NextHandle++;
    Handles.emplace(Handle, ACert);
    return Handle;
  }
  // A new reference to the handle's certificate, owned by the caller.
  PCert Take(TZQCertHandle AHandle) {
    std::lock_guard Guard(Lock);
    const auto It = Handles.find(AHandle);
    if (It == Handles.end()) Fail(ZQ_SYSSTORE_ERROR_INVALID_HANDLE, "Invalid certificate handle");
    // Duplicated while the lock is held, so the map's reference cannot be dropped between the
    // lookup and this call.
    return PCert(CERT_DupCertificate(It->second));
  }
};

TZQNSSStore::TZQNSSStore(const std::string& ADirectory) : FImpl(std::make_unique<TImpl>()) {
  const std::string Config = ADirectory.empty() ? DefaultDirectory() : ADirectory;
  const std::string Path = DatabasePath(Config);
  // A missing database is not an error: the store stays closed, GetIsOpen returns false and
  // enumeration returns nothing.
  if (!FileExists(Path + "/cert9.db") && !FileExists(Path + "/cert8.db")) return;
  // The callback is global to NSS, not bound to this context, which is why its state travels in
  // the argument of each call.
  PK11_SetPasswordFunc(PasswordCallback);
  // A context of its own can be closed without shutting NSS down for other users in the process.
  FImpl->Context = NSS_InitContext(Config.c_str(), "", "", "secmod.db", nullptr,
                                   NSS_INIT_READONLY | NSS_INIT_NOROOTINIT | NSS_INIT_OPTIMIZESPACE);
  if (!FImpl->Context)
    Fail(ZQ_SYSSTORE_ERROR_OPEN_FAILED,
         "Failed to open the certificate database " + Config + ": " + LastNSSError());
}

TZQNSSStore::~TZQNSSStore() { Shutdown(); }

std::string TZQNSSStore::DefaultDirectory() {
  const char* Home = std::getenv("HOME");
  // With HOME unset this becomes "sql:/.pki/nssdb".
  return std::string("sql:") + (Home ? Home : "") + "/.pki/nssdb";
}

// May run more than once: the map is emptied and the context nulled, so the destructor finds
// nothing left after an explicit call. Handles given out earlier are invalid from then on.
void TZQNSSStore::Shutdown() noexcept {
  std::lock_guard Guard(FImpl->Lock);
  for (auto& [Handle, Cert] : FImpl->Handles) CERT_DestroyCertificate(Cert);
  FImpl->Handles.clear();
  if (FImpl->Context) {
    NSS_ShutdownContext(FImpl->Context);
    FImpl->Context = nullptr;
  }
}

bool TZQNSSStore::GetIsOpen() const noexcept { return FImpl->Context != nullptr; }

// Each call creates new handles, even for certificates listed before, and each handle needs its
// own FreeCertificate.
std::vector<TZQCertHandle> TZQNSSStore::EnumCertificates() {
  if (!FImpl->Context) return {};
  // No password argument: tokens that need a login are listed with what they show without one.
  PCertList List(PK11_ListCerts(PK11CertListUser, nullptr));
  if (!List) return {};
  struct TEntry {
    std::string Nickname;
    TBytes DER;
    // Borrowed from List, which stays alive until the method returns.
    CERTCertificate* Cert;
  };
  std::vector<TEntry> Entries;
  for (CERTCertListNode* Node = CERT_LIST_HEAD(List.get()); !CERT_LIST_END(Node, List.get());
       Node = CERT_LIST_NEXT(Node)) {
    CERTCertificate* Cert = Node->cert;
    TBytes DER(Cert->derCert.data, Cert->derCert.data + Cert->derCert.len);
    // The same certificate can appear more than once, for instance on two tokens; the first one
    // met is kept.
    const bool Seen =
        std::any_of(Entries.begin(), Entries.end(), [&](const TEntry& E) { return E.DER == DER; });
    if (Seen) continue;
    Entries.push_back({Cert->nickname ? Cert->nickname : "", std::move(DER), Cert});
  }
  // Makes the order independent of how NSS lists the tokens. Equal nicknames fall back to the DER,
  // which is distinct after the duplicate check, so there are no ties.
  std::sort(Entries.begin(), Entries.end(), [](const TEntry& A, const TEntry& B) {
    return A.Nickname != B.Nickname ? A.Nickname < B.Nickname : A.DER < B.DER;
  });
  std::vector<TZQCertHandle> Result;
  std::lock_guard Guard(FImpl->Lock);
  // Duplicated because List releases its own references on return.
  for (const auto& Entry : Entries) Result.push_back(FImpl->AddLocked(CERT_DupCertificate(Entry.Cert)));
  return Result;
}

TZQCertHandle TZQNSSStore::DuplicateCertificate(TZQCertHandle AHandle) {
  // Take locks and unlocks the mutex itself, so it has to finish before the guard below is made.
  PCert Cert = FImpl->Take(AHandle);
  std::lock_guard Guard(FImpl->Lock);
  return FImpl->AddLocked(Cert.release());
}

void TZQNSSStore::FreeCertificate(TZQCertHandle AHandle) noexcept {
  std::lock_guard Guard(FImpl->Lock);
  const auto It = FImpl->Handles.find(AHandle);
  // Unknown handles are ignored, so freeing one twice does nothing.
  if (It == FImpl->Handles.end()) return;
  CERT_DestroyCertificate(It->second);
  FImpl->Handles.erase(It);
}

TBytes TZQNSSStore::GetEncoded(TZQCertHandle AHandle) {
  PCert Cert = FImpl->Take(AHandle);
  return TBytes(Cert->derCert.data, Cert->derCert.data + Cert->derCert.len);
}

std::string TZQNSSStore::GetFriendlyName(TZQCertHandle AHandle) {
  PCert Cert = FImpl->Take(AHandle);
  return Cert->nickname ? Cert->nickname : "";
}

std::string TZQNSSStore::GetTokenName(TZQCertHandle AHandle) {
  PCert Cert = FImpl->Take(AHandle);
  const char* Name = Cert->slot ? PK11_GetTokenName(Cert->slot) : nullptr;
  return Name ? Name : "";
}

bool TZQNSSStore::HasPrivateKey(TZQCertHandle AHandle) {
  PCert Cert = FImpl->Take(AHandle);
  // Answered from the certificate's user trust flags without a key lookup or login, so SignDigest
  // can still fail to find the key.
  return CERT_IsUserCert(Cert.get()) == PR_TRUE;
}

std::vector<TBytes> TZQNSSStore::GetIssuerChain(TZQCertHandle AHandle) {
  PCert Cert = FImpl->Take(AHandle);
  std::vector<TBytes> Chain;
  CERTCertificateList* List = CERT_CertChainFromCert(Cert.get(), certUsageEmailSigner, PR_TRUE);
  // No chain is reported as an empty result, the same as a list holding just the certificate; a
  // list of three gives two issuers.
  if (!List) return Chain;
  // The first entry is the certificate itself.
  for (int I = 1; I < List->len; ++I)
    Chain.emplace_back(List->certs[I].data, List->certs[I].data + List->certs[I].len);
  CERT_DestroyCertificateList(List);
  return Chain;
}

// ADigest is already hashed, and HashOID has to name the hash that made it. The key lookup may log
// in through PasswordCallback; after that the key type and the PSS flag choose the mechanism.
TBytes TZQNSSStore::SignDigest(TZQCertHandle AHandle, TByteSpan ADigest, const TZQSystemSignParams& AParams,
                               const TSecureBytes* APin) {
  PCert Cert = FImpl->Take(AHandle);
  const SECOidTag HashTag = TagOfOID(AParams.HashOID);
  const THashMechanism* Hash = FindHashMechanism(HashTag);
  // Checked before the key lookup so that an unsupported hash does not cost the user a PIN prompt.
  // This applies to EC keys too, although CKM_ECDSA is not told the hash.
  if (!Hash) Fail(ZQ_SYSSTORE_ERROR_UNSUPPORTED, "Unsupported hash algorithm");

  TPinSession Session;
  Session.Pin = APin;
  Session.Prompt = &GetPinPrompt();
  // Works on a copy so that the lock is not held while a prompt waits for the user.
  std::vector<std::pair<std::string, TSecureBytes>> Refused;
  {
    std::lock_guard Guard(FImpl->Lock);
    Refused = FImpl->RefusedPins;
  }
  Session.RefusedBefore = &Refused;
  // NSS keeps the session pointer in the key for logins at signing time. Session and Refused are
  // declared before Key and so outlive it.
  PPrivateKey Key(PK11_FindKeyByAnyCert(Cert.get(), &Session));
  // Done before the checks below, which throw, so that the refused PIN is remembered for the next
  // call.
  if (!Session.Refused.empty()) {
    std::lock_guard Guard(FImpl->Lock);
    FImpl->RefusedPins.emplace_back(Session.Refused, Session.Sent[Session.Refused]);
  }
  // The most specific cause comes first: a refusal in this call, then a withheld PIN, then no PIN,
  // and NSS's own error if the callback recorded none of these.
  if (!Key) {
    if (!Session.Refused.empty())
      Fail(ZQ_SYSSTORE_ERROR_PIN_INCORRECT, "The PIN of token \"" + Session.Refused + "\" is incorrect");
    if (Session.Withheld)
      Fail(ZQ_SYSSTORE_ERROR_PIN_INCORRECT, "The PIN was refused before and is not sent again");
    if (Session.Cancelled)
      Fail(ZQ_SYSSTORE_ERROR_PIN_CANCELLED, "No PIN was given for the certificate's token");
    Fail(ZQ_SYSSTORE_ERROR_KEY_NOT_FOUND,
         "The private key of the certificate was not found: " + LastNSSError());
  }

  SECItem Digest{siBuffer, const_cast<unsigned char*>(ADigest.data()),
                 static_cast<unsigned int>(ADigest.size())};
  TBytes Signature;
  // The key type decides first, so the PSS flag has no effect on an EC key.
  if (SECKEY_GetPrivateKeyType(Key.get()) == ecKey) {
    // CKM_ECDSA over the digest (PKCS#11 2.40 §2.3.6): the token answers r‖s, each as long as
    // the curve's order.
    const int Length = PK11_SignatureLen(Key.get());
    if (Length <= 0) Fail(ZQ_SYSSTORE_ERROR_SIGNING_FAILED, "Signing failed: " + LastNSSError());
    Signature.resize(static_cast<size_t>(Length));
    SECItem Out{siBuffer, Signature.data(), static_cast<unsigned int>(Length)};
    if (PK11_SignWithMechanism(Key.get(), CKM_ECDSA, nullptr, &Out, &Digest) != SECSuccess)
      Fail(ZQ_SYSSTORE_ERROR_SIGNING_FAILED, "Signing failed: " + LastNSSError());
    // NSS writes the actual length into Out.len, so the buffer, sized for the longest signature,
    // is cut to it.
    Signature.resize(Out.len);
  } else if (AParams.PSS) {
    // Without an MGF hash of its own, the mask generation uses the message hash.
    const THashMechanism* MGF =
        FindHashMechanism(TagOfOID(AParams.MGFHashOID.empty() ? AParams.HashOID : AParams.MGFHashOID));
    if (!MGF) Fail(ZQ_SYSSTORE_ERROR_UNSUPPORTED, "Unsupported mask generation hash");
    CK_RSA_PKCS_PSS_PARAMS PSS{Hash->Hash, MGF->MGF, AParams.SaltLength};
    // The mechanism takes the raw structure as its parameter, so PSS has to stay in scope until
    // the signing call returns.
    SECItem Param{siBuffer, reinterpret_cast<unsigned char*>(&PSS), sizeof(PSS)};
    const int Length = PK11_SignatureLen(Key.get());
    if (Length <= 0) Fail(ZQ_SYSSTORE_ERROR_SIGNING_FAILED, "Signing failed: " + LastNSSError());
    Signature.resize(static_cast<size_t>(Length));
    SECItem Out{siBuffer, Signature.data(), static_cast<unsigned int>(Length)};
    if (PK11_SignWithMechanism(Key.get(), CKM_RSA_PKCS_PSS, &Param, &Out, &Digest) != SECSuccess)
      Fail(ZQ_SYSSTORE_ERROR_SIGNING_FAILED, "Signing failed: " + LastNSSError());
    Signature.resize(Out.len);
  } else {
    // SGN_Digest wraps the digest in its DigestInfo (RFC 8017 §9.2) and pads it (PKCS#1 v1.5).
    SECItem Out{siBuffer, nullptr, 0};
    if (SGN_Digest(Key.get(), HashTag, &Out, &Digest) != SECSuccess)
      Fail(ZQ_SYSSTORE_ERROR_SIGNING_FAILED, "Signing failed: " + LastNSSError());
    Signature.assign(Out.data, Out.data + Out.len);
    // SGN_Digest allocated the data, which is copied out first. PR_FALSE frees only the data,
    // since Out itself is on the stack.
    SECITEM_FreeItem(&Out, PR_FALSE);
  }
  // A token that reports success but returns no octets is treated as a failure in all three
  // branches.
  if (Signature.empty()) Fail(ZQ_SYSSTORE_ERROR_SIGNING_FAILED, "Signing failed: empty signature");
  return Signature;
}

} // namespace zq
