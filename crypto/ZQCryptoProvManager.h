#pragma once

// The process-wide provider manager. It registers the built-in provider and makes it the
// default; a provider over keys held outside the process (a TOmExternalCryptoProvider, such as
// a system key store) is registered beside it by its own unit, and the suitable-provider rule
// then routes the keys it holds to it without any change in the layers above.

#include <cstdint>

#include "crypto/ZQCryptoProv.h"
#include "crypto/ZQCryptoProvBuiltIn.h"

namespace zq {

enum TZQCryptoEngineType : uint8_t { cetDefault = 0, cetFIPS = 1, cetCustom = 2 };

// Base of the providers that reach keys outside the process.
class TOmExternalCryptoProvider : public TOmCobaltCryptoProvider {
public:
  bool GetFIPSMode() const noexcept { return FFIPSMode; }
  virtual void SetFIPSMode(bool AValue) { FFIPSMode = AValue; }

private:
  bool FFIPSMode = false;
};

class TOmBuiltInCryptoProviderManager : public TOmCustomCryptoProviderManager {
public:
  TOmBuiltInCryptoProviderManager();

  // Registers the built-in provider instance and makes it the default.
  void Init() override;
  // In FIPS mode only external providers in their FIPS mode are allowed.
  bool IsProviderAllowed(const TOmCustomCryptoProvider& AProvider) const override;

  TZQCryptoEngineType GetEngineType() const noexcept { return FEngineType; }
  // cetFIPS enables only the external providers (in their FIPS mode) and makes the first the
  // default; it raises when none is registered. cetDefault enables every provider and makes the
  // built-in one the default again.
  void SetEngineType(TZQCryptoEngineType AValue);

  TOmBuiltInCryptoProvider* GetBuiltInCryptoProvider();
  TOmExternalCryptoProvider* GetExternalCryptoProvider();

private:
  TZQCryptoEngineType FEngineType = cetDefault;
};

// Created on first use (thread-safe), lives to the end of the process.
TOmBuiltInCryptoProviderManager& DefaultCryptoProviderManager();

} // namespace zq
