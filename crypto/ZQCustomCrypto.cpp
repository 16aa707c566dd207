/*
 * Forwards questions about a key material to the single provider key it holds, answering false,
 * zero, unknown or empty while there is none; generating, saving, loading, cloning and assigning
 * throw here, so a derived class has to override those it supports.
 */
#include "crypto/ZQCustomCrypto.h"

#include "common/ZQStreams.h"

namespace zq {

namespace {
[[noreturn]] void NotImplemented() { throw EFerrotypeError("Not implemented"); }
} // namespace

TOmKeyMaterial::~TOmKeyMaterial() { ReleaseKey(); }

void TOmKeyMaterial::ReleaseKey() noexcept {
  if (!FKey) return;
  try {
    // The destructor comes through here and the method is noexcept, so a provider's
    // EFerrotypeError must stop at this point.
    FKey->GetCryptoProvider().ReleaseKey(FKey);
  } catch (const EFerrotypeError&) {
  }
  // Reached even after the provider threw, so a second call finds no key and returns at once.
  FKey.reset();
}

bool TOmKeyMaterial::GetValid() const { return FKey && FKey->GetIsValid(); }
int TOmKeyMaterial::GetBits() const { return FKey ? FKey->GetBits() : 0; }
bool TOmKeyMaterial::GetExportable() const { return FKey && FKey->GetIsExportable(); }
int32_t TOmKeyMaterial::GetAlgorithm() const { return FKey ? FKey->GetAlgorithm() : ZQ_ALGORITHM_UNKNOWN; }
void TOmKeyMaterial::Generate(int) { NotImplemented(); }
void TOmKeyMaterial::Save(TStream&) { NotImplemented(); }
void TOmKeyMaterial::Load(TStream&, int64_t) { NotImplemented(); }
void TOmKeyMaterial::Assign(const TOmKeyMaterial&) { NotImplemented(); }
// Two materials that both lack a key compare as unequal.
bool TOmKeyMaterial::Equals(const TOmKeyMaterial& ASource, bool APublicOnly) const {
  return FKey && ASource.FKey && FKey->Equals(*ASource.FKey, APublicOnly, nullptr);
}
std::unique_ptr<TOmKeyMaterial> TOmKeyMaterial::Clone() const { NotImplemented(); }
void TOmKeyMaterial::AssignCryptoKey(PCryptoKey) { NotImplemented(); }
// Without a key this does nothing, whereas the stubs above throw.
void TOmKeyMaterial::Persistentiate() {
  if (FKey) FKey->Persistentiate();
}

TBytes TOmKeyMaterial::GetKeyID() const {
  if (!FKey) return {};
  TBytes ID = FKey->GetKeyProp(ZQ_KEYPROP_P11_ID);
  return ID.empty() ? FKey->GetKeyProp(ZQ_KEYPROP_WIN32_CONTAINERNAME) : ID;
}

// Without a key the value is silently dropped, so the key must be in place first.
void TOmKeyMaterial::SetKeyID(TByteSpan AValue) {
  if (!FKey) return;
  FKey->SetKeyProp(ZQ_KEYPROP_P11_ID, AValue);
  FKey->SetKeyProp(ZQ_KEYPROP_WIN32_CONTAINERNAME, AValue);
}

TBytes TOmKeyMaterial::GetKeySubject() const {
  return FKey ? FKey->GetKeyProp(ZQ_KEYPROP_P11_SUBJECT) : TBytes{};
}

std::string TOmKeyMaterial::GetProviderName() const {
  return FKey ? StringOf(FKey->GetKeyProp(ZQ_KEYPROP_WIN32_PROVIDERNAME)) : std::string();
}

} // namespace zq
