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
// Tests and benchmarks switch the SHA extensions off to run SHA-1 and SHA-256 as on a processor
// without them.
void SetSHAExtensionsEnabled(bool AEnabled) noexcept;
// The state of that switch, whatever the processor offers.
bool SHAExtensionsEnabled() noexcept;
// True when the processor offers AVX2 with BMI1/2 and their use is enabled: message schedules of
// several blocks at once and RORX in the rounds, for SHA-1/256 without the SHA extensions and
// for SHA-384/512.
bool UseSHAVectorCode() noexcept;
// With both switches off, the portable code runs (tests exercise it on any machine).
void SetSHAVectorCodeEnabled(bool AEnabled) noexcept;

} // namespace zq
