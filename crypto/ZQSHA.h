#pragma once

// SHA-1 (FIPS 180-4), with the digest records shared by every digest routine.

#include <array>
#include <cstddef>
#include <cstdint>

namespace zq {

// Fixed-size digests; the bytes in memory order are the digest in its standard's byte order.
using TMessageDigest128 = std::array<uint8_t, 16>;
using TMessageDigest160 = std::array<uint8_t, 20>;
using TMessageDigest224 = std::array<uint8_t, 28>;
using TMessageDigest256 = std::array<uint8_t, 32>;
using TMessageDigest320 = std::array<uint8_t, 40>;
using TMessageDigest384 = std::array<uint8_t, 48>;
using TMessageDigest512 = std::array<uint8_t, 64>;

struct TSHA1Context {
  uint32_t State[5];
  uint64_t Length; // octets hashed so far
  uint8_t Buffer[64];
  uint32_t BufferSize;
};

void InitializeSHA1(TSHA1Context& AContext) noexcept;
void HashSHA1(TSHA1Context& AContext, const void* AChunk, size_t ASize) noexcept;
TMessageDigest160 FinalizeSHA1(TSHA1Context& AContext) noexcept;
TMessageDigest160 HashSHA1(const void* ABuffer, size_t ASize) noexcept;

// True when the processor offers the x86 SHA extensions (and SSE4.1) and their use is enabled.
bool UseSHAExtensions() noexcept;
// Tests and benchmarks switch the processor-specific code off (the SHA extensions and the
// AVX2/BMI2 code of SHA-384/512) to exercise the portable code on any machine.
void SetSHAExtensionsEnabled(bool AEnabled) noexcept;
// The state of that switch, whatever the processor offers.
bool SHAExtensionsEnabled() noexcept;

} // namespace zq
