/*
 * Lists the certificates of the system store and builds each certificate object on first access.
 * Open fills FCtxList with handles and FStoreIndexes with the store each came from, then sizes
 * FList with empty slots; DoGetCertificate fills a slot and keeps it. The three vectors run in
 * parallel, so one index serves them all, and Close empties them together.
 */
#include "pki/ZQWinCertStorage.h"

#include "common/ZQStrUtils.h"
#include "crypto/ZQCryptoProvWin32.h"
#include "platform/ZQSystemStore.h"

namespace zq {

namespace {
bool IsPersonalStore(const std::string& AName) { return LowerCase(AName) == "my"; }
} // namespace

TOmWinCertStorage::TOmWinCertStorage() { SetOptions({csoStrictChainBuilding}); }

TOmWinCertStorage::~TOmWinCertStorage() { Close(); }

void TOmWinCertStorage::SetSystemStores(std::vector<std::string> AValue) {
  FStores = std::move(AValue);
  Open();
}

void TOmWinCertStorage::Refresh() { Open(); }

void TOmWinCertStorage::Close() noexcept {
  FList.clear();
  if (TZQSystemStore* Store = GetSystemStore())
    for (const uint64_t Handle : FCtxList) Store->FreeCertificate(Handle);
  FCtxList.clear();
  FStoreIndexes.clear();
  MarkChanged();
}

void TOmWinCertStorage::Open() {
  bool Opened = false;
  {
    TOmWriteLock Guard(GetSharedResource());
    Close();
    if (FStores.empty()) return;
    TZQSystemStore* Store = GetSystemStore();
    try {
      for (size_t I = 0; I < FStores.size(); ++I) {
        // The index of a skipped store is still counted: with the names "Root" and "MY", the
        // handles get store index 1, which finds the right name in FStores later.
        if (FStorageType != stSystem || !IsPersonalStore(FStores[I])) continue;
        Opened = true;
        if (!Store) continue;
        for (const uint64_t Handle : Store->EnumCertificates()) {
          FCtxList.push_back(Handle);
          FStoreIndexes.push_back(static_cast<int>(I));
        }
      }
    } catch (const EOmSystemStoreError&) {
      // A failure midway gives back the handles taken so far, so the list is never partial; the
      // error is raised once the write lock is released.
      Close();
      Opened = false;
    }
    FList.resize(FCtxList.size());
    MarkChanged();
  }
  if (!Opened) throw EOmCertStorageError("Failed to open storage");
}

TOmX509Certificate* TOmWinCertStorage::DoGetCertificate(int AIndex) {
  if (AIndex < 0) throw EOmCertStorageError("List index out of bounds (" + std::to_string(AIndex) + ")");
  if (static_cast<size_t>(AIndex) >= FCtxList.size()) return nullptr;
  // Keeps two readers from building the same slot at once.
  std::lock_guard Guard(FListLock);
  auto& Slot = FList[static_cast<size_t>(AIndex)];
  if (Slot) return Slot.get();
  TZQSystemStore* Store = GetSystemStore();
  auto Cert = std::make_unique<TOmX509Certificate>(
      GetCryptoProviderManager(), FCryptoProvider ? FCryptoProvider : &Win32CryptoProvider());
  Cert->SetCertStorage(this);
  Cert->SetStorageName(FStores[static_cast<size_t>(FStoreIndexes[static_cast<size_t>(AIndex)])]);
  const uint64_t Handle = FCtxList[static_cast<size_t>(AIndex)];
  // A certificate the store holds but that does not parse is listed empty.
  try {
    if (Store) {
      Cert->LoadFromBuffer(Store->GetEncoded(Handle));
      Cert->SetFriendlyName(Store->GetFriendlyName(Handle));
      // The handle is kept in the key material, and SetCertHandle throws without one.
      if (Cert->GetKeyMaterial()) Cert->SetCertHandle(Store->DuplicateCertificate(Handle));
    }
  } catch (const EFerrotypeError&) {
  }
  // Must follow the load, because LoadFromBuffer clears this mark along with the other fields.
  Cert->SetBelongsTo(BT_WINDOWS);
  Slot = std::move(Cert);
  return Slot.get();
}

std::string TOmWinCertStorage::GetTokenName(int AIndex) {
  TOmReadLock Guard(GetSharedResource());
  if (AIndex < 0 || static_cast<size_t>(AIndex) >= FCtxList.size()) return {};
  TZQSystemStore* Store = GetSystemStore();
  try {
    return Store ? Store->GetTokenName(FCtxList[static_cast<size_t>(AIndex)]) : std::string();
  } catch (const EOmSystemStoreError&) {
    return {};
  }
}

void TOmWinCertStorage::Add(const TOmX509Certificate*, bool) {
  throw EOmCertStorageError("Writing to the system store is not supported");
}

void TOmWinCertStorage::Remove(int) {
  throw EOmCertStorageError("Writing to the system store is not supported");
}

} // namespace zq
