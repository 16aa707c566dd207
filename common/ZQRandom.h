#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "common/ZQUtils.h"

namespace zq {

// The process-wide random generator behind nonces, salts, identifiers and RSA blinding. It draws
// from the kernel's CSPRNG (getrandom(2)); tests may install a deterministic source.
class TOmRandom {
public:
  using TSource = std::function<void(uint8_t* ABuffer, size_t ASize)>;

  static TOmRandom& Default();

  void Generate(void* ABuffer, size_t ASize);
  TBytes Generate(size_t ASize);
  // Uniform in [0, AMaxValue); AMaxValue 0 gives 0.
  uint32_t GenerateInt(uint32_t AMaxValue);

  // Replaces the source (empty: back to the kernel's). For byte-stable tests only.
  void SetSource(TSource ASource);

private:
  std::mutex FLock;
  TSource FSource;
};

// Fills a buffer from the kernel's CSPRNG; throws EFerrotypeError if it cannot.
void SystemRandomBytes(void* ABuffer, size_t ASize);

} // namespace zq
