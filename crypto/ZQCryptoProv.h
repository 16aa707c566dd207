/*
 * Declares the vocabulary and the four cooperating classes of the framework. A caller asks the
 * manager for a provider by operation and algorithm, lets that provider create or use a key, and
 * runs init, update and final on a context, or uses a one-call form that does so. Parameters
 * travel as a list of identifier and value pairs. Keys and contexts hold a plain pointer to their
 * provider, and the manager holds plain pointers to its providers, so a provider must outlive the
 * objects it made.
 */
#pragma once

// The crypto provider framework: providers own keys and operation contexts and run every
// public-key, digest and random operation; a provider manager picks the provider for each
// operation. Callers (key materials, crypto objects, hash functions) never reach an algorithm
// directly, so a provider over keys held outside the process (a system key store, a token) slots
// in beside the built-in one without any change above this layer.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/ZQSharedResource.h"
#include "common/ZQUtils.h"
#include "crypto/ZQConstants.h"
#include "crypto/ZQHashFunction.h"

namespace zq {

// ---- operation types, algorithm classes, verification results ----

constexpr int32_t ZQ_OPTYPE_NONE = 0;
// These values are passed as AOperation to IsOperationSupported and GetSuitableProvider. Attached
// and detached forms are separate operations, so a provider can support one without the other.
constexpr int32_t ZQ_OPTYPE_ENCRYPT = 1;
constexpr int32_t ZQ_OPTYPE_DECRYPT = 2;
constexpr int32_t ZQ_OPTYPE_SIGN = 3;
constexpr int32_t ZQ_OPTYPE_SIGN_DETACHED = 4;
constexpr int32_t ZQ_OPTYPE_VERIFY = 5;
constexpr int32_t ZQ_OPTYPE_VERIFY_DETACHED = 6;
constexpr int32_t ZQ_OPTYPE_HASH = 7;
constexpr int32_t ZQ_OPTYPE_KEY_GENERATE = 8;
constexpr int32_t ZQ_OPTYPE_KEY_DECRYPT = 9;
constexpr int32_t ZQ_OPTYPE_RANDOM = 10;
constexpr int32_t ZQ_OPTYPE_KEY_CREATE = 11;
constexpr int32_t ZQ_OPTYPE_KEYSTORAGE_CREATE = 12;

// Answers of GetAlgorithmClass. NONE also serves as "no provider knows this algorithm", so it is
// not an error by itself.
constexpr int32_t ZQ_ALGCLASS_NONE = 0;
constexpr int32_t ZQ_ALGCLASS_BLOCK = 1;
constexpr int32_t ZQ_ALGCLASS_STREAM = 2;
constexpr int32_t ZQ_ALGCLASS_PUBLICKEY = 3;
constexpr int32_t ZQ_ALGCLASS_HASH = 4;

// Success is zero, so a result must be compared with ZQ_VR_SUCCESS; used as a plain condition it
// would read backwards.
constexpr int32_t ZQ_VR_SUCCESS = 0;
constexpr int32_t ZQ_VR_INVALID_SIGNATURE = 1;
constexpr int32_t ZQ_VR_KEY_NOT_FOUND = 2;
constexpr int32_t ZQ_VR_FAILURE = 3;

// DEFAULT is 0, the same value that the OID form of CreateKey and the manager's GetAlgorithmClass
// pass when they have no mode to give.
constexpr int32_t ZQ_SYMENC_MODE_DEFAULT = 0;
constexpr int32_t ZQ_SYMENC_MODE_BLOCK = 1;
constexpr int32_t ZQ_SYMENC_MODE_CBC = 2;
constexpr int32_t ZQ_SYMENC_MODE_CFB8 = 3;
constexpr int32_t ZQ_SYMENC_MODE_CTR = 4;
constexpr int32_t ZQ_SYMENC_MODE_ECB = 5;
constexpr int32_t ZQ_SYMENC_MODE_CCM = 6;
constexpr int32_t ZQ_SYMENC_MODE_GCM = 7;
constexpr int32_t ZQ_SYMENC_MODE_AEADCHACHA20POLY1305 = 8;
// Padding is numbered separately from the modes, so equal numbers in the two groups are unrelated:
// 1 is PKCS5 here and BLOCK above.
constexpr int32_t ZQ_SYMENC_PADDING_NONE = 0;
constexpr int32_t ZQ_SYMENC_PADDING_PKCS5 = 1;
constexpr int32_t ZQ_SYMENC_PADDING_ANSIX923 = 2;

// ---- error codes (those already used by the hash functions are declared beside them) ----

constexpr int ERROR_FACILITY_CRYPTOPROV = 0x15000;
// Codes are the facility, this flag and a running number added up: 0x15000 + 0x800 + 0x17 gives
// 0x15817, ERROR_CP_CANT_UNREG_DEFAULT. They are written out as literals, so changing the facility
// or the flag would not move them.
constexpr int ERROR_CRYPTOPROV_ERROR_FLAG = 0x800;
constexpr int ERROR_CP_NOT_INITIALIZED = 0x15801;
constexpr int ERROR_CP_FEATURE_NOT_SUPPORTED = 0x15802;
constexpr int ERROR_CP_OPERATION_NOT_SUPPORTED = 0x15803;
constexpr int ERROR_CP_METHOD_NOT_IMPLEMENTED = 0x15804;
constexpr int ERROR_CP_INVALID_KEY_PROP = 0x15805;
// The numbering has gaps, here from 0x15805 to 0x15807. Check the codes declared beside the hash
// functions before filling one, or two errors could share a number.
constexpr int ERROR_CP_INVALID_KEY_SIZE = 0x15807;
constexpr int ERROR_CP_INVALID_IV_SIZE = 0x15808;
constexpr int ERROR_CP_INVALID_ALG = 0x15809;
constexpr int ERROR_CP_INVALID_CONTEXT = 0x1580A;
constexpr int ERROR_CP_INVALID_CRYPTOPROV = 0x1580B;
constexpr int ERROR_CP_INVALID_MODE = 0x1580C;
constexpr int ERROR_CP_INVALID_PADDING = 0x1580E;
constexpr int ERROR_CP_INVALID_OPERATION = 0x1580F;
constexpr int ERROR_CP_BUFFER_TOO_SMALL = 0x15810;
constexpr int ERROR_CP_UNSUPPORTED_PROPERTY = 0x15812;
constexpr int ERROR_CP_UNSUPPORTED_PROP_VALUE = 0x15813;
constexpr int ERROR_CP_UNSUPPORTED_PROVIDER = 0x15814;
constexpr int ERROR_CP_UNSUPPORTED_KEY_FORMAT = 0x15815;
constexpr int ERROR_CP_INSTANTIATION_FAILED = 0x15816;
constexpr int ERROR_CP_CANT_UNREG_DEFAULT = 0x15817;
constexpr int ERROR_CP_CANT_CHANGE_ALG = 0x15819;
constexpr int ERROR_CP_CANT_CHANGE_RO_PROP = 0x1581B;
constexpr int ERROR_CP_WRONG_CONTEXT_TYPE = 0x1581C;
constexpr int ERROR_CP_CANT_CLONE_CONTEXT = 0x1581D;
constexpr int ERROR_CP_PRIMITIVE_OP_FAILED = 0x1581E;
constexpr int ERROR_CP_KEY_GENERATION_FAILED = 0x1581F;
constexpr int ERROR_CP_KEY_ALREADY_PREPARED = 0x15820;
constexpr int ERROR_CP_KEY_NOT_PREPARED = 0x15821;
constexpr int ERROR_CP_KEY_NOT_FOUND = 0x15822;
constexpr int ERROR_CP_IV_NOT_FOUND = 0x15823;
constexpr int ERROR_CP_WRONG_INPUT_SIZE = 0x15824;
constexpr int ERROR_CP_INTERRUPTED_BY_USER = 0x15825;
constexpr int ERROR_CP_WRONG_OBJECT_TYPE = 0x15826;
constexpr int ERROR_CP_WRONG_KEY_TYPE = 0x15827;
constexpr int ERROR_CP_NO_SESSION = 0x15828;
constexpr int ERROR_CP_NO_MODULE = 0x15829;
constexpr int ERROR_CP_NO_DRIVER = 0x1582A;
constexpr int ERROR_CP_KEY_NOT_EXPORTABLE = 0x1582B;
constexpr int ERROR_CP_OBJECT_ACQUIRED = 0x1582C;
constexpr int ERROR_CP_OBJECT_PERSISTENT = 0x1582D;
constexpr int ERROR_CP_BAD_DATA_FORMAT = 0x1582E;
constexpr int ERROR_CP_DATA_TOO_LARGE = 0x1582F;
constexpr int ERROR_CP_DECRYPTION_FAILED = 0x15830;
constexpr int ERROR_CP_SIGNING_FAILED = 0x15831;
// From here the numbers jump ahead, to offsets 0x65, 0xC9 and 0xCA above the 0x15800 base, instead
// of following on from 0x31.
constexpr int ERROR_CP_ELEVATION_NEEDED = 0x15865;
constexpr int ERROR_CP_BACKEND_ERROR = 0x158C9;
constexpr int ERROR_CP_CONTEXT_NOT_ACQUIRED = 0x158CA;

// Key errors report what a key refuses, such as exporting its secret or changing its algorithm;
// manager errors report that no provider fits or that the default cannot be unregistered.
ZQ_DECLARE_ERROR(EOmCryptoKeyError, EOmCryptoProviderError);
ZQ_DECLARE_ERROR(EOmCryptoProviderManagerError, EOmCryptoProviderError);
ZQ_DECLARE_ERROR(EOmCryptoProviderInvalidSignatureError, EOmCryptoProviderError);

// ---- property identifiers (private identifiers; compared byte for byte) ----

inline const TBytes ZQ_PROVPROP_DLL_PATH = PrivateIdentifier("dll-path");
// As inline variables these are one object shared by all source files that include the header.
// They are built at run time during static initialisation, so other static initialisers should not
// count on them being ready.
inline const TBytes ZQ_PROVPROP_SESSION_HANDLE = PrivateIdentifier("session-handle");
inline const TBytes ZQ_PROVPROP_WINDOW_HANDLE = PrivateIdentifier("window-handle");

// Key properties are read and written through GetKeyProp and SetKeyProp, and the same identifiers
// can be used in a TOmCryptoParams list.
inline const TBytes ZQ_KEYPROP_KEYFORMAT = PrivateIdentifier("key-format");
inline const TBytes ZQ_KEYPROP_HASH_ALGORITHM = PrivateIdentifier("hash-algorithm");
inline const TBytes ZQ_KEYPROP_MGF_ALGORITHM = PrivateIdentifier("mgf-algorithm");
inline const TBytes ZQ_KEYPROP_TRAILER_FIELD = PrivateIdentifier("trailer-field");
inline const TBytes ZQ_KEYPROP_SALT_SIZE = PrivateIdentifier("salt-size");
// The text is "strlabel" here but "str-label" for the context property, so these two identifiers
// differ and one will not find a value stored under the other.
inline const TBytes ZQ_KEYPROP_STRLABEL = PrivateIdentifier("strlabel");
inline const TBytes ZQ_KEYPROP_EFFECTIVE_KEY_LENGTH = PrivateIdentifier("effective-key-length");
inline const TBytes ZQ_KEYPROP_ENVELOPE_VALUE = PrivateIdentifier("envelope-value");
inline const TBytes ZQ_KEYPROP_RSA_M = PrivateIdentifier("rsa-m");
inline const TBytes ZQ_KEYPROP_RSA_E = PrivateIdentifier("rsa-e");
inline const TBytes ZQ_KEYPROP_RSA_D = PrivateIdentifier("rsa-d");
inline const TBytes ZQ_KEYPROP_RSA_RAWKEY = PrivateIdentifier("rsa-raw-key");
inline const TBytes ZQ_KEYPROP_P11_ID = PrivateIdentifier("p11-id");
inline const TBytes ZQ_KEYPROP_P11_SUBJECT = PrivateIdentifier("p11-subject");
inline const TBytes ZQ_KEYPROP_P11_LABEL = PrivateIdentifier("p11-label");
inline const TBytes ZQ_KEYPROP_WIN32_CERTCONTEXT = PrivateIdentifier("win32-certcontext");
inline const TBytes ZQ_KEYPROP_WIN32_CONTAINERNAME = PrivateIdentifier("win32-containername");
inline const TBytes ZQ_KEYPROP_WIN32_PROVIDERNAME = PrivateIdentifier("win32-provname");
inline const TBytes ZQ_KEYPROP_WIN32_KEYPROVINFO = PrivateIdentifier("win32-keyprovinfo");
inline const TBytes ZQ_KEYPROP_WIN32_KEYEXCHANGEPIN = PrivateIdentifier("win32-keyexchangepin");
inline const TBytes ZQ_KEYPROP_WIN32_SIGNATUREPIN = PrivateIdentifier("win32-signaturepin");
inline const TBytes ZQ_KEYPROP_WIN32_CNG_KEY_HANDLE = PrivateIdentifier("win32-cngkeyhandle");
inline const TBytes ZQ_KEYPROP_WIN32_CNG_PROV_HANDLE = PrivateIdentifier("win32-cngprovhandle");

// Algorithm properties are asked for through GetAlgorithmProperty. The base provider throws for
// each of them, so a provider has to answer the ones it supports.
inline const TBytes ZQ_ALGPROP_DIGEST_SIZE = PrivateIdentifier("digest-size");
inline const TBytes ZQ_ALGPROP_BLOCK_SIZE = PrivateIdentifier("block-size");
inline const TBytes ZQ_ALGPROP_DEFAULT_KEY_SIZE = PrivateIdentifier("default-key-size");

inline const TBytes ZQ_CTXPROP_USE_ALGORITHM_PREFIX = PrivateIdentifier("use-algorithm-prefix");
// Built from the same text as ZQ_KEYPROP_HASH_ALGORITHM, as are the salt size, trailer field and
// MGF entries with their key counterparts. In one parameter list such a pair counts as a single
// identifier, and Find returns whichever was added first.
inline const TBytes ZQ_CTXPROP_HASH_ALGORITHM = PrivateIdentifier("hash-algorithm");
inline const TBytes ZQ_CTXPROP_INPUT_IS_HASH = PrivateIdentifier("input-is-hash");
inline const TBytes ZQ_CTXPROP_HASH_FUNC_OID = PrivateIdentifier("hash-func-oid");
inline const TBytes ZQ_CTXPROP_ALGORITHM_SCHEME = PrivateIdentifier("alg-scheme");
inline const TBytes ZQ_CTXPROP_SALT_SIZE = PrivateIdentifier("salt-size");
inline const TBytes ZQ_CTXPROP_STR_LABEL = PrivateIdentifier("str-label");
inline const TBytes ZQ_CTXPROP_TRAILER_FIELD = PrivateIdentifier("trailer-field");
inline const TBytes ZQ_CTXPROP_MGF_ALGORITHM = PrivateIdentifier("mgf-algorithm");
inline const TBytes ZQ_CTXPROP_EC_PLAIN_ECDSA = PrivateIdentifier("ecdsa-plain");
inline const TBytes ZQ_CTXPROP_PADDING_TYPE = PrivateIdentifier("padding-type");
// Selects the SSL 3 MD5+SHA-1 signature block instead of a DigestInfo.
inline const TBytes ZQ_CTXPROP_SSL_HASH = PrivateIdentifier("ssl-hash");

// Scheme and key-format values: plain ASCII, no domain.
inline const TBytes ZQ_ALGSCHEME_PKCS1 = BytesOf("pkcs#1");
// The PKCS#5 and ANSI X9.23 names match the symmetric padding constants above, while the PKCS#1,
// OAEP and PSS names belong to RSA.
inline const TBytes ZQ_ALGSCHEME_PKCS5 = BytesOf("pkcs#5");
inline const TBytes ZQ_ALGSCHEME_ANSIX923 = BytesOf("ansix923");
inline const TBytes ZQ_ALGSCHEME_OAEP = BytesOf("oaep");
inline const TBytes ZQ_ALGSCHEME_PSS = BytesOf("pss");
// The three key formats carry the same bytes as the schemes of the same name, so comparing a
// format with a scheme succeeds. Keep both sets equal if either changes.
inline const TBytes ZQ_KEYPROP_RSA_KEYFORMAT_PKCS1 = BytesOf("pkcs#1");
inline const TBytes ZQ_KEYPROP_RSA_KEYFORMAT_OAEP = BytesOf("oaep");
inline const TBytes ZQ_KEYPROP_RSA_KEYFORMAT_PSS = BytesOf("pss");

// RSA key formats and signature/encryption schemes, shared by the key materials and the
// built-in provider.
enum TZQRSAKeyFormat : uint8_t { rsaPKCS1 = 0, rsaOAEP = 1, rsaPSS = 2 };
// The first three values agree in number and meaning with TZQRSAKeyFormat. rsapktSSL3 has no key
// format beside it, so a cast from 3 to the format type gives no named value.
enum TZQRSAPublicKeyCryptoType : uint8_t { rsapktPKCS1 = 0, rsapktOAEP = 1, rsapktPSS = 2, rsapktSSL3 = 3 };

// An ordered list of (property identifier, value) pairs handed to provider operations.
class TOmCryptoParams {
public:
  using TItem = std::pair<TBytes, TBytes>;

