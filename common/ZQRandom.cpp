/*
 * Fills buffers with random bytes from a replaceable source, or from the system generator when
 * none is set. The byte and integer forms all go through one locked method, so a new source
 * affects each of them.
 */
#include "common/ZQRandom.h"

#include <cerrno>
#include <sys/random.h>

namespace zq {

void SystemRandomBytes(void* ABuffer, size_t ASize) {
  auto* Out = static_cast<uint8_t*>(ABuffer);
  while (ASize > 0) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, hence the loop.
    ssize_t N = ::getrandom(Out, ASize, 0);
    if (N < 0) {
      if (errno == EINTR) continue;
      throw EFerrotypeError(errno, "The system random generator failed");
    }
    Out += N;
    ASize -= static_cast<size_t>(N);
  }
}

TOmRandom& TOmRandom::Default() {
  static TOmRandom Instance;
  return Instance;
}

void TOmRandom::Generate(void* ABuffer, size_t ASize) {
  // Holding the lock during the call keeps SetSource from replacing FSource while it runs.
  std::lock_guard Guard(FLock);
  if (FSource)
    FSource(static_cast<uint8_t*>(ABuffer), ASize);
  else
    SystemRandomBytes(ABuffer, ASize);
}

TBytes TOmRandom::Generate(size_t ASize) {
  TBytes Result(ASize);
  Generate(Result.data(), ASize);
  return Result;
}

uint32_t TOmRandom::GenerateInt(uint32_t AMaxValue) {
  // For AMaxValue 10 the limit is 4294967290, a multiple of 10; the few values above are redrawn.
  // Results run from 0 to 9.
  if (AMaxValue == 0) return 0;
  // Rejection sampling keeps the result uniform.
  uint32_t Limit = UINT32_MAX - UINT32_MAX % AMaxValue;
  for (;;) {
    uint32_t Value;
    Generate(&Value, sizeof Value);
    if (Value < Limit) return Value % AMaxValue;
  }
}

void TOmRandom::SetSource(TSource ASource) {
  std::lock_guard Guard(FLock);
  FSource = std::move(ASource);
}

} // namespace zq
