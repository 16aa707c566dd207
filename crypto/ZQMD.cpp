/*
 * Computes MD5, MD2 and RIPEMD-160, either in one call or in steps: initialize a context, feed it
 * chunks of any size, then finalize it. MD5 and RIPEMD-160 hand buffering and padding to the
 * shared DigestAbsorb and DigestPad templates and supply only their compression functions, which
 * work on 64-octet blocks of little-endian words. MD2 does its own buffering, because it uses
 * 16-octet blocks, a running checksum and padding without a message length. Finalizing changes the
 * context, so it must be initialized again before the next message.
 */
#include "crypto/ZQMD.h"

#include <cstring>

#include "crypto/internal/ZQDigestBuffer.h"

namespace zq {

namespace {

inline uint32_t Rol(uint32_t AValue, unsigned ABits) noexcept {
  // ABits must be below 32. The mask turns the right shift for ABits = 0 into a shift by 0, since
  // shifting a 32-bit value by 32 is undefined.
  return (AValue << ABits) | (AValue >> ((32 - ABits) & 31));
}

inline uint32_t LoadLE32(const uint8_t* AData) noexcept {
  // Built octet by octet, so AData needs no alignment and the result does not depend on the byte
  // order of the machine.
  return uint32_t(AData[0]) | (uint32_t(AData[1]) << 8) | (uint32_t(AData[2]) << 16) |
         (uint32_t(AData[3]) << 24);
}

template <size_t N> std::array<uint8_t, N> OutputLE(const uint32_t* AState) noexcept {
  std::array<uint8_t, N> Digest;
  // Takes each word from its lowest octet up: 0x67452301 comes out as 01 23 45 67. N must not
  // exceed four times the number of state words.
  for (size_t I = 0; I < N; ++I) Digest[I] = static_cast<uint8_t>(AState[I / 4] >> (8 * (I % 4)));
  return Digest;
}

// ---- MD5, RFC 1321 §3.4 ----

constexpr uint32_t CMD5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// One row for each group of 16 steps; within a row the four amounts repeat in turn.
constexpr unsigned CMD5Shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void CompressMD5(uint32_t AState[4], const uint8_t* AData, size_t ABlocks) noexcept {
  for (; ABlocks > 0; --ABlocks, AData += 64) {
    uint32_t X[16];
    for (int I = 0; I < 16; ++I) X[I] = LoadLE32(AData + 4 * I);
    uint32_t A = AState[0], B = AState[1], C = AState[2], D = AState[3];
    for (unsigned I = 0; I < 64; ++I) {
      uint32_t F;
      unsigned G;
      switch (I / 16) {
      case 0:
        F = (B & C) | (~B & D);
        // Each group of 16 steps visits all 16 message words once, in its own order: step 1 reads
        // word 1, step 17 word (5·17 + 1) mod 16 = 6, step 33 word 8 and step 49 word 7.
        G = I;
        break;
      case 1:
        F = (D & B) | (~D & C);
        G = (5 * I + 1) % 16;
        break;
      case 2:
        F = B ^ C ^ D;
        G = (3 * I + 5) % 16;
        break;
      default:
        F = C ^ (B | ~D);
        G = (7 * I) % 16;
        break;
      }
      // The four variables move one place along, with the new value entering at B. F was computed
      // from the old values, and C must take B before B changes.
      const uint32_t T = D;
      D = C;
      C = B;
      B = B + Rol(A + F + CMD5K[I] + X[G], CMD5Shift[I / 16][I % 4]);
      A = T;
    }
    // Adding the state from before the block makes the compression hard to run backwards, and
    // chains this block to the next.
    AState[0] += A;
    AState[1] += B;
    AState[2] += C;
    AState[3] += D;
  }
}

// ---- MD2, RFC 1319 §3.2: the permutation of 0..255 built from the digits of pi ----

constexpr uint8_t CMD2S[256] = {
    41,  46,  67,  201, 162, 216, 124, 1,   61,  54,  84,  161, 236, 240, 6,   19,  98,  167, 5,   243,
    192, 199, 115, 140, 152, 147, 43,  217, 188, 76,  130, 202, 30,  155, 87,  60,  253, 212, 224, 22,
    103, 66,  111, 24,  138, 23,  229, 18,  190, 78,  196, 214, 218, 158, 222, 73,  160, 251, 245, 142,
    187, 47,  238, 122, 169, 104, 121, 145, 21,  178, 7,   63,  148, 194, 16,  137, 11,  34,  95,  33,
    128, 127, 93,  154, 90,  144, 50,  39,  53,  62,  204, 231, 191, 247, 151, 3,   255, 25,  48,  179,
    72,  165, 181, 209, 215, 94,  146, 42,  172, 86,  170, 198, 79,  184, 56,  210, 150, 164, 125, 182,
    118, 252, 107, 226, 156, 116, 4,   241, 69,  157, 112, 89,  100, 113, 135, 32,  134, 91,  207, 101,
    230, 45,  168, 2,   27,  96,  37,  173, 174, 176, 185, 246, 28,  70,  97,  105, 52,  64,  126, 15,
    85,  71,  163, 35,  221, 81,  175, 58,  195, 92,  249, 206, 186, 197, 234, 38,  44,  83,  13,  110,
    133, 40,  132, 9,   211, 223, 205, 244, 65,  129, 77,  82,  106, 220, 55,  200, 108, 193, 171, 250,
    36,  225, 123, 8,   12,  189, 177, 74,  120, 136, 149, 139, 227, 99,  232, 109, 233, 203, 213, 254,
    59,  0,   29,  57,  242, 239, 183, 14,  102, 88,  208, 228, 166, 119, 114, 248, 235, 117, 75,  10,
    49,  68,  80,  180, 143, 237, 31,  26,  219, 153, 141, 51,  159, 17,  131, 20};

void CompressMD2(TMD2Context& AContext, const uint8_t* ABlock) noexcept {
  for (int I = 0; I < 16; ++I) {
    // The 48 octets are three parts: the running state, the block, and the XOR of both. Only the
    // first 16 carry over to the next block.
    AContext.State[16 + I] = ABlock[I];
    AContext.State[32 + I] = static_cast<uint8_t>(AContext.State[I] ^ ABlock[I]);
  }
  unsigned T = 0;
  for (unsigned Round = 0; Round < 18; ++Round) {
    // T links the octets: each is changed by the table entry chosen by the one before it, and the
    // last octet of a round, plus the round number, chooses the entry for the first octet of the
    // next.
    for (uint8_t& Octet : AContext.State) T = Octet ^= CMD2S[T];
    T = (T + Round) & 0xFF;
  }
  // The checksum continues from its last octet for the previous block, so it depends on the order
  // of the blocks as well as their content.
  uint8_t L = AContext.Checksum[15];
  for (int I = 0; I < 16; ++I) L = AContext.Checksum[I] ^= CMD2S[ABlock[I] ^ L];
}

// ---- RIPEMD-160 (Dobbertin, Bosselaers, Preneel) ----

constexpr uint8_t CRmdR[80] = {0,  1, 2,  3, 4,  5,  6, 7,  8, 9,  10, 11, 12, 13, 14, 15, 7,  4,  13, 1,
                               10, 6, 15, 3, 12, 0,  9, 5,  2, 14, 11, 8,  3,  10, 14, 4,  9,  15, 8,  1,
                               2,  7, 0,  6, 13, 11, 5, 12, 1, 9,  11, 10, 0,  8,  12, 4,  13, 3,  7,  15,
                               14, 5, 6,  2, 4,  0,  5, 9,  7, 12, 2,  10, 14, 1,  3,  8,  11, 6,  15, 13};
// Message word read at each step of the second line; CRmdR serves the first. CRmdS and CRmdSP hold
// the matching rotation amounts.
constexpr uint8_t CRmdRP[80] = {5,  14, 7,  0,  9,  2,  11, 4,  13, 6, 15, 8, 1,  10, 3,  12, 6, 11, 3, 7,
                                0,  13, 5,  10, 14, 15, 8,  12, 4,  9, 1,  2, 15, 5,  1,  3,  7, 14, 6, 9,
                                11, 8,  12, 2,  10, 0,  4,  13, 8,  6, 4,  1, 3,  11, 15, 0,  5, 12, 2, 13,
                                9,  7,  10, 14, 12, 15, 10, 4,  1,  5, 8,  7, 6,  2,  13, 14, 0, 3,  9, 11};
constexpr uint8_t CRmdS[80] = {11, 14, 15, 12, 5, 8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,  7,  6,  8,  13,
                               11, 9,  7,  15, 7, 12, 15, 9,  11, 7,  13, 12, 11, 13, 6,  7,  14, 9,  13, 15,
                               14, 8,  13, 6,  5, 12, 7,  5,  11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,
                               8,  6,  5,  12, 9, 15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
constexpr uint8_t CRmdSP[80] = {
    8, 9,  9,  11, 13, 15, 15, 5,  7,  7, 8, 11, 14, 14, 12, 6, 9,  13, 15, 7,  12, 8,  9,  11, 7,  7,  12,
    7, 6,  15, 13, 11, 9,  7,  15, 11, 8, 6, 6,  14, 12, 13, 5, 14, 13, 13, 7,  5,  15, 5,  8,  11, 14, 14,
    6, 14, 6,  9,  12, 9,  12, 5,  15, 8, 8, 5,  12, 9,  12, 5, 14, 6,  8,  13, 6,  5,  15, 13, 11, 11};
// One constant for each group of 16 steps, this table for the first line and CRmdKP for the
// second.
constexpr uint32_t CRmdK[5] = {0x00000000, 0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xA953FD4E};
constexpr uint32_t CRmdKP[5] = {0x50A28BE6, 0x5C4DD124, 0x6D703EF3, 0x7A6D76E9, 0x00000000};

inline uint32_t RmdF(unsigned ARound, uint32_t X, uint32_t Y, uint32_t Z) noexcept {
  switch (ARound) {
  case 0:
    return X ^ Y ^ Z;
  case 1:
    return (X & Y) | (~X & Z);
  case 2:
    return (X | ~Y) ^ Z;
  case 3:
    return (X & Z) | (Y & ~Z);
  default:
    return X ^ (Y | ~Z);
  }
}

void CompressRMD160(uint32_t AState[5], const uint8_t* AData, size_t ABlocks) noexcept {
  for (; ABlocks > 0; --ABlocks, AData += 64) {
    uint32_t X[16];
    for (int I = 0; I < 16; ++I) X[I] = LoadLE32(AData + 4 * I);
    uint32_t A = AState[0], B = AState[1], C = AState[2], D = AState[3], E = AState[4];
    // Both lines start from the same state and read the same 16 words. They differ in word order,
    // rotations, constants and the order of the round functions.
    uint32_t AP = A, BP = B, CP = C, DP = D, EP = E;
    for (unsigned J = 0; J < 80; ++J) {
      const unsigned Round = J / 16;
      uint32_t T = Rol(A + RmdF(Round, B, C, D) + X[CRmdR[J]] + CRmdK[Round], CRmdS[J]) + E;
      A = E;
      E = D;
      D = Rol(C, 10);
      C = B;
      B = T;
      // The second line uses the round functions in reverse: steps 0 to 15 take function 4 while
      // the first line takes function 0.
      T = Rol(AP + RmdF(4 - Round, BP, CP, DP) + X[CRmdRP[J]] + CRmdKP[Round], CRmdSP[J]) + EP;
      AP = EP;
      EP = DP;
      DP = Rol(CP, 10);
      CP = BP;
      BP = T;
    }
    // Each new word mixes an old state word with one word from each line, shifted by one position.
    // The sum is kept in T because AState[0] is still needed for AState[4].
    const uint32_t T = AState[1] + C + DP;
    AState[1] = AState[2] + D + EP;
    AState[2] = AState[3] + E + AP;
    AState[3] = AState[4] + A + BP;
    AState[4] = AState[0] + B + CP;
    AState[0] = T;
  }
}

// Shared start values: MD5 copies the first four words and RIPEMD-160 all five, as the size of
// each State decides.
constexpr uint32_t CMDInit[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

} // namespace

void InitializeMD5(TMD5Context& AContext) noexcept {
  std::memcpy(AContext.State, CMDInit, sizeof(AContext.State));
  AContext.Length = 0;
  AContext.BufferSize = 0;
}

void HashMD5(TMD5Context& AContext, const void* AChunk, size_t ASize) noexcept {
  internal::DigestAbsorb<64>(AContext, AChunk, ASize, CompressMD5);
}

TMessageDigest128 FinalizeMD5(TMD5Context& AContext) noexcept {
  // Must run before the output is read: it compresses the octets still buffered together with the
  // padding and the message length.
  internal::DigestPad<64, 8, false>(AContext, CompressMD5);
  return OutputLE<16>(AContext.State);
}

TMessageDigest128 HashMD5(const void* ABuffer, size_t ASize) noexcept {
  TMD5Context Context;
  InitializeMD5(Context);
  HashMD5(Context, ABuffer, ASize);
  return FinalizeMD5(Context);
}

// All-zero state, checksum and buffer are MD2's proper start, so no table of initial values is
// needed.
void InitializeMD2(TMD2Context& AContext) noexcept { std::memset(&AContext, 0, sizeof(AContext)); }

void HashMD2(TMD2Context& AContext, const void* AChunk, size_t ASize) noexcept {
  auto Data = static_cast<const uint8_t*>(AChunk);
  while (ASize > 0) {
    // Takes only what completes the current block, so chunks may be split anywhere: 10 octets
    // followed by 10 more compress one block and leave 4 buffered. An empty chunk changes nothing.
    const size_t Take = std::min<size_t>(ASize, 16 - AContext.BufferSize);
    std::memcpy(AContext.Buffer + AContext.BufferSize, Data, Take);
    AContext.BufferSize += static_cast<uint32_t>(Take);
    Data += Take;
    ASize -= Take;
    if (AContext.BufferSize == 16) {
      CompressMD2(AContext, AContext.Buffer);
      AContext.BufferSize = 0;
    }
  }
}

TMessageDigest128 FinalizeMD2(TMD2Context& AContext) noexcept {
  // RFC 1319 §3.1: i octets of value i, 1 <= i <= 16; then the checksum as a final block.
  uint8_t Padding[16];
  // With 5 octets buffered this gives 11 octets of value 11. With none buffered it gives a whole
  // block of 16, so padding is added to every message.
  const auto PadSize = static_cast<uint8_t>(16 - AContext.BufferSize);
  std::memset(Padding, PadSize, sizeof(Padding));
  HashMD2(AContext, Padding, PadSize);
  uint8_t Checksum[16];
  // Copied after the padding has entered the checksum, and before the call below, which rewrites
  // AContext.Checksum while reading its block.
  std::memcpy(Checksum, AContext.Checksum, sizeof(Checksum));
  CompressMD2(AContext, Checksum);
  TMessageDigest128 Digest;
  std::memcpy(Digest.data(), AContext.State, 16);
  return Digest;
}

TMessageDigest128 HashMD2(const void* ABuffer, size_t ASize) noexcept {
  TMD2Context Context;
  InitializeMD2(Context);
  HashMD2(Context, ABuffer, ASize);
  return FinalizeMD2(Context);
}

void InitializeRMD160(TRMD160Context& AContext) noexcept {
  std::memcpy(AContext.State, CMDInit, sizeof(AContext.State));
  AContext.Length = 0;
  AContext.BufferSize = 0;
}

void HashRMD160(TRMD160Context& AContext, const void* AChunk, size_t ASize) noexcept {
  internal::DigestAbsorb<64>(AContext, AChunk, ASize, CompressRMD160);
}

TMessageDigest160 FinalizeRMD160(TRMD160Context& AContext) noexcept {
  internal::DigestPad<64, 8, false>(AContext, CompressRMD160);
  return OutputLE<20>(AContext.State);
}

TMessageDigest160 HashRMD160(const void* ABuffer, size_t ASize) noexcept {
  TRMD160Context Context;
  InitializeRMD160(Context);
  HashRMD160(Context, ABuffer, ASize);
  return FinalizeRMD160(Context);
}

} // namespace zq