  // Copies both spans, so the caller's buffers may go away afterwards. It appends without looking
  // for an earlier entry: adding an identifier again does not replace its value, and Find keeps
  // returning the first.
  void Add(TByteSpan AID, TByteSpan AValue) {
    FItems.emplace_back(TBytes(AID.begin(), AID.end()), TBytes(AValue.begin(), AValue.end()));
  }
  // The first value stored under AID, or null.
  const TBytes* Find(TByteSpan AID) const noexcept;
  size_t GetCount() const noexcept { return FItems.size(); }
  // Bounds are checked by at(), so an index equal to GetCount() or beyond throws
  // std::out_of_range.
  const TItem& GetItem(size_t AIndex) const { return FItems.at(AIndex); }
  const std::vector<TItem>& GetItems() const noexcept { return FItems; }
  void Clear() noexcept { FItems.clear(); }

private:
  std::vector<TItem> FItems;
};

// Keys and contexts below refer to the provider and the provider refers to its manager, so both
// names are needed before their definitions.
class TOmCustomCryptoProvider;
class TOmCustomCryptoProviderManager;

// Progress of a long operation: (total, done, caller data, in/out cancel).
using TZQProgressFunc = std::function<void(int64_t ATotal, int64_t ADone, void* AData, bool& ACancel)>;

// Settings of one provider, owned by it. A provider with more settings derives from this class and
// hands its object to SetupOptions, which calls Init.
class TOmCustomCryptoProviderOptions {
public:
  // Virtual because the provider deletes derived options through a pointer to this base.
  virtual ~TOmCustomCryptoProviderOptions() = default;
  virtual void Init();
  virtual void Assign(const TOmCustomCryptoProviderOptions& ASource);

