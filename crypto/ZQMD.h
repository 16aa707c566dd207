/*
 * Declares three digests that share one pattern: Initialize prepares a caller-owned context, Hash
 * adds data as often as needed, and Finalize returns the digest and uses the context up. The
 * two-argument Hash overloads do all three steps at once.
 */
#pragma once

// MD5 (RFC 1321), MD2 (RFC 1319) and RIPEMD-160 (ISO/IEC 10118-3).

#include "crypto/ZQSHA.h"

namespace zq {

struct TMD5Context {
  uint32_t State[4];
  uint64_t Length;
  uint8_t Buffer[64];
  uint32_t BufferSize;
};

// Has no Length field, since MD2's padding does not record the message length. BufferSize stays
// below 16 between calls.
struct TMD2Context {
  uint8_t State[48];
  uint8_t Checksum[16];
  uint8_t Buffer[16];
  uint32_t BufferSize;
};

struct TRMD160Context {
  uint32_t State[5];
  uint64_t Length;
  uint8_t Buffer[64];
  uint32_t BufferSize;
};

void InitializeMD5(TMD5Context& AContext) noexcept;
void HashMD5(TMD5Context& AContext, const void* AChunk, size_t ASize) noexcept;
TMessageDigest128 FinalizeMD5(TMD5Context& AContext) noexcept;
TMessageDigest128 HashMD5(const void* ABuffer, size_t ASize) noexcept;

void InitializeMD2(TMD2Context& AContext) noexcept;
void HashMD2(TMD2Context& AContext, const void* AChunk, size_t ASize) noexcept;
TMessageDigest128 FinalizeMD2(TMD2Context& AContext) noexcept;
TMessageDigest128 HashMD2(const void* ABuffer, size_t ASize) noexcept;

void InitializeRMD160(TRMD160Context& AContext) noexcept;
void HashRMD160(TRMD160Context& AContext, const void* AChunk, size_t ASize) noexcept;
TMessageDigest160 FinalizeRMD160(TRMD160Context& AContext) noexcept;
TMessageDigest160 HashRMD160(const void* ABuffer, size_t ASize) noexcept;

} // namespace zq
