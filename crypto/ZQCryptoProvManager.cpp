/*
 * Keeps the process-wide provider manager and switches it between engine types. SetEngineType
 * enables or disables the registered providers, picks the default and records the type, which
 * IsProviderAllowed then reads to filter providers. The two getters find the first enabled
 * provider of a kind, so their answers change with the engine type.
 */
#include "crypto/ZQCryptoProvManager.h"

namespace zq {

TOmBuiltInCryptoProviderManager::TOmBuiltInCryptoProviderManager() = default;

void TOmBuiltInCryptoProviderManager::Init() {
  SetDefaultCryptoProvider(BuiltInCryptoProviderEx());
  FEngineType = cetDefault;
}

bool TOmBuiltInCryptoProviderManager::IsProviderAllowed(const TOmCustomCryptoProvider& AProvider) const {
  if (FEngineType != cetFIPS) return true;
  // The cast gives null for a provider of another kind, so in cetFIPS both the built-in provider
  // and an external one with its mode off are refused.
  auto* External = dynamic_cast<const TOmExternalCryptoProvider*>(&AProvider);
  return External && External->GetFIPSMode();
}

void TOmBuiltInCryptoProviderManager::SetEngineType(TZQCryptoEngineType AValue) {
  if (AValue == cetFIPS) {
    TOmExternalCryptoProvider* First = nullptr;
    for (int I = 0; I < GetCount(); ++I)
      if (auto* External = dynamic_cast<TOmExternalCryptoProvider*>(GetCryptoProvider(I)); External && !First)
        First = External;
    // Raised before anything is altered, so a failed switch leaves the providers, the default and
    // the engine type as they were.
    if (!First)
      throw EOmCryptoProviderManagerError(ERROR_CP_UNSUPPORTED_PROVIDER,
                                          "No FIPS-capable provider is registered");
    for (int I = 0; I < GetCount(); ++I) {
      auto* P = GetCryptoProvider(I);
      auto* External = dynamic_cast<TOmExternalCryptoProvider*>(P);
      P->SetEnabled(External != nullptr);
      if (External) External->SetFIPSMode(true);
    }
    SetDefaultCryptoProvider(*First);
  } else {
    // cetCustom takes this branch too and differs from cetDefault only in the value recorded at
    // the end.
    for (int I = 0; I < GetCount(); ++I) {
      auto* P = GetCryptoProvider(I);
      P->SetEnabled(true);
      if (auto* External = dynamic_cast<TOmExternalCryptoProvider*>(P)) External->SetFIPSMode(false);
    }
    SetDefaultCryptoProvider(BuiltInCryptoProviderEx());
  }
  FEngineType = AValue;
}

TOmBuiltInCryptoProvider* TOmBuiltInCryptoProviderManager::GetBuiltInCryptoProvider() {
  for (int I = 0; I < GetCount(); ++I)
    if (auto* P = dynamic_cast<TOmBuiltInCryptoProvider*>(GetCryptoProvider(I)); P && P->GetEnabled())
      return P;
  return nullptr;
}

TOmExternalCryptoProvider* TOmBuiltInCryptoProviderManager::GetExternalCryptoProvider() {
  for (int I = 0; I < GetCount(); ++I)
    if (auto* P = dynamic_cast<TOmExternalCryptoProvider*>(GetCryptoProvider(I)); P && P->GetEnabled())
      return P;
  return nullptr;
}

TOmBuiltInCryptoProviderManager& DefaultCryptoProviderManager() {
  // The built-in instance is made first so that it outlives the manager; the manager clears
  // its providers' links when it goes.
  BuiltInCryptoProviderEx();
  static TOmBuiltInCryptoProviderManager Manager;
  // A static initialiser runs once, so later calls do not repeat Init and a default chosen since
  // then stays in force.
  static const bool Initialised = [] {
    Manager.Init();
    return true;
  }();
  (void)Initialised;
  return Manager;
}

} // namespace zq