  int32_t GetMaxPublicKeySize() const noexcept { return FMaxPublicKeySize; }
  void SetMaxPublicKeySize(int32_t AValue) noexcept { FMaxPublicKeySize = AValue; }
  bool GetStoreKeys() const noexcept { return FStoreKeys; }
  void SetStoreKeys(bool AValue) noexcept { FStoreKeys = AValue; }

private:
  // The same defaults are set again by Init, so an options object is usable even when Init was
  // never called.
  int32_t FMaxPublicKeySize = 8192;
  bool FStoreKeys = false;
};

// A key held by a provider. Its public and secret parts, its format and its parameters are
// reached through the virtual slots and key properties; a provider over an external key store
// answers them from that store.
class TOmCustomCryptoKey {
public:
  // Stamps the key with a copy of the provider's unique identifier, which OwnsObject later
  // compares. A key therefore belongs to the provider passed here for its whole life.
  explicit TOmCustomCryptoKey(TOmCustomCryptoProvider& AProvider);
  virtual ~TOmCustomCryptoKey() = default;
  // Copying is done through Clone and ClonePublic, so that the concrete class decides how its key
  // material is duplicated and no derived part is sliced off.
  TOmCustomCryptoKey(const TOmCustomCryptoKey&) = delete;
  TOmCustomCryptoKey& operator=(const TOmCustomCryptoKey&) = delete;

