/*
 * Checks signatures against the public key in a certificate. An encoded AlgorithmIdentifier is
 * first reduced to a TZQSignatureScheme holding the digest, the RSA or ECDSA choice and the PSS
 * salt size; the certificate's key must then fit that scheme before it is loaded and used.
 * VerifySignatureWithCertificate runs the whole path from raw data, while
 * VerifyDigestWithCertificate starts from a scheme and a finished digest.
 */
#include "pki/ZQCertSignature.h"

#include "asn1/ZQASN1.h"
#include "crypto/ZQHashFunction.h"
#include "pki/ZQAlgorithmIdentifier.h"
#include "pki/ZQX509.h"

namespace zq {

// The list of digests accepted in signatures; SignatureSchemeFromAlgorithm ends with this test, so
// an algorithm using any other digest is refused there.
bool IsCertSignatureDigest(int32_t AHashAlgorithm) noexcept {
  switch (AHashAlgorithm) {
  case ZQ_ALGORITHM_DGST_SHA1:
  case ZQ_ALGORITHM_DGST_SHA224:
  case ZQ_ALGORITHM_DGST_SHA256:
  case ZQ_ALGORITHM_DGST_SHA384:
  case ZQ_ALGORITHM_DGST_SHA512:
    return true;
  default:
    return false;
  }
}

bool PSSParametersUsable(const TOmRSAPSSAlgorithmIdentifier& AParams, int32_t AHashAlgorithm) {
  // An absent MGF digest is SHA-1 (the RFC 4055 default).
  const int32_t MGF = AParams.GetMGFHashAlgorithm() == ZQ_ALGORITHM_UNKNOWN
                          ? ZQ_CERT_MGF1_SHA1
                          : MGF1AlgorithmByHash(AParams.GetMGFHashAlgorithm());
  // The message digest and the MGF1 digest must be the same. Parameters that name SHA-256 but omit
  // the MGF digest are therefore refused, since the omitted one counts as SHA-1.
  return AParams.GetHashAlgorithm() == AHashAlgorithm && HashAlgorithmByMGF1(MGF) == AHashAlgorithm &&
         AParams.GetTrailerField() == 1 && AParams.GetSaltSize() >= 0;
}

// AScheme may be partly filled when the result is false, for example with a digest that is not
// accepted, so use it only after true.
bool SignatureSchemeFromAlgorithm(TByteSpan AAlgorithmIdentifier, TZQSignatureScheme& AScheme) {
  AScheme = TZQSignatureScheme{};
  std::unique_ptr<TOmAlgorithmIdentifier> Id;
  try {
    Id = TOmAlgorithmIdentifier::CreateFromBuffer(AAlgorithmIdentifier);
  } catch (const EOmNonCatchableError&) {
    throw;
  } catch (const EFerrotypeError&) {
    return false;
  }
  if (!Id || !Id->GetIsSignatureAlgorithm()) return false;
  if (const auto* PSS = dynamic_cast<const TOmRSAPSSAlgorithmIdentifier*>(Id.get())) {
    // The hash is compared with itself here, so what this call really tests is the MGF digest, the
    // trailer field and the salt size.
    if (!PSSParametersUsable(*PSS, PSS->GetHashAlgorithm())) return false;
    AScheme.PSS = true;
    AScheme.SaltSize = PSS->GetSaltSize();
  } else if (dynamic_cast<const TOmECDSAAlgorithmIdentifier*>(Id.get())) {
    // Plain RSA sets neither PSS nor EC, and that is how the later steps recognise PKCS#1 v1.5.
    AScheme.EC = true;
  } else if (!dynamic_cast<const TOmRSAAlgorithmIdentifier*>(Id.get())) {
    return false;
  }
  AScheme.Hash = Id->GetSignatureHashAlgorithm();
  return IsCertSignatureDigest(AScheme.Hash);
}

// An id-RSASSA-PSS key is restricted to PSS signatures, whereas an rsaEncryption key may be used
// with both PSS and PKCS#1 v1.5.
bool CertificateKeyFitsScheme(const TOmX509Certificate& ACertificate, const TZQSignatureScheme& AScheme) {
  const int32_t Key = ACertificate.GetPublicKeyAlgorithm();
  if (AScheme.EC) return Key == ZQ_CERT_ALGORITHM_EC;
  if (Key == ZQ_CERT_ALGORITHM_ID_RSAPSS) return AScheme.PSS;
  return Key == ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION;
}

std::unique_ptr<TOmRSAKeyMaterial> CertificateRSAPublicKey(const TOmX509Certificate& ACertificate) {
  auto Key = std::make_unique<TOmRSAKeyMaterial>(nullptr, nullptr);
  if (ACertificate.GetPublicKeyAlgorithm() == ZQ_CERT_ALGORITHM_ID_RSAPSS) {
    const auto& Info = ACertificate.GetTBSCertificate().SubjectPublicKeyInfo;
    // Rebuilds the SubjectPublicKeyInfo of a PSS key under the rsaEncryption OID with NULL
    // parameters, around the certificate's own key data. The padding is chosen later from the
    // scheme, not from the key.
    Key->LoadPublic(WriteArraySequence(
        {WriteArraySequence(
             {WriteOID(GetOIDByPKAlgorithm(ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION)), WriteNULL()}),
         WritePrimitive(0x03, Info.RawData)}));
  } else {
    Key->LoadPublic(ACertificate.GetFullPublicKeyInfo());
  }
  return Key;
}

std::unique_ptr<TOmECKeyMaterial> CertificateECPublicKey(const TOmX509Certificate& ACertificate) {
  auto Key = std::make_unique<TOmECKeyMaterial>(nullptr, nullptr);
  Key->LoadPublic(ACertificate.GetFullPublicKeyInfo());
  return Key;
}

std::unique_ptr<TOmRSAPublicKeyCrypto> MakeRSASignatureCrypto(const TZQSignatureScheme& AScheme,
                                                              TOmCustomCryptoProviderManager* AManager) {
  auto Crypto = std::make_unique<TOmRSAPublicKeyCrypto>(
      GetOIDByPKAlgorithm(AScheme.PSS ? ZQ_CERT_ALGORITHM_ID_RSAPSS : ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION),
      AManager, nullptr);
  Crypto->SetCryptoType(AScheme.PSS ? rsapktPSS : rsapktPKCS1);
  // PKCS#1 v1.5 signs the DigestInfo (RFC 8017 §9.2); PSS the bare digest.
  Crypto->SetUseAlgorithmPrefix(!AScheme.PSS);
  Crypto->SetHashAlgorithm(AScheme.Hash);
  // The callers pass a finished digest; without this setting it would be hashed a second time.
  Crypto->SetInputIsHash(true);
  if (AScheme.PSS) Crypto->SetSaltSize(AScheme.SaltSize);
  return Crypto;
}

TZQPublicKeyVerificationResult VerifyRSADigest(const TZQSignatureScheme& AScheme, TOmRSAKeyMaterial& AKey,
                                               TByteSpan ADigest, TByteSpan ASignature) {
  auto Crypto = MakeRSASignatureCrypto(AScheme, nullptr);
  Crypto->SetKeyMaterial(&AKey);
  return Crypto->VerifyDetached(ADigest, ASignature);
}

// ADigest must have been made with AScheme.Hash. An empty signature or a key of the wrong kind
// gives pkvrFailure before any key is loaded, but errors from loading the key propagate to the
// caller.
TZQPublicKeyVerificationResult VerifyDigestWithCertificate(const TOmX509Certificate& ACertificate,
                                                           const TZQSignatureScheme& AScheme,
                                                           TByteSpan ADigest, TByteSpan ASignature) {
  if (ASignature.empty() || !CertificateKeyFitsScheme(ACertificate, AScheme)) return pkvrFailure;
  if (AScheme.EC) {
    // Declared before Crypto, which gets a raw pointer to it, so that the key is destroyed after
    // its user.
    const auto Key = CertificateECPublicKey(ACertificate);
    TOmECDSAPublicKeyCrypto Crypto;
    Crypto.SetKeyMaterial(Key.get());
    Crypto.SetInputIsHash(true);
    Crypto.SetHashAlgorithm(AScheme.Hash);
    return Crypto.VerifyDetached(ADigest, ASignature);
  }
  const auto Key = CertificateRSAPublicKey(ACertificate);
  return VerifyRSADigest(AScheme, *Key, ADigest, ASignature);
}

bool VerifySignatureWithCertificate(const TOmX509Certificate& ACertificate, TByteSpan AAlgorithmIdentifier,
                                    TByteSpan AData, TByteSpan ASignature) {
  TZQSignatureScheme Scheme;
  if (ACertificate.IsEmpty() || !SignatureSchemeFromAlgorithm(AAlgorithmIdentifier, Scheme)) return false;
  try {
    const TBytes Digest = TOmHashFunction::Hash(Scheme.Hash, AData.data(), AData.size());
    // Any result other than pkvrSuccess becomes false, so callers cannot tell a wrong signature
    // from an unsuitable key.
    return VerifyDigestWithCertificate(ACertificate, Scheme, Digest, ASignature) == pkvrSuccess;
  } catch (const EOmNonCatchableError&) {
    throw;
  } catch (const EFerrotypeError&) {
    // A key the crypto layer cannot load (an unknown curve, a malformed modulus) verifies nothing.
    return false;
  }
}

} // namespace zq
