#pragma once

// The symmetric ciphers that certificate files are encrypted with: DES (FIPS 46-3), Triple-DES
// (SP 800-67), RC2 (RFC 2268), RC4 and AES (FIPS 197), the CBC and CFB modes of SP 800-38A and
// the padding of RFC 8018 §6.1.1 / RFC 5652 §6.3. Decryption of password-protected files is all
// they serve, so the interface is small: one block cipher object per key, and mode functions.

#include <cstdint>
#include <memory>

#include "common/ZQUtils.h"

namespace zq {

ZQ_DECLARE_ERROR(EOmSymmetricCryptoError, EFerrotypeError);
// Raised for a padding that is not what RFC 8018 §6.1.1 writes, or ciphertext that is not a whole
// number of blocks: the usual sign of a wrong key.
ZQ_DECLARE_ERROR(EOmSymmetricPaddingError, EOmSymmetricCryptoError);

// A keyed block cipher. The key schedule lives in wiped memory.
class TOmBlockCipher {
public:
  virtual ~TOmBlockCipher() = default;
  virtual size_t GetBlockSize() const noexcept = 0;
  // AIn and AOut hold one block each; they may be the same memory.
  virtual void EncryptBlock(const uint8_t* AIn, uint8_t* AOut) const noexcept = 0;
  virtual void DecryptBlock(const uint8_t* AIn, uint8_t* AOut) const noexcept = 0;
};

// Key of 8 octets (parity bits ignored).
std::unique_ptr<TOmBlockCipher> CreateDESCipher(TByteSpan AKey);
// Key of 24 octets (three keys) or 16 (K3 = K1).
std::unique_ptr<TOmBlockCipher> CreateTripleDESCipher(TByteSpan AKey);
// Key of 1 to 128 octets with an effective key length of 1 to 1024 bits (RFC 2268 §2).
std::unique_ptr<TOmBlockCipher> CreateRC2Cipher(TByteSpan AKey, int AEffectiveBits);
// Key of 16, 24 or 32 octets.
std::unique_ptr<TOmBlockCipher> CreateAESCipher(TByteSpan AKey);

// A cipher of the CNT family (ZQ_ALGORITHM_CNT_DES, _3DES, _RC2, _AES128/192/256) for a key of
// the size it takes. ARC2EffectiveBits 0 means the key's own length in bits. Raises
// EOmSymmetricCryptoError for another algorithm or a key of the wrong size.
std::unique_ptr<TOmBlockCipher> CreateBlockCipher(int32_t AAlgorithm, TByteSpan AKey,
                                                  int ARC2EffectiveBits = 0);
// Key octets the algorithm takes (RC2: the common 16); 0 for one that is not a block cipher here.
size_t GetCipherKeySize(int32_t AAlgorithm) noexcept;

// RC4 keystream (1 to 256 key octets); XORs the input in place.
class TOmRC4 {
public:
  explicit TOmRC4(TByteSpan AKey);
  ~TOmRC4();
  TOmRC4(const TOmRC4&) = delete;
  TOmRC4& operator=(const TOmRC4&) = delete;
  void Process(uint8_t* AData, size_t ASize) noexcept;

private:
  uint8_t FState[256];
  uint8_t FI = 0;
  uint8_t FJ = 0;
};

// CBC (SP 800-38A §6.2) without padding: the input must be a whole number of blocks (else
// EOmSymmetricPaddingError) and the IV one block (else EOmSymmetricCryptoError).
TSecureBytes CBCEncrypt(const TOmBlockCipher& ACipher, TByteSpan AIV, TByteSpan AData);
TSecureBytes CBCDecrypt(const TOmBlockCipher& ACipher, TByteSpan AIV, TByteSpan AData);
// CFB with a full-block segment (SP 800-38A §6.3); any length.
TSecureBytes CFBDecrypt(const TOmBlockCipher& ACipher, TByteSpan AIV, TByteSpan AData);

// PKCS#7 padding of RFC 5652 §6.3: 1 to block-size octets, each holding the count.
void AddPadding(TSecureBytes& AData, size_t ABlockSize);
// Checks every padding octet and removes them; EOmSymmetricPaddingError when they are wrong.
void RemovePadding(TSecureBytes& AData, size_t ABlockSize);

// CBC with the padding above, the form every PBE scheme of PKCS#5 and PKCS#12 uses.
TSecureBytes CBCDecryptPadded(const TOmBlockCipher& ACipher, TByteSpan AIV, TByteSpan AData);
TSecureBytes CBCEncryptPadded(const TOmBlockCipher& ACipher, TByteSpan AIV, TByteSpan AData);

} // namespace zq