  virtual bool GetIsPublic() const = 0;
  virtual bool GetIsSecret() const = 0;
  virtual bool GetIsExportable() const = 0;
  // The methods with a body from here on are the optional ones. Their defaults describe a key in
  // memory with no mode, no IV and no raw value, and the setters accept a value without storing
  // it.
  virtual bool GetIsPersistent() const { return false; }
  virtual bool GetIsValid() const = 0;
  virtual int GetBits() const = 0;
  virtual int32_t GetAlgorithm() const = 0;
  virtual int32_t GetMode() const { return 0; }
  virtual void SetMode(int32_t) {}
  virtual TBytes GetIV() const { return {}; }
  virtual void SetIV(TByteSpan) {}
  virtual TBytes GetValue() const { return {}; }
  virtual void SetValue(TByteSpan) {}
  virtual void Reset() = 0;
  // The base versions of these methods throw, so a key class overrides the ones its storage
  // allows.
  virtual void Generate(int ABits, const TOmCryptoParams* AParams);
  virtual void ImportPublic(TByteSpan ABlob, const TOmCryptoParams* AParams);
  virtual void ImportSecret(TByteSpan ABlob, const TOmCryptoParams* AParams);
  virtual TBytes ExportPublic(const TOmCryptoParams* AParams) const;
  // Returns TSecureBytes where the public export returns TBytes. Keep the secret in that type
  // instead of copying it into a plain byte array.
  virtual TSecureBytes ExportSecret(const TOmCryptoParams* AParams) const;
  // Called directly, this raises no create event; CloneKey on the provider checks ownership and
  // reports the new key as well.
  virtual std::unique_ptr<TOmCustomCryptoKey> Clone(const TOmCryptoParams* AParams) const = 0;
  virtual std::unique_ptr<TOmCustomCryptoKey> ClonePublic(const TOmCryptoParams* AParams) const = 0;
  virtual void ClearPublic() = 0;
  virtual void ClearSecret() = 0;
  // Unknown identifiers answer ADefault.
  virtual TBytes GetKeyProp(TByteSpan APropID, TByteSpan ADefault = {}) const;
  // The base discards the value without an error, so overriding GetKeyProp alone leaves a property
  // that can be read but not set.
  virtual void SetKeyProp(TByteSpan APropID, TByteSpan AValue);
  virtual void ChangeAlgorithm(int32_t AAlgorithm);
  // Optional hooks for keys that need work before use. The base needs none, so they do nothing,
  // and a caller may invoke them on a key of any class.
  virtual void PrepareForEncryption(bool) {}
  virtual void PrepareForSigning(bool) {}
  virtual void CancelPreparation() {}
  // With APublicOnly set, just the public parts are meant to decide, so a public key can match the
  // pair it came from.
  virtual bool Equals(const TOmCustomCryptoKey& AKey, bool APublicOnly,
                      const TOmCryptoParams* AParams) const = 0;
  virtual void Persistentiate() {}

