#pragma once

// Key materials: one key each, held as a provider key (the provider decides where the key
// lives and which operations it allows).

#include <cstdint>
#include <memory>
#include <string>

#include "common/ZQUtils.h"
#include "crypto/ZQCryptoProv.h"

namespace zq {

class TStream;

ZQ_DECLARE_ERROR(EOmPublicKeyCryptoError, EFerrotypeError);
ZQ_DECLARE_ERROR(EOmPublicKeyCryptoAsyncError, EOmPublicKeyCryptoError);

class TOmKeyMaterial {
public:
  TOmKeyMaterial() = default;
  virtual ~TOmKeyMaterial();
  TOmKeyMaterial(const TOmKeyMaterial&) = delete;
  TOmKeyMaterial& operator=(const TOmKeyMaterial&) = delete;

  virtual bool GetValid() const;
  virtual int GetBits() const;
  virtual bool GetExportable() const;
  virtual int32_t GetAlgorithm() const;
  virtual void Generate(int ABits);
  virtual void Save(TStream& AStream);
  virtual void Load(TStream& AStream, int64_t ACount);
  virtual void Assign(const TOmKeyMaterial& ASource);
  virtual bool Equals(const TOmKeyMaterial& ASource, bool APublicOnly) const;
  virtual std::unique_ptr<TOmKeyMaterial> Clone() const;
  virtual void AssignCryptoKey(PCryptoKey AKey);
  virtual void Persistentiate();

  // p11-id, or win32-containername when that is empty; setting writes both.
  TBytes GetKeyID() const;
  void SetKeyID(TByteSpan AValue);
  TBytes GetKeySubject() const;
  std::string GetProviderName() const;

  TOmCustomCryptoKey* GetKey() const noexcept { return FKey.get(); }

protected:
  // Frees the provider key through its provider.
  void ReleaseKey() noexcept;

  PCryptoKey FKey;
};

} // namespace zq
