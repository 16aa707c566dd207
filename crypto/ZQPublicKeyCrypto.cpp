/*
 * Holds RSA and elliptic-curve keys and runs public-key encryption, decryption, detached signing
 * and verification on them through pluggable crypto providers. A key material object owns a
 * provider key and converts it to and from raw, PKCS#8 and, for RSA, PEM form. A crypto object
 * borrows a material, checks it, turns its own settings into a parameter list, picks a provider,
 * then drives that provider's Init, Update and Final calls under a guard that releases the
 * context. The factory maps algorithm identifiers to crypto objects and probes unknown key blobs.
 * PEM and encrypted containers depend on a codec that must be installed first.
 */
#include "crypto/ZQPublicKeyCrypto.h"

#include <cstring>

#include "asn1/ZQASN1Tree.h"
#include "common/ZQStrUtils.h"
#include "common/ZQStreams.h"
#include "crypto/ZQCryptoProvBuiltInEC.h"
#include "crypto/ZQCryptoProvManager.h"
#include "crypto/ZQCryptoProvUtils.h"

namespace zq {

namespace {

// Being noreturn, this lets a function that returns a value end a branch with Raise and no dummy
// return, as the catch block in TakeInput does.
[[noreturn]] void Raise(const std::string& AMessage) { throw EOmPublicKeyCryptoError(AMessage); }

// The span only views the bytes, so the secure buffer must outlive it and must not be resized
// while the span is in use.
TByteSpan SpanOf(const TSecureBytes& ABytes) noexcept { return {ABytes.data(), ABytes.size()}; }

// Turns a provider call that fills a caller's buffer and reports a size by reference into one that
// yields a byte vector.
template <class TCall> TBytes Collect(TCall&& ACall) {
  return CollectProviderOutput(std::forward<TCall>(ACall));
}

// PrivateKeyInfo ::= SEQUENCE { version INTEGER, privateKeyAlgorithm AlgorithmIdentifier,
// privateKey OCTET STRING, attributes [0] IMPLICIT Attributes OPTIONAL } (RFC 5208 §5).
bool UnwrapPrivateKeyInfo(TByteSpan ABlob, TBytes& AAlgOID, TBytes& AAlgParams, TBytes& AKey) {
  // Malformed DER makes the parser throw; that becomes false, so callers can go on to treat the
  // blob as a bare key. The output arguments may be partly filled by then and are meaningful only
  // when the result is true.
  try {
    TOmASN1ConstrainedTag Root;
    if (!Root.LoadFromBuffer(ABlob) || Root.Count() != 1) return false;
    auto* Seq = dynamic_cast<TOmASN1ConstrainedTag*>(Root.GetField(0));
    // Three fields are the required ones; a fourth, the optional attributes, is accepted but not
    // read.
    if (!Seq || Seq->GetTagId() != ZQ_ASN1_SEQUENCE || Seq->Count() < 3 || Seq->Count() > 4) return false;
    auto* Version = dynamic_cast<TOmASN1SimpleTag*>(Seq->GetField(0));
    auto* Alg = dynamic_cast<TOmASN1ConstrainedTag*>(Seq->GetField(1));
    auto* Key = dynamic_cast<TOmASN1SimpleTag*>(Seq->GetField(2));
    if (!Version || Version->GetTagId() != ZQ_ASN1_INTEGER || !Alg || Alg->GetTagId() != ZQ_ASN1_SEQUENCE ||
        Alg->Count() < 1 || !Key || Key->GetTagId() != ZQ_ASN1_OCTETSTRING)
      return false;
    auto* OID = dynamic_cast<TOmASN1SimpleTag*>(Alg->GetField(0));
    if (!OID || OID->GetTagId() != ZQ_ASN1_OBJECT) return false;
    // Only the content octets of the identifier are returned, without tag and length, which is the
    // form the OID comparisons and lookups here take.
    AAlgOID = OID->GetContent();
    // The parameters, unlike the OID, keep their tag and length. TOmECKeyMaterial::LoadSecret
    // relies on this when it looks for a leading 0x06. Absent parameters give an empty vector.
    AAlgParams = Alg->Count() > 1 ? Alg->GetField(1)->SaveToBytes() : TBytes{};
    AKey = Key->GetContent();
    return true;
  } catch (const EFerrotypeError&) {
    return false;
  }
}

// The codec lives in a function-local static, so it is constructed on first use and can be
// installed from another unit's static initialisation without depending on initialisation order.
TOmKeyContainerCodec& CodecSlot() {
  static TOmKeyContainerCodec Codec;
  return Codec;
}

} // namespace

// Replaces the whole codec for the process. Members left empty are tested before use: PEM input
// and output and PKCS#8 encryption then raise, while PKCS#8 decoding falls back to
// UnwrapPrivateKeyInfo.
void SetKeyContainerCodec(TOmKeyContainerCodec ACodec) { CodecSlot() = std::move(ACodec); }

const TOmKeyContainerCodec& GetKeyContainerCodec() { return CodecSlot(); }

// Translates the operation enum of this layer into the provider's operation code. The switch has
// no default label, so a value outside the listed ones falls through to ZQ_OPTYPE_NONE.
int32_t ProviderOperationOf(TZQPublicKeyOperation AOperation) noexcept {
  switch (AOperation) {
  case pkoEncrypt:
    return ZQ_OPTYPE_ENCRYPT;
  case pkoDecrypt:
    return ZQ_OPTYPE_DECRYPT;
  case pkoSign:
    return ZQ_OPTYPE_SIGN;
  case pkoSignDetached:
    return ZQ_OPTYPE_SIGN_DETACHED;
  case pkoVerify:
    return ZQ_OPTYPE_VERIFY;
  case pkoVerifyDetached:
    return ZQ_OPTYPE_VERIFY_DETACHED;
  case pkoDecryptKey:
    return ZQ_OPTYPE_KEY_DECRYPT;
  }
  return ZQ_OPTYPE_NONE;
}

// ---- public key material ----

TOmPublicKeyMaterial::TOmPublicKeyMaterial(TOmCustomCryptoProviderManager* AManager,
                                           TOmCustomCryptoProvider* AProvider)
    : FProviderManager(AManager) {
  // ResolveProvider either returns a provider or throws, so FProvider is set once construction
  // succeeds and later code uses it without a null test.
  FProvider = &ResolveProvider(AProvider);
}

// An explicit provider wins, then the default of the given manager, then the default of the global
// manager. FProviderManager must be set before this runs, which the constructor's initialiser list
// ensures.
TOmCustomCryptoProvider& TOmPublicKeyMaterial::ResolveProvider(TOmCustomCryptoProvider* AProvider) {
  if (AProvider) return *AProvider;
  TOmCustomCryptoProviderManager& Manager =
      FProviderManager ? *FProviderManager
                       : static_cast<TOmCustomCryptoProviderManager&>(DefaultCryptoProviderManager());
  TOmCustomCryptoProvider* Default = Manager.GetDefaultCryptoProvider();
  if (!Default)
    throw EOmCryptoProviderManagerError(ERROR_CP_INVALID_CRYPTOPROV, "Invalid cryptographic provider");
  return *Default;
}

// Imports into the existing key object rather than creating one, so a material without a key
// raises here.
void TOmPublicKeyMaterial::LoadPublic(TByteSpan ABlob) {
  if (!FKey) Raise("Bad key material");
  FKey->ImportPublic(ABlob, nullptr);
}

void TOmPublicKeyMaterial::LoadSecret(TByteSpan ABlob) {
  if (!FKey) Raise("Bad key material");
  FKey->ImportSecret(ABlob, nullptr);
}

// Checks for a public part first, so a missing one is reported by this class and not left to the
// provider's export.
TBytes TOmPublicKeyMaterial::SavePublic() const {
  if (!FKey || !FKey->GetIsPublic()) Raise("Public key not found");
  return FKey->ExportPublic(nullptr);
}

// The result is the provider's raw export. TOmRSAKeyMaterial::SaveSecret builds its PKCS#8 and PEM
// wrapping on top of these bytes.
TSecureBytes TOmPublicKeyMaterial::SaveSecret() const {
  if (!FKey || !FKey->GetIsSecret()) Raise("Secret key not found");
  return FKey->ExportSecret(nullptr);
}

void TOmPublicKeyMaterial::ClearSecret() {
  if (FKey) FKey->ClearSecret();
}

void TOmPublicKeyMaterial::ClearPublic() {
  if (FKey) FKey->ClearPublic();
}

// This limit comes from the provider's options and does not depend on the key currently held.
int32_t TOmPublicKeyMaterial::GetMaxPublicKeySize() const {
  return FProvider->GetOptions().GetMaxPublicKeySize();
}

// The handle is kept as a byte buffer in a key property and converted on each access. Without a
// key the getter gives 0 and the setter does nothing.
uint64_t TOmPublicKeyMaterial::GetCertHandle() const {
  return FKey ? GetInt64FromBuffer(FKey->GetKeyProp(ZQ_KEYPROP_WIN32_CERTCONTEXT)) : 0;
}

void TOmPublicKeyMaterial::SetCertHandle(uint64_t AValue) {
  if (FKey) FKey->SetKeyProp(ZQ_KEYPROP_WIN32_CERTCONTEXT, GetBufferFromInt64(AValue));
}

std::string TOmPublicKeyMaterial::GetSignaturePIN() const {
  return FKey ? StringOf(FKey->GetKeyProp(ZQ_KEYPROP_WIN32_SIGNATUREPIN)) : std::string();
}

void TOmPublicKeyMaterial::SetSignaturePIN(const std::string& AValue) {
  if (FKey) FKey->SetKeyProp(ZQ_KEYPROP_WIN32_SIGNATUREPIN, BytesOf(AValue));
}

// Tries the secret form, and on any error rewinds and loads the public form.
void TOmPublicKeyMaterial::Load(TStream& AStream, int64_t ACount) {
  const int64_t Start = AStream.GetPosition();
  // A count of zero or less means the rest of the stream: at position 10 of a 100-byte stream, 90
  // bytes are read. The clamp in the next statement turns a negative remainder, from a position
  // past the end, into an empty read before the cast to an unsigned size.
  const int64_t Count = ACount > 0 ? ACount : AStream.GetSize() - Start;
  TBytes Data = AStream.ReadBytes(static_cast<size_t>(std::max<int64_t>(Count, 0)));
  try {
    LoadSecret(Data);
  } catch (const EFerrotypeError&) {
    AStream.SetPosition(Start);
    // The bytes are already in memory, so the second attempt uses the same buffer and does not
    // read the stream again.
    LoadPublic(Data);
  }
  SecureZero(Data);
}

void TOmPublicKeyMaterial::Save(TStream& AStream) {
  // A secret key is written in its secret form only; the public form is written when there is no
  // secret part, and SavePublic raises if that is missing too.
  if (IsSecretKey()) {
    const TSecureBytes Blob = SaveSecret();
    AStream.WriteBuffer(SpanOf(Blob));
  } else {
    AStream.WriteBuffer(SavePublic());
  }
}

// The source's settings and a clone of its key made by the key's own provider, whose provider
// this material then uses: a key held outside the process stays where it is.
void TOmPublicKeyMaterial::AdoptKeyOf(const TOmPublicKeyMaterial& ASource) {
  FStoreFormat = ASource.FStoreFormat;
  ReleaseKey();
  if (ASource.FKey) FKey = ASource.FKey->GetCryptoProvider().CloneKey(*ASource.FKey);
  // The provider must match the one that made the clone, because later calls such as NewKey create
  // keys through FProvider. A source without a key passes on its own provider instead.
  FProvider = ASource.FKey ? &ASource.FKey->GetCryptoProvider() : ASource.FProvider;
  FProviderManager = ASource.FProviderManager;
}

// ---- RSA key material ----

TOmRSAKeyMaterial::TOmRSAKeyMaterial(TOmCustomCryptoProvider* AProvider)
    : TOmRSAKeyMaterial(nullptr, AProvider) {}

TOmRSAKeyMaterial::TOmRSAKeyMaterial(TOmCustomCryptoProviderManager* AManager,
                                     TOmCustomCryptoProvider* AProvider)
    : TOmPublicKeyMaterial(AManager, AProvider) {
  // Creating an empty key at once lets the property accessors and loaders of this class
  // dereference FKey without a null check. Assign keeps that rule by calling NewKey when the
  // source had no key.
  NewKey();
}

void TOmRSAKeyMaterial::NewKey() {
  ReleaseKey();
  FKey = FProvider->CreateKey(ZQ_ALGORITHM_PK_RSA, 0, nullptr);
}

// Generation starts from a new key object, so properties set on the previous key, such as its
// format, are not carried over.
void TOmRSAKeyMaterial::Generate(int ABits) {
  NewKey();
  FKey->Generate(ABits, nullptr);
}

// Peels the containers from the outside in: optional PEM, then optional PKCS#8, then the
// provider's import of the inner key. FStoreFormat records what was found so that SaveSecret can
// write the same kind of container.
void TOmRSAKeyMaterial::LoadSecret(TByteSpan ABlob) {
  // The old key is dropped before parsing, so a failed load does not leave the previous key in
  // place.
  FKey->Reset();
  // PKCS#1 is the starting assumption. It stays for bare keys and for the plain RSA identifier,
  // and changes below only when the PKCS#8 algorithm is PSS or OAEP.
  SetKeyFormat(rsaPKCS1);
  FStoreFormat = ksfRaw;
  const TOmKeyContainerCodec& Codec = GetKeyContainerCodec();
  // PEM: after leading white space, more than five octets that begin with "-----".
  size_t Start = 0;
  while (Start < ABlob.size() &&
         (ABlob[Start] == '\t' || ABlob[Start] == '\n' || ABlob[Start] == '\r' || ABlob[Start] == ' '))
    ++Start;
  // Decoded owns the bytes that Der may point to, so it is declared outside the PEM branch and has
  // to live until the import is done.
  TSecureBytes Decoded;
  TByteSpan Der = ABlob;
  // The size test comes first, so the comparison cannot read past the end. Start never exceeds the
  // blob size, so the subtraction cannot wrap, even for an empty or all-blank blob.
  if (ABlob.size() - Start > 5 && std::memcmp(ABlob.data() + Start, "-----", 5) == 0) {
    if (!Codec.DecodePEM) Raise("Invalid PEM data");
    Decoded = Codec.DecodePEM(ABlob, FPassphrase);
    Der = SpanOf(Decoded);
  }
  TBytes AlgOID, AlgParams;
  TSecureBytes Inner;
  bool IsPKCS8 = false;
  // An installed codec gets the passphrase and replaces the built-in parser completely. The
  // built-in path takes no passphrase and reads only the unencrypted PrivateKeyInfo structure.
  if (Codec.DecodePKCS8) {
    IsPKCS8 = Codec.DecodePKCS8(Der, FPassphrase, AlgOID, AlgParams, Inner);
  } else {
    TBytes Plain;
    IsPKCS8 = UnwrapPrivateKeyInfo(Der, AlgOID, AlgParams, Plain);
    // The key octets move into a secure buffer, and the ordinary vector they were parsed into is
    // then wiped.
    Inner.assign(Plain.begin(), Plain.end());
    SecureZero(Plain);
  }
  // Anything not recognised as PKCS#8 is handed to the provider as a bare key. FStoreFormat is
  // still ksfRaw, and errors in the blob surface from this import.
  if (!IsPKCS8) {
    FKey->ImportSecret(Der, nullptr);
    return;
  }
  const int32_t Alg = GetAlgorithmByOID(AlgOID);
  const bool IsRSA = GetPKAlgorithmByOID(AlgOID) == ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION;
  // Refuses containers whose algorithm is not one of the three RSA identifiers, for example an EC
  // key, before its inner bytes reach the RSA import.
  if (!IsRSA && Alg != ZQ_CERT_ALGORITHM_ID_RSAPSS && Alg != ZQ_CERT_ALGORITHM_ID_RSAOAEP)
    Raise(Format("Unsupported algorithm: %s", OIDToString(AlgOID)));
  FKey->ImportSecret(SpanOf(Inner), nullptr);
  // Keeping the scheme on the key lets SaveSecret write the same algorithm identifier again.
  if (Alg == ZQ_CERT_ALGORITHM_ID_RSAPSS) SetKeyFormat(rsaPSS);
  if (Alg == ZQ_CERT_ALGORITHM_ID_RSAOAEP) SetKeyFormat(rsaOAEP);
  FStoreFormat = ksfPKCS8;
}

// Works from the inside out, the reverse of LoadSecret: raw export, optional PKCS#8 wrapping,
// optional encryption, optional PEM. Label and PEMPassphrase follow along so the PEM step matches
// what was built.
TSecureBytes TOmRSAKeyMaterial::SaveSecret() const {
  TSecureBytes Out = TOmPublicKeyMaterial::SaveSecret();
  const TOmKeyContainerCodec& Codec = GetKeyContainerCodec();
  const char* Label = "RSA PRIVATE KEY";
  std::string_view PEMPassphrase = FPassphrase;
  if (FStoreFormat == ksfPKCS8) {
    // PrivateKeyInfo (RFC 5208 §5), version 0; the key's algorithm by its format.
    const int32_t Alg = GetKeyFormat() == rsaPSS    ? ZQ_CERT_ALGORITHM_ID_RSAPSS
                        : GetKeyFormat() == rsaOAEP ? ZQ_CERT_ALGORITHM_ID_RSAOAEP
                                                    : ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION;
    std::vector<TBytes> AlgId{WriteOID(GetOIDByPKAlgorithm(Alg))};
    // The plain RSA identifier carries an explicit NULL parameter, as PKCS#1 requires. PSS and
    // OAEP identifiers are written with the OID alone.
    if (Alg == ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION) AlgId.push_back(WriteNULL());
    std::vector<TBytes> Fields{WriteInteger(0u), WriteArraySequence(AlgId), WriteOctetString(SpanOf(Out))};
    TBytes Info = WriteArraySequence(Fields);
    // The last field is the octet string with a copy of the private key, so it is wiped as soon as
    // the sequence has been assembled. Info holds another copy and is wiped after its bytes reach
    // the secure buffer.
    SecureZero(Fields.back());
    Out.assign(Info.begin(), Info.end());
    SecureZero(Info);
    Label = "PRIVATE KEY";
    if (!FPassphrase.empty()) {
      if (!Codec.EncryptPKCS8) Raise("Unsupported operation");
      const TBytes Encrypted = Codec.EncryptPKCS8(SpanOf(Out), FPassphrase);
      Out.assign(Encrypted.begin(), Encrypted.end());
      Label = "ENCRYPTED PRIVATE KEY";
      // The passphrase has already been applied at the PKCS#8 level; clearing it here stops the
      // PEM step from being given it a second time. A key in raw format keeps it for EncodePEM.
      PEMPassphrase = {};
    }
  }
  if (!FPEMEncode) return Out;
  if (!Codec.EncodePEM) Raise("Unsupported operation");
  std::string Text = Codec.EncodePEM(SpanOf(Out), Label, PEMPassphrase);
  TSecureBytes PEM(Text.begin(), Text.end());
  // The encoder returns an ordinary string holding the key text, so it is overwritten once copied
  // to secure memory.
  SecureZero(Text.data(), Text.size());
  return PEM;
}

void TOmRSAKeyMaterial::LoadPublic(TByteSpan ABlob) { FKey->ImportPublic(ABlob, nullptr); }

void TOmRSAKeyMaterial::Assign(const TOmKeyMaterial& ASource) {
  auto* Source = dynamic_cast<const TOmRSAKeyMaterial*>(&ASource);
  if (!Source) Raise("Invalid key material type");
  // Self-assignment must stop here: AdoptKeyOf releases this object's key before cloning the
  // source's, so with the same object the key would be gone before it was copied.
  if (Source == this) return;
  FPassphrase = Source->FPassphrase;
  FPEMEncode = Source->FPEMEncode;
  AdoptKeyOf(*Source);
  if (!FKey) NewKey();
}

// The constructor creates an empty key that Assign then replaces with a clone of this one, along
// with passphrase, PEM setting, store format and provider.
std::unique_ptr<TOmKeyMaterial> TOmRSAKeyMaterial::Clone() const {
  auto Copy = std::make_unique<TOmRSAKeyMaterial>(FProviderManager, FProvider);
  Copy->Assign(*this);
  return Copy;
}

// Takes over the caller's key. The type check comes before the release, so a rejected key leaves
// the current one untouched.
void TOmRSAKeyMaterial::AssignCryptoKey(PCryptoKey AKey) {
  if (!AKey || AKey->GetAlgorithm() != ZQ_ALGORITHM_PK_RSA) Raise("Invalid key material type");
  ReleaseKey();
  // The provider has to be read before the next statement, since AKey is moved from there.
  FProvider = &AKey->GetCryptoProvider();
  FKey = std::move(AKey);
}

// A missing or unrecognised property value reads as rsaPKCS1, so that is the effective default.
TZQRSAKeyFormat TOmRSAKeyMaterial::GetKeyFormat() const {
  const TBytes V = FKey->GetKeyProp(ZQ_KEYPROP_KEYFORMAT);
  if (EqualBytes(V, ZQ_KEYPROP_RSA_KEYFORMAT_PSS)) return rsaPSS;
  if (EqualBytes(V, ZQ_KEYPROP_RSA_KEYFORMAT_OAEP)) return rsaOAEP;
  return rsaPKCS1;
}

void TOmRSAKeyMaterial::SetKeyFormat(TZQRSAKeyFormat AValue) {
  FKey->SetKeyProp(ZQ_KEYPROP_KEYFORMAT, AValue == rsaPSS    ? ZQ_KEYPROP_RSA_KEYFORMAT_PSS
                                         : AValue == rsaOAEP ? ZQ_KEYPROP_RSA_KEYFORMAT_OAEP
                                                             : ZQ_KEYPROP_RSA_KEYFORMAT_PKCS1);
}

// The key property stores an OID while callers use numeric identifiers, so this getter and its
// setter translate in opposite directions. The MGF pair does the same.
int32_t TOmRSAKeyMaterial::GetHashAlgorithm() const {
  return GetHashAlgorithmByOID(FKey->GetKeyProp(ZQ_KEYPROP_HASH_ALGORITHM));
}
void TOmRSAKeyMaterial::SetHashAlgorithm(int32_t AValue) {
  FKey->SetKeyProp(ZQ_KEYPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(AValue));
}
int32_t TOmRSAKeyMaterial::GetMGFAlgorithm() const {
  return GetAlgorithmByOID(FKey->GetKeyProp(ZQ_KEYPROP_MGF_ALGORITHM));
}
void TOmRSAKeyMaterial::SetMGFAlgorithm(int32_t AValue) {
  FKey->SetKeyProp(ZQ_KEYPROP_MGF_ALGORITHM, GetOIDByAlgorithm(AValue));
}
int32_t TOmRSAKeyMaterial::GetSaltSize() const {
  return static_cast<int32_t>(GetIntFromBuffer(FKey->GetKeyProp(ZQ_KEYPROP_SALT_SIZE)));
}
void TOmRSAKeyMaterial::SetSaltSize(int32_t AValue) {
  FKey->SetKeyProp(ZQ_KEYPROP_SALT_SIZE, GetBufferFromInt(static_cast<uint32_t>(AValue)));
}
int32_t TOmRSAKeyMaterial::GetTrailerField() const {
  // The second argument is the fallback, so a key without this property reports trailer field 1,
  // the default defined for RSASSA-PSS.
  return static_cast<int32_t>(GetIntFromBuffer(FKey->GetKeyProp(ZQ_KEYPROP_TRAILER_FIELD), 1));
}
void TOmRSAKeyMaterial::SetTrailerField(int32_t AValue) {
  FKey->SetKeyProp(ZQ_KEYPROP_TRAILER_FIELD, GetBufferFromInt(static_cast<uint32_t>(AValue)));
}
TBytes TOmRSAKeyMaterial::GetStrLabel() const { return FKey->GetKeyProp(ZQ_KEYPROP_STRLABEL); }
void TOmRSAKeyMaterial::SetStrLabel(TByteSpan AValue) { FKey->SetKeyProp(ZQ_KEYPROP_STRLABEL, AValue); }
bool TOmRSAKeyMaterial::GetRawPublicKey() const {
  return GetBoolFromBuffer(FKey->GetKeyProp(ZQ_KEYPROP_RSA_RAWKEY));
}
void TOmRSAKeyMaterial::SetRawPublicKey(bool AValue) {
  FKey->SetKeyProp(ZQ_KEYPROP_RSA_RAWKEY, GetBufferFromBool(AValue));
}
TBytes TOmRSAKeyMaterial::GetPublicModulus() const { return FKey->GetKeyProp(ZQ_KEYPROP_RSA_M); }
TBytes TOmRSAKeyMaterial::GetPublicExponent() const { return FKey->GetKeyProp(ZQ_KEYPROP_RSA_E); }
TBytes TOmRSAKeyMaterial::GetPrivateExponent() const { return FKey->GetKeyProp(ZQ_KEYPROP_RSA_D); }

// ---- elliptic-curve key material ----

TOmECKeyMaterial::TOmECKeyMaterial(TOmCustomCryptoProvider* AProvider)
    : TOmECKeyMaterial(nullptr, AProvider) {}

TOmECKeyMaterial::TOmECKeyMaterial(TOmCustomCryptoProviderManager* AManager,
                                   TOmCustomCryptoProvider* AProvider)
    : TOmPublicKeyMaterial(AManager, AProvider) {
  NewKey();
}

// As with RSA, a key object exists from construction on, but it has no curve chosen here;
// LoadSecret or SetCurveOID supplies one.
void TOmECKeyMaterial::NewKey() {
  ReleaseKey();
  FKey = FProvider->CreateKey(ZQ_ALGORITHM_PK_EC, 0, nullptr);
}

// Accepts PKCS#8 or a bare EC key. PEM is not unwrapped here and no passphrase is used.
void TOmECKeyMaterial::LoadSecret(TByteSpan ABlob) {
  FStoreFormat = ksfRaw;
  TBytes AlgOID, AlgParams, Inner;
  if (!UnwrapPrivateKeyInfo(ABlob, AlgOID, AlgParams, Inner)) {
    FKey->ImportSecret(ABlob, nullptr);
    return;
  }
  if (!EqualBytes(AlgOID, ECPublicKeyOID())) {
    SecureZero(Inner);
    Raise(Format("Unsupported algorithm: %s", OIDToString(AlgOID)));
  }
  try {
    // ECParameters ::= CHOICE { namedCurve OBJECT IDENTIFIER, ... } (RFC 5480 §2.1.1)
    if (AlgParams.size() > 2 && AlgParams[0] == 0x06 && AlgParams[1] == AlgParams.size() - 2) {
      const TBytes Curve(AlgParams.begin() + 2, AlgParams.end());
      // The curve is set before the import, because the inner key may leave it out when the PKCS#8
      // algorithm already names it.
      if (!EqualBytes(Curve, GetCurveOID())) SetCurveOID(Curve);
    }
    FKey->ImportSecret(Inner, nullptr);
  } catch (...) {
    // Catching everything and rethrowing wipes the private key copy whatever the provider throws.
    SecureZero(Inner);
    throw;
  }
  SecureZero(Inner);
  // Set only after a successful import, so a failed load leaves the format at ksfRaw.
  FStoreFormat = ksfPKCS8;
}

void TOmECKeyMaterial::LoadPublic(TByteSpan ABlob) { FKey->ImportPublic(ABlob, nullptr); }

void TOmECKeyMaterial::Assign(const TOmKeyMaterial& ASource) {
  auto* Source = dynamic_cast<const TOmECKeyMaterial*>(&ASource);
  if (!Source) Raise("Invalid key material type");
  if (Source == this) return;
  AdoptKeyOf(*Source);
  if (!FKey) NewKey();
}

std::unique_ptr<TOmKeyMaterial> TOmECKeyMaterial::Clone() const {
  auto Copy = std::make_unique<TOmECKeyMaterial>(FProviderManager, FProvider);
  Copy->Assign(*this);
  return Copy;
}

void TOmECKeyMaterial::AssignCryptoKey(PCryptoKey AKey) {
  // Keys reported under either the general EC or the ECDSA identifier are accepted, and the test
  // runs before the current key is released.
  if (!AKey || (AKey->GetAlgorithm() != ZQ_ALGORITHM_PK_EC && AKey->GetAlgorithm() != ZQ_ALGORITHM_PK_ECDSA))
    Raise("Invalid key material type");
  ReleaseKey();
  FProvider = &AKey->GetCryptoProvider();
  FKey = std::move(AKey);
}

TBytes TOmECKeyMaterial::GetCurveOID() const { return FKey->GetKeyProp(ZQ_KEYPROP_EC_CURVE); }
void TOmECKeyMaterial::SetCurveOID(TByteSpan AValue) { FKey->SetKeyProp(ZQ_KEYPROP_EC_CURVE, AValue); }
TBytes TOmECKeyMaterial::GetPublicPoint() const { return FKey->GetKeyProp(ZQ_KEYPROP_EC_Q); }

// ---- crypto objects ----

TOmPublicKeyCrypto::~TOmPublicKeyCrypto() { ReleaseContext(); }

// Marks the object busy for one operation and releases its context on every way out.
class TOmPublicKeyCrypto::TOperationGuard {
public:
  explicit TOperationGuard(TOmPublicKeyCrypto& AOwner) : FOwner(AOwner) { FOwner.FBusy = true; }
  ~TOperationGuard() {
    // The context goes first and the busy flag last, so the object does not accept new work while
    // the old context still exists.
    FOwner.ReleaseContext();
    FOwner.FBusy = false;
  }
  TOperationGuard(const TOperationGuard&) = delete;
  TOperationGuard& operator=(const TOperationGuard&) = delete;

private:
  TOmPublicKeyCrypto& FOwner;
};

// Runs from the destructor and from the guard's destructor, possibly during unwinding, so library
// errors from the provider are swallowed. The context and its provider pointer are cleared even
// then, and a second call does nothing.
void TOmPublicKeyCrypto::ReleaseContext() noexcept {
  if (!FContext) return;
  try {
    FContextProvider->ReleaseCryptoContext(FContext);
  } catch (const EFerrotypeError&) {
  }
  FContext.reset();
  FContextProvider = nullptr;
}

// While an operation runs the change is ignored without an error. The material is not owned: the
// destructor does not free it, so the caller must keep it alive while it is set.
void TOmPublicKeyCrypto::SetKeyMaterial(TOmPublicKeyMaterial* AMaterial) {
  if (!FBusy) FKeyMaterial = AMaterial;
}

void TOmPublicKeyCrypto::SetInputIsHash(bool AValue) {
  if (FBusy) return;
  FInputIsHash = AValue;
  if (FContext) FContext->SetContextProp(ZQ_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(AValue));
}

void TOmPublicKeyCrypto::SetHashAlgorithm(int32_t AValue) {
  if (FBusy) return;
  FHashAlg = AValue;
  if (FContext) FContext->SetContextProp(ZQ_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(AValue));
}

// Picks a provider in order of preference: the one set on this object, then the key's own, then
// whatever the manager finds. Each direct candidate must support this operation with this key and
// these parameters, so the parameters have to be complete before the call.
TOmCustomCryptoProvider& TOmPublicKeyCrypto::GetSuitableCryptoProvider(TZQPublicKeyOperation AOperation,
                                                                       int32_t AAlgorithm,
                                                                       const TOmCryptoParams& AParams) {
  const int32_t Op = ProviderOperationOf(AOperation);
  const TOmCustomCryptoKey* Key = FKeyMaterial ? FKeyMaterial->GetKey() : nullptr;
  if (FCryptoProvider && FCryptoProvider->IsOperationSupported(Op, AAlgorithm, 0, Key, &AParams))
    return *FCryptoProvider;
  TOmCustomCryptoProvider* KeyProvider = Key ? &Key->GetCryptoProvider() : nullptr;
  if (FCryptoProviderManager) {
    // An explicit manager can veto the key's provider, and the search then stays within that
    // manager. Without one, the key's provider needs only to support the operation before the
    // global manager is asked.
    if (KeyProvider && FCryptoProviderManager->IsProviderAllowed(*KeyProvider) &&
        KeyProvider->IsOperationSupported(Op, AAlgorithm, 0, Key, &AParams))
      return *KeyProvider;
    return FCryptoProviderManager->GetSuitableProvider(Op, AAlgorithm, &AParams, Key, 0);
  }
  if (KeyProvider && KeyProvider->IsOperationSupported(Op, AAlgorithm, 0, Key, &AParams)) return *KeyProvider;
  return DefaultCryptoProviderManager().GetSuitableProvider(Op, AAlgorithm, &AParams, Key, 0);
}

TBytes TOmPublicKeyCrypto::TakeInput(TByteSpan AInput) const {
  // A hash is taken as raw octets even when the input encoding is Base64; only message or cipher
  // input is decoded.
  if (FInputIsHash || FInputEncoding != pkeBase64) return TBytes(AInput.begin(), AInput.end());
  try {
    return Base64Decode(std::string_view(reinterpret_cast<const char*>(AInput.data()), AInput.size()));
  } catch (const EFerrotypeError&) {
    Raise("Invalid Base64 encoding");
  }
}

TBytes TOmPublicKeyCrypto::EncodeOutput(TByteSpan AOutput) const {
  if (FOutputEncoding != pkeBase64) return TBytes(AOutput.begin(), AOutput.end());
  return BytesOf(Base64Encode(AOutput));
}

// Serves two kinds of call. With a null buffer or a size of 0 it only stores the estimated size
// and returns; with a buffer of at least that size it signs and stores the actual length. A
// nonzero size below the estimate raises, even if the real signature would have fitted.
void TOmPublicKeyCrypto::SignDetached(const void* AInput, size_t AInputSize, void* AOutput,
                                      size_t& AOutputSize) {
  if (FBusy) Raise("Async operation pending");
  if (!GetSupportsSigning()) Raise("Unsupported operation");
  if (!FKeyMaterial || !FKeyMaterial->IsSecretKey()) Raise("Secret key not found");
  const TBytes Input = TakeInput(TByteSpan(static_cast<const uint8_t*>(AInput), AInputSize));
  const auto Estimate = static_cast<size_t>(EstimateOutputSize(Input.size(), pkoSignDetached));
  if (!AOutput || AOutputSize < Estimate) {
    if (!AOutput || AOutputSize == 0) {
      AOutputSize = Estimate;
      return;
    }
    Raise("Output buffer is too small");
  }
  TOmCryptoParams Params;
  AdjustContextProps(Params);
  TOmCustomCryptoProvider& Provider = GetSuitableCryptoProvider(pkoSignDetached, ProviderAlgorithm(), Params);
  TBytes Output;
  {
    // The guard is created before SignInit, so an exception at any step still clears the busy
    // flag. If SignInit itself throws, FContext is empty and there is nothing to release.
    TOperationGuard Guard(*this);
    FContext = Provider.SignInit(ProviderAlgorithm(), *FKeyMaterial->GetKey(), true, &Params);
    // ReleaseContext gives the context back through this pointer, so it must be set right after
    // the context is obtained.
    FContextProvider = &Provider;
    TBytes Spool =
        Collect([&](uint8_t* B, size_t& S) { Provider.SignUpdate(*FContext, Input, B, S, &Params); });
    // The pieces from update and final are joined before encoding, because Base64 applied to each
    // piece could place padding in the middle of the text.
    Append(Spool, Collect([&](uint8_t* B, size_t& S) { Provider.SignFinal(*FContext, B, S, &Params); }));
    Output = EncodeOutput(Spool);
  }
  // The buffer was checked against the estimate only, so this test protects the copy if a provider
  // produces more. Any new EstimateOutputSize must therefore be a true upper bound.
  if (Output.size() > AOutputSize) Raise("Internal error");
  std::memcpy(AOutput, Output.data(), Output.size());
  AOutputSize = Output.size();
}

// The first call checks the state and asks for the size without signing, the second signs. The
// final resize matters for DER-encoded ECDSA signatures, which vary in length and are usually
// shorter than the estimate.
TBytes TOmPublicKeyCrypto::SignDetached(TByteSpan AInput) {
  size_t Size = 0;
  SignDetached(AInput.data(), AInput.size(), nullptr, Size);
  TBytes Out(Size);
  SignDetached(AInput.data(), AInput.size(), Out.data(), Size);
  Out.resize(Size);
  return Out;
}

// A signature that does not match is reported through the result, while misuse such as a missing
// key or a busy object raises.
TZQPublicKeyVerificationResult TOmPublicKeyCrypto::VerifyDetached(TByteSpan AData, TByteSpan ASignature) {
  if (FBusy) Raise("Async operation pending");
  if (!GetSupportsSigning()) Raise("Unsupported operation");
  if (!FKeyMaterial || !FKeyMaterial->IsPublicKey()) Raise("Bad key material");
  const TBytes Input = TakeInput(AData);
  TOmCryptoParams Params;
  AdjustContextProps(Params);
  TOmCustomCryptoProvider& Provider =
      GetSuitableCryptoProvider(pkoVerifyDetached, ProviderAlgorithm(), Params);
  int32_t Result;
  {
    TOperationGuard Guard(*this);
    FContext = Provider.VerifyInit(ProviderAlgorithm(), *FKeyMaterial->GetKey(), ASignature, &Params);
    FContextProvider = &Provider;
    Provider.VerifyUpdate(*FContext, Input, &Params);
    Result = Provider.VerifyFinal(*FContext, &Params);
  }
  switch (Result) {
  case ZQ_VR_SUCCESS:
    return pkvrSuccess;
  case ZQ_VR_INVALID_SIGNATURE:
    return pkvrInvalidSignature;
  case ZQ_VR_KEY_NOT_FOUND:
    return pkvrKeyNotFound;
  // Any code not listed counts as a failure, so a new provider result cannot be mistaken for
  // success.
  default:
    return pkvrFailure;
  }
}

TBytes TOmPublicKeyCrypto::Encrypt(TByteSpan AInput) { return RunCipher(pkoEncrypt, AInput); }

TBytes TOmPublicKeyCrypto::Decrypt(TByteSpan AInput) { return RunCipher(pkoDecrypt, AInput); }

// Shared path for both directions. Encryption needs a public key and decryption a secret one;
// apart from that only the provider calls differ.
TBytes TOmPublicKeyCrypto::RunCipher(TZQPublicKeyOperation AOperation, TByteSpan AInput) {
  const bool IsEncrypt = AOperation == pkoEncrypt;
  if (FBusy) Raise("Async operation pending");
  if (!GetSupportsEncryption()) Raise("Unsupported operation");
  if (!FKeyMaterial || !(IsEncrypt ? FKeyMaterial->IsPublicKey() : FKeyMaterial->IsSecretKey()))
    Raise(IsEncrypt ? "Public key not found" : "Secret key not found");
  const TBytes Input = TakeInput(AInput);
  // Called for its checks, not its value: it raises when the decoded input is longer than the
  // modulus.
  EstimateOutputSize(Input.size(), AOperation);
  TOmCryptoParams Params;
  AdjustContextProps(Params);
  TOmCustomCryptoProvider& Provider = GetSuitableCryptoProvider(AOperation, ProviderAlgorithm(), Params);
  TBytes Out;
  {
    TOperationGuard Guard(*this);
    TOmCustomCryptoKey& Key = *FKeyMaterial->GetKey();
    FContext = IsEncrypt ? Provider.EncryptInit(ProviderAlgorithm(), 0, Key, &Params)
                         : Provider.DecryptInit(ProviderAlgorithm(), 0, Key, &Params);
    FContextProvider = &Provider;
    Out = Collect([&](uint8_t* B, size_t& S) {
      IsEncrypt ? Provider.EncryptUpdate(*FContext, Input, B, S, &Params)
                : Provider.DecryptUpdate(*FContext, Input, B, S, &Params);
    });
    Append(Out, Collect([&](uint8_t* B, size_t& S) {
             IsEncrypt ? Provider.EncryptFinal(*FContext, B, S, &Params)
                       : Provider.DecryptFinal(*FContext, B, S, &Params);
           }));
  }
  return EncodeOutput(Out);
}

// ---- RSA crypto object ----

TOmRSAPublicKeyCrypto::TOmRSAPublicKeyCrypto(TOmCustomCryptoProviderManager* AManager,
                                             TOmCustomCryptoProvider* AProvider)
    : TOmPublicKeyCrypto(AManager, AProvider) {
  SetupByOID(GetOIDByPKAlgorithm(ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION));
}

TOmRSAPublicKeyCrypto::TOmRSAPublicKeyCrypto(TByteSpan AOID, TOmCustomCryptoProviderManager* AManager,
                                             TOmCustomCryptoProvider* AProvider)
    : TOmPublicKeyCrypto(AManager, AProvider) {
  SetupByOID(AOID);
}

TOmRSAPublicKeyCrypto::TOmRSAPublicKeyCrypto(int32_t AAlgorithm, TOmCustomCryptoProviderManager* AManager,
                                             TOmCustomCryptoProvider* AProvider)
    : TOmPublicKeyCrypto(AManager, AProvider) {
  // The generic RSA identifier is mapped to the plain RSA encryption OID. Other numbers are looked
  // up among the key algorithms and then the signature algorithms, and an empty result from both
  // is an error. SetupByOID then applies the same checks as for a caller's OID.
  TBytes OID = AAlgorithm == ZQ_ALGORITHM_PK_RSA ? GetOIDByPKAlgorithm(ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION)
                                                 : GetOIDByPKAlgorithm(AAlgorithm);
  if (OID.empty()) OID = GetOIDBySigAlgorithm(AAlgorithm);
  if (OID.empty()) Raise(Format("Unsupported algorithm: %d", AAlgorithm));
  SetupByOID(OID);
}

bool TOmRSAPublicKeyCrypto::IsAlgorithmSupported(int32_t AAlgorithm) noexcept {
  // The ranges are numeric and include both ends: 12 is accepted, while 13 lies outside them.
  // Renumbering or adding algorithm constants therefore changes what this accepts.
  return (AAlgorithm >= 0 && AAlgorithm <= 3) || (AAlgorithm >= 7 && AAlgorithm <= 12) ||
         (AAlgorithm >= 48 && AAlgorithm <= 51) || (AAlgorithm >= 62 && AAlgorithm <= 69) ||
         AAlgorithm == ZQ_ALGORITHM_PK_RSA;
}

// Settles scheme, capabilities and hash from the OID. The key algorithm table is asked first and
// the signature table only if that finds nothing.
void TOmRSAPublicKeyCrypto::SetupByOID(TByteSpan AOID) {
  int32_t Alg = GetPKAlgorithmByOID(AOID);
  if (Alg == ZQ_ALGORITHM_UNKNOWN) Alg = GetSigAlgorithmByOID(AOID);
  const bool Known = Alg != ZQ_ALGORITHM_UNKNOWN && Alg != ZQ_CERT_ALGORITHM_UNKNOWN &&
                     (IsAlgorithmSupported(Alg) || Alg == ZQ_CERT_ALGORITHM_RSASIGNATURE_RIPEMD160);
  if (!Known) {
    Raise(Format("Unsupported algorithm: %s", OIDText(AOID)));
  }
  FAlgOID.assign(AOID.begin(), AOID.end());
  // PSS is a signature scheme and OAEP an encryption scheme, so each turns off the other
  // capability; SignDetached, VerifyDetached and RunCipher test these flags.
  if (Alg == ZQ_CERT_ALGORITHM_ID_RSAPSS) {
    FCryptoType = rsapktPSS;
    FSupportsEncryption = false;
  } else if (Alg == ZQ_CERT_ALGORITHM_ID_RSAOAEP) {
    FCryptoType = rsapktOAEP;
    FSupportsSigning = false;
  }
  FHashAlg = GetHashAlgorithmBySigAlgorithm(Alg);
}

void TOmRSAPublicKeyCrypto::SetKeyMaterial(TOmPublicKeyMaterial* AMaterial) {
  // Only RSA material may be attached. Null passes the test and detaches the current material.
  if (AMaterial && !dynamic_cast<TOmRSAKeyMaterial*>(AMaterial)) Raise("Bad key material");
  TOmPublicKeyCrypto::SetKeyMaterial(AMaterial);
}

// Builds the provider parameters afresh for each operation, so settings changed between operations
// take effect on the next one. SSL3 uses its own hash marker and adds no scheme.
void TOmRSAPublicKeyCrypto::AdjustContextProps(TOmCryptoParams& AParams) const {
  AParams.Add(ZQ_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(FInputIsHash));
  AParams.Add(ZQ_CTXPROP_USE_ALGORITHM_PREFIX, GetBufferFromBool(FUseAlgorithmPrefix));
  AParams.Add(ZQ_CTXPROP_HASH_FUNC_OID, FHashFuncOID);
  AParams.Add(ZQ_CTXPROP_HASH_ALGORITHM,
              FCryptoType == rsapktSSL3 ? ZQ_CTXPROP_SSL_HASH : GetOIDByHashAlgorithm(FHashAlg));
  switch (FCryptoType) {
  case rsapktPKCS1:
    AParams.Add(ZQ_CTXPROP_ALGORITHM_SCHEME, ZQ_ALGSCHEME_PKCS1);
    break;
  case rsapktOAEP:
    AParams.Add(ZQ_CTXPROP_ALGORITHM_SCHEME, ZQ_ALGSCHEME_OAEP);
    if (!FStrLabel.empty()) AParams.Add(ZQ_CTXPROP_STR_LABEL, FStrLabel);
    break;
  case rsapktPSS:
    AParams.Add(ZQ_CTXPROP_ALGORITHM_SCHEME, ZQ_ALGSCHEME_PSS);
    // For salt size, trailer field and MGF, zero means not set: the parameter is left out and the
    // choice stays with the provider.
    if (FSaltSize != 0) AParams.Add(ZQ_CTXPROP_SALT_SIZE, GetBufferFromInt(static_cast<uint32_t>(FSaltSize)));
    if (FTrailerField != 0)
      AParams.Add(ZQ_CTXPROP_TRAILER_FIELD, GetBufferFromInt(static_cast<uint32_t>(FTrailerField)));
    if (FMGFAlgorithm != 0) AParams.Add(ZQ_CTXPROP_MGF_ALGORITHM, GetOIDByAlgorithm(FMGFAlgorithm));
    break;
  case rsapktSSL3:
    break;
  }
}

int64_t TOmRSAPublicKeyCrypto::EstimateOutputSize(size_t AInputSize, TZQPublicKeyOperation AOperation) const {
  if ((AOperation == pkoSign || AOperation == pkoVerify) && FCryptoType != rsapktOAEP)
    Raise("Only detached signatures are supported");
  const int Bits = FKeyMaterial ? FKeyMaterial->GetBits() : 0;
  // K is the modulus length in whole octets, rounded up: 2048 bits give 256 and 1025 bits give
  // 129. Without key material it is 0.
  const auto K = static_cast<int64_t>((Bits + 7) / 8);
  if ((AOperation == pkoEncrypt || AOperation == pkoDecrypt) && static_cast<int64_t>(AInputSize) > K)
    Raise("Input is too long");
  // Base64 writes four characters for every started group of three octets: K = 256 gives 4 * 86 =
  // 344.
  if (FOutputEncoding == pkeBase64) return 4 * ((K + 2) / 3);
  return K;
}

// ---- ECDSA ----

TOmECDSAPublicKeyCrypto::TOmECDSAPublicKeyCrypto(TOmCustomCryptoProviderManager* AManager,
                                                 TOmCustomCryptoProvider* AProvider)
    : TOmPublicKeyCrypto(AManager, AProvider) {
  // ECDSA objects treat their input as a finished hash by default, so TakeInput copies it
  // unchanged; callers passing a whole message must call SetInputIsHash(false).
  FInputIsHash = true;
}

TOmECDSAPublicKeyCrypto::TOmECDSAPublicKeyCrypto(TByteSpan AOID, TOmCustomCryptoProviderManager* AManager,
                                                 TOmCustomCryptoProvider* AProvider)
    : TOmECDSAPublicKeyCrypto(AManager, AProvider) {
  const int32_t Sig = GetSigAlgorithmByOID(AOID);
  // The generic EC key OID names no signature algorithm, so it is allowed separately from the
  // signature table lookup.
  if (!EqualBytes(AOID, ECPublicKeyOID()) && !IsAlgorithmSupported(Sig))
    Raise(Format("Unsupported algorithm: %s", OIDToString(AOID)));
  FHashAlg = GetHashAlgorithmBySigAlgorithm(Sig);
}

bool TOmECDSAPublicKeyCrypto::IsAlgorithmSupported(int32_t AAlgorithm) noexcept {
  switch (AAlgorithm) {
  case ZQ_CERT_ALGORITHM_SHA1_ECDSA:
  case ZQ_CERT_ALGORITHM_SHA224_ECDSA:
  case ZQ_CERT_ALGORITHM_SHA256_ECDSA:
  case ZQ_CERT_ALGORITHM_SHA384_ECDSA:
  case ZQ_CERT_ALGORITHM_SHA512_ECDSA:
  case ZQ_CERT_ALGORITHM_EC:
  case ZQ_ALGORITHM_PK_EC:
  case ZQ_ALGORITHM_PK_ECDSA:
    return true;
  default:
    return false;
  }
}

void TOmECDSAPublicKeyCrypto::SetKeyMaterial(TOmPublicKeyMaterial* AMaterial) {
  // The busy test comes before the type test, so during an operation even material of the wrong
  // type is ignored without an error.
  if (FBusy) return;
  if (AMaterial && !dynamic_cast<TOmECKeyMaterial*>(AMaterial)) Raise("Bad key material");
  FKeyMaterial = AMaterial;
}

void TOmECDSAPublicKeyCrypto::AdjustContextProps(TOmCryptoParams& AParams) const {
  AParams.Add(ZQ_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(FInputIsHash));
  AParams.Add(ZQ_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(FHashAlg));
  AParams.Add(ZQ_CTXPROP_EC_PLAIN_ECDSA, GetBufferFromBool(FPlainECDSA));
}

int64_t TOmECDSAPublicKeyCrypto::EstimateOutputSize(size_t, TZQPublicKeyOperation AOperation) const {
  if (AOperation == pkoSign || AOperation == pkoVerify) Raise("Only detached signatures are supported");
  // Always at least one octet above bits / 8, which covers sizes that are not a multiple of eight:
  // 256 bits give 33 and 521 bits give 66.
  const int64_t Order = (FKeyMaterial ? FKeyMaterial->GetBits() : 0) / 8 + 1;
  // SEQUENCE of two INTEGERs, each at most one octet longer than the order (a sign octet).
  const int64_t Integer = 2 + (Order + 1) + (Order + 1 >= 128 ? 1 : 0);
  // Plain form is two fixed-size numbers. DER adds a tag and length to each integer and to the
  // sequence, plus one length octet once the content reaches 128. For 256 bits: Integer = 2 + 34 =
  // 36, K = 2 + 72 = 74. For 521 bits: Integer = 2 + 67 = 69, K = 2 + 138 + 1 = 141.
  const int64_t K = FPlainECDSA ? 2 * Order : 2 + 2 * Integer + (2 * Integer >= 128 ? 1 : 0);
  if (FOutputEncoding == pkeBase64) return 4 * ((K + 2) / 3);
  return K;
}

// ---- factory ----

void TOmPublicKeyCryptoFactory::RegisterDefaultClasses() {
  // Each registration pairs a test on the OID with a creator. The test should accept only what the
  // constructor accepts, since CreateInstance calls the creator as soon as the test passes and an
  // error from it goes to the caller.
  RegisterClass(
      [](TByteSpan AOID) {
        int32_t Alg = GetPKAlgorithmByOID(AOID);
        if (Alg == ZQ_ALGORITHM_UNKNOWN) Alg = GetSigAlgorithmByOID(AOID);
        return Alg != ZQ_ALGORITHM_UNKNOWN && TOmRSAPublicKeyCrypto::IsAlgorithmSupported(Alg);
      },
      [](TByteSpan AOID, TOmCustomCryptoProviderManager* AManager, TOmCustomCryptoProvider* AProvider) {
        return std::make_unique<TOmRSAPublicKeyCrypto>(AOID, AManager, AProvider);
      });
  RegisterClass(
      [](TByteSpan AOID) {
        return EqualBytes(AOID, ECPublicKeyOID()) ||
               TOmECDSAPublicKeyCrypto::IsAlgorithmSupported(GetSigAlgorithmByOID(AOID));
      },
      [](TByteSpan AOID, TOmCustomCryptoProviderManager* AManager,
         TOmCustomCryptoProvider* AProvider) -> std::unique_ptr<TOmPublicKeyCrypto> {
        return std::make_unique<TOmECDSAPublicKeyCrypto>(AOID, AManager, AProvider);
      });
}

void TOmPublicKeyCryptoFactory::RegisterClass(TSupportsFunc ASupports, TCreateFunc ACreate) {
  // Entries are searched in the order they were added, so when two accept the same OID the earlier
  // one is used.
  FRegisteredClasses.push_back({std::move(ASupports), std::move(ACreate)});
}

// Uses the same lookup order as the numeric RSA constructor, but returns an empty OID for an
// unknown number instead of raising.
TBytes TOmPublicKeyCryptoFactory::OIDOf(int32_t AAlgorithm) {
  if (AAlgorithm == ZQ_ALGORITHM_PK_RSA) return GetOIDByPKAlgorithm(ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION);
  TBytes OID = GetOIDByPKAlgorithm(AAlgorithm);
  return OID.empty() ? GetOIDBySigAlgorithm(AAlgorithm) : OID;
}

bool TOmPublicKeyCryptoFactory::IsAlgorithmSupported(TByteSpan AOID) const {
  for (const auto& E : FRegisteredClasses)
    if (E.Supports(AOID)) return true;
  return false;
}

bool TOmPublicKeyCryptoFactory::IsAlgorithmSupported(int32_t AAlgorithm) const {
  return IsAlgorithmSupported(OIDOf(AAlgorithm));
}

// Returns null when no registered class accepts the OID, so the caller must test the result.
std::unique_ptr<TOmPublicKeyCrypto> TOmPublicKeyCryptoFactory::CreateInstance(TByteSpan AOID) const {
  for (const auto& E : FRegisteredClasses)
    if (E.Supports(AOID)) return E.Create(AOID, FCryptoProviderManager, FCryptoProvider);
  return nullptr;
}

std::unique_ptr<TOmPublicKeyCrypto> TOmPublicKeyCryptoFactory::CreateInstance(int32_t AAlgorithm) const {
  return CreateInstance(OIDOf(AAlgorithm));
}

// Identifies a blob by trial: RSA secret, RSA public, then EC secret, returning the first that
// loads. The passphrase is used for the RSA attempts only. Library errors mean try the next form,
// and null means none of the three loaded; other exceptions reach the caller.
std::unique_ptr<TOmPublicKeyMaterial>
TOmPublicKeyCryptoFactory::CreateKeyInstance(TByteSpan ABlob, const std::string& APassphrase) const {
  auto Key = std::make_unique<TOmRSAKeyMaterial>(FCryptoProviderManager, FCryptoProvider);
  Key->SetPassphrase(APassphrase);
  // The secret form goes first so that a blob with a private key is not reduced to its public
  // part. Both attempts share one material object.
  for (bool Secret : {true, false}) {
    try {
      if (Secret)
        Key->LoadSecret(ABlob);
      else
        Key->LoadPublic(ABlob);
      return Key;
    } catch (const EFerrotypeError&) {
    }
  }
  // An EC private key names its curve (RFC 5915 parameters or the PKCS#8 algorithm).
  try {
    auto EC = std::make_unique<TOmECKeyMaterial>(FCryptoProviderManager, FCryptoProvider);
    EC->LoadSecret(ABlob);
    return EC;
  } catch (const EFerrotypeError&) {
  }
  return nullptr;
}

} // namespace zq