  // Dereferences a plain pointer, so it is valid only while the provider exists.
  TOmCustomCryptoProvider& GetCryptoProvider() const noexcept { return *FCryptoProvider; }
  const TBytes& GetOwnerUniqueID() const noexcept { return FOwnerUniqueID; }

private:
  // A copy, not a reference, so ownership can be tested without touching the provider.
  TBytes FOwnerUniqueID;
  TOmCustomCryptoProvider* FCryptoProvider;
};

// The state of one running operation, made by a provider's init call and freed by
// ReleaseCryptoContext.
class TOmCustomCryptoContext {
public:
  // The provider passed here is the one that may release the context: ReleaseCryptoContext
  // compares this address and throws for any other.
  explicit TOmCustomCryptoContext(TOmCustomCryptoProvider& AProvider) : FProvider(&AProvider) {}
  virtual ~TOmCustomCryptoContext() = default;
  TOmCustomCryptoContext(const TOmCustomCryptoContext&) = delete;
  TOmCustomCryptoContext& operator=(const TOmCustomCryptoContext&) = delete;

  virtual int32_t GetAlgorithm() const = 0;
  virtual int32_t GetAlgorithmClass() const = 0;
  // Zero means that the figure does not apply to this kind of operation, as with a block size for
  // a digest. Code that divides by one of these has to test for zero first.
  virtual int GetKeySize() const { return 0; }
  virtual int GetBlockSize() const { return 0; }
  virtual int GetDigestSize() const { return 0; }
  virtual int32_t GetMode() const { return 0; }
  virtual int32_t GetPadding() const { return 0; }
  virtual TBytes GetContextProp(TByteSpan APropID, TByteSpan ADefault = {}) const;
  virtual void SetContextProp(TByteSpan APropID, TByteSpan AValue);
  // Throws unless overridden, so a caller that wants to branch a running operation must be ready
  // for a context that cannot be copied.
  virtual std::unique_ptr<TOmCustomCryptoContext> Clone(const TOmCryptoParams* AParams) const;
  // Assumes output as long as the input, so 1000 bytes in gives 1000. A context that adds padding
  // or a tag, or that yields a digest or signature, overrides it.
  virtual int64_t EstimateOutputSize(int64_t AInSize) const { return AInSize; }

