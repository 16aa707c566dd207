#pragma once

// Digests and HMACs inside the built-in provider: the hash contexts run TOmBuiltInHashFunction,
// keyed by a TOmBuiltInMACKey for an HMAC.

#include <cstdint>
#include <memory>

#include "crypto/ZQCryptoProv.h"
#include "crypto/ZQHashFunction.h"

namespace zq {

bool IsBuiltInHashAlgorithm(int32_t AAlgorithm) noexcept;
// The engine for AAlgorithm; an HMAC takes its key from AKey (a MAC key of the built-in provider),
// which it requires.
std::unique_ptr<TOmBuiltInHashFunction> CreateBuiltInHashFunction(int32_t AAlgorithm,
                                                                  const TOmCustomCryptoKey* AKey);

} // namespace zq
