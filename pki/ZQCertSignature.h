#pragma once

// Signatures made by a certificate's key: the one check that certificates (by their issuer), CRLs,
// OCSP responses and CMS signers share. RSASSA-PKCS1-v1_5 (RFC 8017 §8.2), RSASSA-PSS with MGF1
// over the message digest (RFC 4055 §3.1) and ECDSA on the curves of the crypto layer (RFC 5758
// §3.2). The public key is always made from the certificate's SubjectPublicKeyInfo, in the
// built-in provider, whatever key material the certificate carries.

#include <cstdint>
#include <memory>

#include "common/ZQUtils.h"
#include "crypto/ZQPublicKeyCrypto.h"

namespace zq {

class TOmX509Certificate;
class TOmRSAPSSAlgorithmIdentifier;

// How a signature value is made or checked.
struct TZQSignatureScheme {
  bool EC = false;  // ECDSA (else RSA)
  bool PSS = false; // RSASSA-PSS (else PKCS#1 v1.5)
  int32_t Hash = ZQ_ALGORITHM_UNKNOWN;
  int32_t SaltSize = 0; // PSS only
};

// The digests accepted in signatures made by certificate keys (SHA-1 and SHA-2).
bool IsCertSignatureDigest(int32_t AHashAlgorithm) noexcept;

// RSASSA-PSS parameters this code verifies and signs with: MGF1 over AHashAlgorithm itself and the
// trailer field 1 (RFC 4055 §3.1 allows others; nothing in use writes them).
bool PSSParametersUsable(const TOmRSAPSSAlgorithmIdentifier& AParams, int32_t AHashAlgorithm);

// The scheme of a signatureAlgorithm AlgorithmIdentifier (its DER): false for one that names no
// digest (rsaEncryption, id-ecPublicKey), another digest than SHA-1/SHA-2, unusable PSS parameters
// or an algorithm that is not RSA or ECDSA. Never raises.
bool SignatureSchemeFromAlgorithm(TByteSpan AAlgorithmIdentifier, TZQSignatureScheme& AScheme);

// The certificate's key can make signatures of AScheme: an EC key for ECDSA, an RSA key for RSA;
// an id-RSASSA-PSS key only for PSS (RFC 4055 §1.2).
bool CertificateKeyFitsScheme(const TOmX509Certificate& ACertificate, const TZQSignatureScheme& AScheme);

// The certificate's RSA public key (an id-RSASSA-PSS key is loaded as the same RSAPublicKey under
// rsaEncryption: the scheme is set on the crypto object) and its EC public key.
std::unique_ptr<TOmRSAKeyMaterial> CertificateRSAPublicKey(const TOmX509Certificate& ACertificate);
std::unique_ptr<TOmECKeyMaterial> CertificateECPublicKey(const TOmX509Certificate& ACertificate);

// An RSA crypto object set up for AScheme over a finished digest (signing or verifying).
std::unique_ptr<TOmRSAPublicKeyCrypto> MakeRSASignatureCrypto(const TZQSignatureScheme& AScheme,
                                                              TOmCustomCryptoProviderManager* AManager);

// Checks ASignature over the finished digest ADigest with an RSA key.
TZQPublicKeyVerificationResult VerifyRSADigest(const TZQSignatureScheme& AScheme, TOmRSAKeyMaterial& AKey,
                                               TByteSpan ADigest, TByteSpan ASignature);
// Checks ASignature over the finished digest ADigest with the certificate's public key; a key that
// does not fit the scheme, or an empty signature, is pkvrFailure. Malformed keys may raise
// EFerrotypeError.
TZQPublicKeyVerificationResult VerifyDigestWithCertificate(const TOmX509Certificate& ACertificate,
                                                           const TZQSignatureScheme& AScheme,
                                                           TByteSpan ADigest, TByteSpan ASignature);

// The check of a signed X.509 structure (certificate, CRL, OCSP response): ASignature (the BIT
// STRING's bits) over AData, as encoded, by ACertificate's key, with the signatureAlgorithm whose
// DER is AAlgorithmIdentifier. True only for a valid signature; never raises for bad input.
bool VerifySignatureWithCertificate(const TOmX509Certificate& ACertificate, TByteSpan AAlgorithmIdentifier,
                                    TByteSpan AData, TByteSpan ASignature);

} // namespace zq