  TOmCustomCryptoProvider& GetProvider() const noexcept { return *FProvider; }

private:
  TOmCustomCryptoProvider* FProvider;
};

using PCryptoKey = std::unique_ptr<TOmCustomCryptoKey>;
using PCryptoContext = std::unique_ptr<TOmCustomCryptoContext>;

// A crypto provider. The base answers every one-call form (Sign, Verify, Hash, …) by running
// the provider's own init, update and final operations.
class TOmCustomCryptoProvider {
public:
  using TObjectEvent = std::function<void(TOmCustomCryptoProvider& ASender, const void* AObject)>;

  TOmCustomCryptoProvider();
  virtual ~TOmCustomCryptoProvider();
  // Keys, contexts and the manager hold this object's address, and its identity has to stay
  // unique, so a copy would break both.
  TOmCustomCryptoProvider(const TOmCustomCryptoProvider&) = delete;
  TOmCustomCryptoProvider& operator=(const TOmCustomCryptoProvider&) = delete;

  virtual void Init() {}
  virtual void Deinit() {}
  // Registers the provider with the default manager and makes it its default.
  virtual void SetAsDefault();
  virtual TOmCustomCryptoProvider& GetDefaultInstance();

  // A derived class that overrides only one overload hides the other for calls made through its
  // own type; a using declaration brings it back. The same holds for IsOperationSupported and
  // CreateKey.
  virtual bool IsAlgorithmSupported(int32_t AAlgorithm, int32_t AMode) = 0;
  virtual bool IsAlgorithmSupported(TByteSpan AAlgOID, TByteSpan AAlgParams, int32_t AMode);
  // The manager bases its choice on this answer, so it should be true only for what the provider
  // can really carry out with the given key and parameters. AKey may be null when no key is
  // involved yet.
  virtual bool IsOperationSupported(int32_t AOperation, int32_t AAlgorithm, int32_t AMode,
                                    const TOmCustomCryptoKey* AKey, const TOmCryptoParams* AParams) = 0;
  virtual bool IsOperationSupported(int32_t AOperation, TByteSpan AAlgOID, TByteSpan AAlgParams,
                                    int32_t AMode, const TOmCustomCryptoKey* AKey,
                                    const TOmCryptoParams* AParams);
  virtual TBytes GetAlgorithmProperty(int32_t AAlgorithm, int32_t AMode, TByteSpan APropID);
  virtual int32_t GetAlgorithmClass(int32_t AAlgorithm);
  virtual TBytes GetProviderProp(TByteSpan APropID, TByteSpan ADefault);
  virtual void SetProviderProp(TByteSpan APropID, TByteSpan AValue);

  // An implementation that wants creation to be observable calls FireCreateObject itself, as
  // CloneKey does; the base has no step after this call that would do it.
  virtual PCryptoKey CreateKey(int32_t AAlgorithm, int32_t AMode, const TOmCryptoParams* AParams) = 0;
  virtual PCryptoKey CreateKey(TByteSpan AAlgOID, TByteSpan AAlgParams, const TOmCryptoParams* AParams);
  virtual PCryptoKey CloneKey(const TOmCustomCryptoKey& AKey);
  // Frees a key of this provider and clears the caller's reference; keys of other providers are
  // left alone.
  virtual void ReleaseKey(PCryptoKey& AKey);
  // In the base, deleting is the same as releasing. A provider whose keys live in a store
  // overrides it to remove the stored key too.
  virtual void DeleteKey(PCryptoKey& AKey) { ReleaseKey(AKey); }

  virtual PCryptoContext EncryptInit(int32_t AAlgorithm, int32_t AMode, TOmCustomCryptoKey& AKey,
                                     const TOmCryptoParams* AParams);
  virtual PCryptoContext DecryptInit(int32_t AAlgorithm, int32_t AMode, TOmCustomCryptoKey& AKey,
                                     const TOmCryptoParams* AParams);
  // ADetached tells whether the data is to be left out of the output; SignDetached passes true.
  virtual PCryptoContext SignInit(int32_t AAlgorithm, TOmCustomCryptoKey& AKey, bool ADetached,
                                  const TOmCryptoParams* AParams) = 0;
  // The signature is needed at the start, so data arriving in pieces can be verified, but the
  // signature itself has to be at hand first.
  virtual PCryptoContext VerifyInit(int32_t AAlgorithm, TOmCustomCryptoKey& AKey, TByteSpan ASignature,
                                    const TOmCryptoParams* AParams) = 0;
  // Update and final operations follow the two-call convention: with no buffer (or too small a
  // size) AOutSize receives the size needed.
  virtual void EncryptUpdate(TOmCustomCryptoContext& AContext, TByteSpan AIn, uint8_t* AOut, size_t& AOutSize,
                             const TOmCryptoParams* AParams);
  virtual void EncryptFinal(TOmCustomCryptoContext& AContext, uint8_t* AOut, size_t& AOutSize,
                            const TOmCryptoParams* AParams);
  virtual void DecryptUpdate(TOmCustomCryptoContext& AContext, TByteSpan AIn, uint8_t* AOut, size_t& AOutSize,
                             const TOmCryptoParams* AParams);
  virtual void DecryptFinal(TOmCustomCryptoContext& AContext, uint8_t* AOut, size_t& AOutSize,
                            const TOmCryptoParams* AParams);
  virtual void SignUpdate(TOmCustomCryptoContext& AContext, TByteSpan AIn, uint8_t* AOut, size_t& AOutSize,
                          const TOmCryptoParams* AParams) = 0;
  virtual void SignFinal(TOmCustomCryptoContext& AContext, uint8_t* AOut, size_t& AOutSize,
                         const TOmCryptoParams* AParams) = 0;
  // Verification produces no output, so this has no buffer arguments and is called once per piece
  // of data, outside the two-call convention.
  virtual void VerifyUpdate(TOmCustomCryptoContext& AContext, TByteSpan AIn,
                            const TOmCryptoParams* AParams) = 0;
  virtual int32_t VerifyFinal(TOmCustomCryptoContext& AContext, const TOmCryptoParams* AParams) = 0;

