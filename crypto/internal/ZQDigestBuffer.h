#pragma once

// Block buffering and length padding shared by the Merkle-Damgård digests (MD5, RIPEMD-160,
// SHA-1, SHA-2). A context has State, Length (octets), Buffer[ABlockSize] and BufferSize.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zq::internal {

template <size_t ABlockSize, class TContext, class TCompress>
void DigestAbsorb(TContext& AContext, const void* AChunk, size_t ASize, TCompress ACompress) noexcept {
  auto Data = static_cast<const uint8_t*>(AChunk);
  AContext.Length += ASize;
  if (AContext.BufferSize > 0) {
    const size_t Take = std::min<size_t>(ASize, ABlockSize - AContext.BufferSize);
    std::memcpy(AContext.Buffer + AContext.BufferSize, Data, Take);
    AContext.BufferSize += static_cast<uint32_t>(Take);
    Data += Take;
    ASize -= Take;
    if (AContext.BufferSize < ABlockSize) return;
    ACompress(AContext.State, AContext.Buffer, 1);
    AContext.BufferSize = 0;
  }
  if (ASize >= ABlockSize) {
    ACompress(AContext.State, Data, ASize / ABlockSize);
    Data += ASize - ASize % ABlockSize;
    ASize %= ABlockSize;
  }
  if (ASize > 0) std::memcpy(AContext.Buffer, Data, ASize);
  AContext.BufferSize = static_cast<uint32_t>(ASize);
}

// Appends 0x80, zeros and the message length in bits in the last ALengthBytes octets of a
// block (big-endian for SHA, little-endian for MD5 and RIPEMD-160).
template <size_t ABlockSize, size_t ALengthBytes, bool ABigEndian, class TContext, class TCompress>
void DigestPad(TContext& AContext, TCompress ACompress) noexcept {
  const uint64_t Bits = AContext.Length * 8;
  const auto Overflow = static_cast<uint8_t>(AContext.Length >> 61); // bits 64..66 of the bit count
  uint8_t Padding[2 * ABlockSize] = {0x80};
  const size_t Used = AContext.BufferSize;
  const size_t PadSize = (Used < ABlockSize - ALengthBytes ? ABlockSize : 2 * ABlockSize) - Used;
  uint8_t* Field = Padding + PadSize - ALengthBytes;
  for (size_t I = 0; I < 8; ++I) {
    const auto Octet = static_cast<uint8_t>(Bits >> (8 * I));
    if (ABigEndian)
      Field[ALengthBytes - 1 - I] = Octet;
    else
      Field[I] = Octet;
  }
  if (ALengthBytes > 8) Field[ABigEndian ? ALengthBytes - 9 : 8] = Overflow;
  DigestAbsorb<ABlockSize>(AContext, Padding, PadSize, ACompress);
}

} // namespace zq::internal
