#pragma once

// The system certificate storage: a view of the user's personal store "My" of the system (on
// Linux the user's NSS database with its smart cards, reached through platform/ZQSystemStore).
// Each certificate keeps a reference to its system certificate, through which its private key,
// held by the system and never exported, signs (crypto/ZQCryptoProvWin32).

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pki/ZQCustomCertStorage.h"

namespace zq {

enum TZQStorageType : uint8_t { stSystem = 0, stRegistry = 1, stLDAP = 2, stMemory = 3 };
enum TZQStorageAccessType : uint8_t {
  atCurrentService = 0,
  atCurrentUser = 1,
  atCurrentUserGroupPolicy = 2,
  atLocalMachine = 3,
  atLocalMachineEnterprise = 4,
  atLocalMachineGroupPolicy = 5,
  atServices = 6,
  atUsers = 7
};

class TOmWinCertStorage : public TOmCustomCertStorage {
public:
  TOmWinCertStorage();
  ~TOmWinCertStorage() override;

  // The names of the stores to open; any change reopens the storage. Only the personal store
  // "My" (any case) exists here; a storage none of whose stores opens raises EOmCertStorageError
  // "Failed to open storage". Without a system store (none was opened by the front end), "My"
  // is an empty store.
  const std::vector<std::string>& GetSystemStores() const noexcept { return FStores; }
  void SetSystemStores(std::vector<std::string> AValue);
  // Reopens the stores.
  void Refresh();

  TZQStorageType GetStorageType() const noexcept { return FStorageType; }
  void SetStorageType(TZQStorageType AValue) noexcept { FStorageType = AValue; }
  TZQStorageAccessType GetAccessType() const noexcept { return FAccessType; }
  void SetAccessType(TZQStorageAccessType AValue) noexcept { FAccessType = AValue; }
  bool GetReadOnly() const noexcept { return FReadOnly; }
  void SetReadOnly(bool AValue) noexcept { FReadOnly = AValue; }
  // The provider given to the certificates; null means the process's system provider.
  TOmCustomCryptoProvider* GetCryptoProvider() const noexcept { return FCryptoProvider; }
  void SetCryptoProvider(TOmCustomCryptoProvider* AValue) noexcept { FCryptoProvider = AValue; }

  // Writing to the system store is not offered: both raise EOmCertStorageError.
  void Add(const TOmX509Certificate* ACertificate, bool ACopyPrivateKey = true) override;
  void Remove(int AIndex) override;
  bool IsReadOnly() const override { return true; }

  // The token that holds the key of the certificate at AIndex ("" when unknown).
  std::string GetTokenName(int AIndex);

protected:
  int DoGetCount() override { return static_cast<int>(FCtxList.size()); }
  TOmX509Certificate* DoGetCertificate(int AIndex) override;

private:
  void Open();
  void Close() noexcept;

  std::vector<std::string> FStores;
  TZQStorageType FStorageType = stSystem;
  TZQStorageAccessType FAccessType = atCurrentUser;
  bool FReadOnly = false;
  TOmCustomCryptoProvider* FCryptoProvider = nullptr;
  // One system certificate reference per certificate, in enumeration order, with the index of
  // the store it came from; the certificate objects are made on first access.
  std::vector<uint64_t> FCtxList;
  std::vector<int> FStoreIndexes;
  std::vector<std::unique_ptr<TOmX509Certificate>> FList;
  std::mutex FListLock;
};

} // namespace zq