  // The key is a pointer, unlike in the signing and cipher calls, because a plain digest has none
  // while a MAC needs one.
  virtual PCryptoContext HashInit(int32_t AAlgorithm, TOmCustomCryptoKey* AKey,
                                  const TOmCryptoParams* AParams) = 0;
  virtual void HashUpdate(TOmCustomCryptoContext& AContext, TByteSpan AIn,
                          const TOmCryptoParams* AParams) = 0;
  // Returns the digest as a value, so it is called once and not through CollectProviderOutput.
  virtual TBytes HashFinal(TOmCustomCryptoContext& AContext, const TOmCryptoParams* AParams) = 0;
  // Refuses a context of another provider ("Invalid context").
  virtual void ReleaseCryptoContext(PCryptoContext& AContext);

  virtual void RandomInit(TByteSpan ABaseData, const TOmCryptoParams* AParams);
  virtual void RandomSeed(TByteSpan AData);
  virtual void RandomGenerate(void* ABuffer, size_t ASize);
  virtual uint32_t RandomGenerate(uint32_t AMaxValue);

  // Decides whether CloneKey accepts a key and whether ReleaseKey frees it. An override that
  // widens it makes this provider free those further keys and raise events for them.
  virtual bool OwnsObject(const TOmCustomCryptoKey& AKey) const noexcept;

  // One-call forms over the operations above; the context is released on every path.
  TBytes SignDetached(int32_t AAlgorithm, TOmCustomCryptoKey& AKey, TByteSpan AData,
                      const TOmCryptoParams* AParams);
  int32_t VerifyDetached(int32_t AAlgorithm, TOmCustomCryptoKey& AKey, TByteSpan AData, TByteSpan ASignature,
                         const TOmCryptoParams* AParams);
  TBytes Encrypt(int32_t AAlgorithm, int32_t AMode, TOmCustomCryptoKey& AKey, TByteSpan AData,
                 const TOmCryptoParams* AParams);
  TBytes Decrypt(int32_t AAlgorithm, int32_t AMode, TOmCustomCryptoKey& AKey, TByteSpan AData,
                 const TOmCryptoParams* AParams);
  // These forms are not virtual; a provider changes their behaviour through the init, update and
  // final methods they call.
  TBytes Hash(int32_t AAlgorithm, TOmCustomCryptoKey* AKey, TByteSpan AData, const TOmCryptoParams* AParams);

  // Null until the provider is registered, and again after it is unregistered or its manager is
  // destroyed.
  TOmCustomCryptoProviderManager* GetCryptoProviderManager() const noexcept { return FCryptoProviderManager; }
  const TBytes& GetUniqueID() const noexcept { return FUniqueID; }
  TOmCustomCryptoProviderOptions& GetOptions() noexcept { return *FOptions; }
  const TOmCustomCryptoProviderOptions& GetOptions() const noexcept { return *FOptions; }
  bool GetEnabled() const noexcept { return FEnabled; }
  // Disabling keeps the provider registered, with its index unchanged, and makes the manager's
  // searches skip it, apart from the first question GetSuitableProvider puts to the default.
  void SetEnabled(bool AValue) noexcept { FEnabled = AValue; }
  // The handler gets an untyped address. A destroy handler is called before the object is deleted
  // and must not keep the pointer afterwards.
  void SetOnCreateObject(TObjectEvent AEvent) { FOnCreateObject = std::move(AEvent); }
  void SetOnDestroyObject(TObjectEvent AEvent) { FOnDestroyObject = std::move(AEvent); }
  void SetOnProgress(TZQProgressFunc AEvent) { FOnProgress = std::move(AEvent); }

protected:
  // Called once by each concrete constructor (a virtual call is not possible from the base's).
  void SetupOptions(std::unique_ptr<TOmCustomCryptoProviderOptions> AOptions);
  void FireCreateObject(const void* AObject);
  void FireDestroyObject(const void* AObject);

private:
  // Lets the manager set the back pointer during registration and removal, so no public setter
  // exists that could put the two sides out of step.
  friend class TOmCustomCryptoProviderManager;

