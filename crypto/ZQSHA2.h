#pragma once

// SHA-224, SHA-256, SHA-384 and SHA-512 (FIPS 180-4). SHA-224 runs in the SHA-256 context and
// SHA-384 in the SHA-512 context, with their own initial values and truncated output.

#include "crypto/ZQSHA.h"

namespace zq {

struct TSHA256Context {
  uint32_t State[8];
  uint64_t Length;
  uint8_t Buffer[64];
  uint32_t BufferSize;
};

struct TSHA512Context {
  uint64_t State[8];
  uint64_t Length; // octets; inputs beyond 2^61 octets are not a concern for a 128-bit count
  uint8_t Buffer[128];
  uint32_t BufferSize;
};

void InitializeSHA224(TSHA256Context& AContext) noexcept;
void InitializeSHA256(TSHA256Context& AContext) noexcept;
void HashSHA224(TSHA256Context& AContext, const void* AChunk, size_t ASize) noexcept;
void HashSHA256(TSHA256Context& AContext, const void* AChunk, size_t ASize) noexcept;
TMessageDigest224 FinalizeSHA224(TSHA256Context& AContext) noexcept;
TMessageDigest256 FinalizeSHA256(TSHA256Context& AContext) noexcept;
TMessageDigest224 HashSHA224(const void* ABuffer, size_t ASize) noexcept;
TMessageDigest256 HashSHA256(const void* ABuffer, size_t ASize) noexcept;

void InitializeSHA384(TSHA512Context& AContext) noexcept;
void InitializeSHA512(TSHA512Context& AContext) noexcept;
void HashSHA384(TSHA512Context& AContext, const void* AChunk, size_t ASize) noexcept;
void HashSHA512(TSHA512Context& AContext, const void* AChunk, size_t ASize) noexcept;
TMessageDigest384 FinalizeSHA384(TSHA512Context& AContext) noexcept;
TMessageDigest512 FinalizeSHA512(TSHA512Context& AContext) noexcept;
TMessageDigest384 HashSHA384(const void* ABuffer, size_t ASize) noexcept;
TMessageDigest512 HashSHA512(const void* ABuffer, size_t ASize) noexcept;

} // namespace zq
