/*
 * Chooses and creates the hash engine for an algorithm number, giving it the secret and nonce of a
 * MAC key when the algorithm is a MAC.
 */
#include "crypto/ZQCryptoProvBuiltInHash.h"

#include "common/ZQStrUtils.h"
#include "crypto/ZQCryptoProvBuiltIn.h"

namespace zq {

bool IsBuiltInHashAlgorithm(int32_t AAlgorithm) noexcept {
  return AAlgorithm == ZQ_ALGORITHM_HMAC || TOmBuiltInHashFunction::IsAlgorithmSupported(AAlgorithm);
}

std::unique_ptr<TOmBuiltInHashFunction> CreateBuiltInHashFunction(int32_t AAlgorithm,
                                                                  const TOmCustomCryptoKey* AKey) {
  if (!IsBuiltInHashAlgorithm(AAlgorithm))
    throw EOmBuiltInCryptoProviderError(ERROR_CP_UNSUPPORTED_ALGORITHM,
                                        Format("Unsupported hash algorithm (%d)", AAlgorithm));
  if (IsMACAlgorithm(AAlgorithm)) {
    // A dynamic_cast of a null pointer gives null, so a missing key and a key of another class end
    // in the same error.
    auto* MACKey = dynamic_cast<const TOmBuiltInMACKey*>(AKey);
    if (!MACKey) throw EOmBuiltInCryptoProviderError(ERROR_CP_INVALID_KEY_MATERIAL, "Invalid key material");
    TSecureBytes Secret = MACKey->ExportSecret(nullptr);
    // Secret and Material are locals, so the engine has to take what it needs from them while it
    // is being constructed.
    TOmHMACKeyMaterial Material(TByteSpan(Secret.data(), Secret.size()));
    Material.SetNonce(MACKey->GetNonce());
    return std::make_unique<TOmBuiltInHashFunction>(AAlgorithm, &Material);
  }
  return std::make_unique<TOmBuiltInHashFunction>(AAlgorithm);
}

} // namespace zq