  TOmCustomCryptoProviderManager* FCryptoProviderManager = nullptr;
  // Drawn at random in the constructor and never changed, since keys keep copies of it.
  TBytes FUniqueID;
  TZQProgressFunc FOnProgress;
  TObjectEvent FOnCreateObject;
  TObjectEvent FOnDestroyObject;
  // Not null once the constructor has run, which is why GetOptions can dereference it unchecked.
  std::unique_ptr<TOmCustomCryptoProviderOptions> FOptions;
  bool FEnabled = true;
};

// The list of registered providers and the choice among them. Providers are referenced, not
// owned; a provider that is destroyed first removes itself.
class TOmCustomCryptoProviderManager {
public:
  TOmCustomCryptoProviderManager() = default;
  // Clears the back pointers of the registered providers but deletes none of them.
  virtual ~TOmCustomCryptoProviderManager();
  TOmCustomCryptoProviderManager(const TOmCustomCryptoProviderManager&) = delete;
  TOmCustomCryptoProviderManager& operator=(const TOmCustomCryptoProviderManager&) = delete;

  virtual void Init() {}
  virtual void Deinit() {}
  virtual bool IsProviderAllowed(const TOmCustomCryptoProvider&) const { return true; }

  // Returns the provider's position in the list, whether new or already present. The provider must
  // stay at the same address while it is registered.
  int RegisterCryptoProvider(TOmCustomCryptoProvider& AProvider);
  // Throws for the default provider and does nothing for one that is not in this manager's list.
  void UnregisterCryptoProvider(TOmCustomCryptoProvider& AProvider);
  void UnregisterCryptoProvider(int AIndex);
  // Registers the provider first if needed, which also takes it away from another manager.
  void SetDefaultCryptoProvider(TOmCustomCryptoProvider& AProvider);

  // The default provider when it supports the operation (asked whether enabled or not), else
  // the first enabled provider that does; EOmCryptoProviderManagerError when none does.
  TOmCustomCryptoProvider& GetSuitableProvider(int32_t AOperation, int32_t AAlgorithm,
                                               const TOmCryptoParams* AParams, const TOmCustomCryptoKey* AKey,
                                               int32_t AMode);
  // The order of arguments differs from IsOperationSupported: parameters, key and mode here, mode,
  // key and parameters there. Since mode comes last, check calls carefully when switching between
  // the two.
  TOmCustomCryptoProvider& GetSuitableProvider(int32_t AOperation, TByteSpan AAlgOID, TByteSpan AAlgParams,
                                               const TOmCryptoParams* AParams, const TOmCustomCryptoKey* AKey,
                                               int32_t AMode);
  bool IsOperationSupported(int32_t AOperation, int32_t AAlgorithm, int32_t AMode,
                            const TOmCustomCryptoKey* AKey, const TOmCryptoParams* AParams);
  bool IsAlgorithmSupported(int32_t AAlgorithm, int32_t AMode);
  TBytes GetAlgorithmProperty(int32_t AAlgorithm, int32_t AMode, TByteSpan APropID);
  int32_t GetAlgorithmClass(int32_t AAlgorithm);

  // Null only when no provider is registered. The pointer is not owned and stays valid only as
  // long as the provider does.
  TOmCustomCryptoProvider* GetDefaultCryptoProvider();
  // Returns null for an index outside 0 to GetCount() - 1. The count may change between the two
  // calls if another thread registers or removes a provider.
  TOmCustomCryptoProvider* GetCryptoProvider(int AIndex);
  int GetCount();

private:
  // The provider's destructor needs the private ForgetProvider, which, unlike
  // UnregisterCryptoProvider, removes the default as well and does not throw.
  friend class TOmCustomCryptoProvider;
  // A provider being destroyed leaves the list, default or not.
  void ForgetProvider(TOmCustomCryptoProvider& AProvider) noexcept;

  // Holds each provider at most once, in registration order. That order gives the index and also
  // the preference when several enabled providers support the same operation.
  std::vector<TOmCustomCryptoProvider*> FProviders;
  // Guards the list and the default pointer. Searches take it for reading, while registration,
  // removal and a change of default take it for writing.
  TOmSharedResource FLock;
  // Points at an entry of FProviders, or is null when that list is empty.
  TOmCustomCryptoProvider* FDefaultProvider = nullptr;
};

// Runs a provider's update or final call twice (size, then data) into a byte array.
template <class TCall> TBytes CollectProviderOutput(TCall&& ACall) {
  // A zero size with a null buffer marks the first call as a size query under the two-call
  // convention.
  size_t Size = 0;
  ACall(static_cast<uint8_t*>(nullptr), Size);
  TBytes Out(Size);
  // Size now holds the capacity of Out on entry and the number of bytes written on return. The
  // callable runs a second time with the same captured input.
  ACall(Out.data(), Size);
  // The first answer may be an upper bound. If the query said 32 and the call wrote 20, the result
  // is cut to 20 so that no unused zero bytes follow the data.
  Out.resize(Size);
  return Out;
}

} // namespace zq
