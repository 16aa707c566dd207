/*
 * Turns raw keys into block cipher objects and runs data through them in CBC or CFB, with RC4
 * beside them as a self-contained stream cipher. The factories check key sizes before building a
 * cipher, because the cipher constructors read the key without checking it. A constructor expands
 * the key into round keys once; the block functions only read them, and the destructor wipes them.
 * The mode functions see just the TOmBlockCipher interface: they check the IV against the block
 * size, then chain from the IV and afterwards from the preceding ciphertext block. The padded
 * forms put AddPadding before encryption and RemovePadding after decryption.
 */
#include "crypto/ZQSymCrypto.h"

#include <array>
#include <cstring>

#include "crypto/ZQConstants.h"

namespace zq {

namespace {

// ---- DES (FIPS 46-3) ----
// Tables number bits from 1 at the most significant end, as the standard prints them.

constexpr uint8_t CIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
// Inverse of CIP: the first entry of CIP takes bit 58, and entry 58 here is 1, which puts that bit
// back. A change to one table needs the matching change in the other.
constexpr uint8_t CFP[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                             38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                             36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                             34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
// Widens 32 bits to 48 by using the bits at the edges of each group of four twice, so neighbouring
// S-boxes share input bits.
constexpr uint8_t CE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                            12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                            22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
constexpr uint8_t CP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr uint8_t CPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                              35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                              46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
// The first 24 entries draw on C (bits 1 to 28) and the last 24 on D (29 to 56). Eight of the 56
// bits are left out in each round.
constexpr uint8_t CPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, the width of C and D, so both halves are back at their starting value
// after the last round.
constexpr uint8_t CShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// Each box is stored as four rows of 16 laid end to end; DESFeistel works out the row and column.
constexpr uint8_t CSBox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Values sit right-aligned in the 64-bit word, so AInBits is needed to locate bit 1: with 32 input
// bits, table entry 16 becomes a right shift by 16. Output bits are pushed in from the right, so
// the first table entry ends up as the most significant bit. A table may repeat input bits (CE) or
// drop them (CPC1, CPC2).
uint64_t Permute(uint64_t AIn, int AInBits, const uint8_t* ATable, int AOutBits) noexcept {
  uint64_t Out = 0;
  for (int I = 0; I < AOutBits; ++I) Out = (Out << 1) | ((AIn >> (AInBits - ATable[I])) & 1);
  return Out;
}

uint64_t LoadBE64(const uint8_t* AIn) noexcept {
  uint64_t Value = 0;
  for (int I = 0; I < 8; ++I) Value = (Value << 8) | AIn[I];
  return Value;
}

void StoreBE64(uint64_t AValue, uint8_t* AOut) noexcept {
  for (int I = 7; I >= 0; --I) {
    AOut[I] = static_cast<uint8_t>(AValue);
    AValue >>= 8;
  }
}

struct TDESKey {
  uint64_t Sub[16]; // 48-bit round keys
};

void DESSchedule(const uint8_t* AKey, TDESKey& AOut) noexcept {
  // CPC1 has no entry that is a multiple of 8, so the lowest bit of each key octet is dropped here
  // and never influences the round keys.
  const uint64_t CD = Permute(LoadBE64(AKey), 64, CPC1, 56);
  uint32_t C = static_cast<uint32_t>(CD >> 28) & 0x0FFFFFFF;
  uint32_t D = static_cast<uint32_t>(CD) & 0x0FFFFFFF;
  for (int Round = 0; Round < 16; ++Round) {
    for (int S = 0; S < CShifts[Round]; ++S) {
      // A rotation within 28 bits: the mask removes the bit that moves up to position 28, while
      // the shift by 27 brings it back in at the bottom. The rotations accumulate from round to
      // round, so C and D must not be reset inside the loop.
      C = ((C << 1) | (C >> 27)) & 0x0FFFFFFF;
      D = ((D << 1) | (D >> 27)) & 0x0FFFFFFF;
    }
    AOut.Sub[Round] = Permute((static_cast<uint64_t>(C) << 28) | D, 56, CPC2, 48);
  }
}

uint32_t DESFeistel(uint32_t AR, uint64_t AKey) noexcept {
  const uint64_t X = Permute(AR, 32, CE, 48) ^ AKey;
  uint32_t Out = 0;
  for (int Box = 0; Box < 8; ++Box) {
    // Takes six bits per box from the top down: the shift is 42 for box 0 and 0 for box 7.
    const unsigned Six = static_cast<unsigned>(X >> (42 - 6 * Box)) & 0x3F;
    // The outer two bits pick the row and the inner four the column. For 011011 in box 0 the row
    // is 01 = 1 and the column 1101 = 13, so entry 29 gives 5.
    const unsigned Row = ((Six >> 4) & 2) | (Six & 1);
    const unsigned Col = (Six >> 1) & 0x0F;
    Out = (Out << 4) | CSBox[Box][Row * 16 + Col];
  }
  return static_cast<uint32_t>(Permute(Out, 32, CP, 32));
}

// One routine serves both directions, since a Feistel network is undone by running the same rounds
// with the round keys in reverse order. AIn is loaded completely before AOut is written, which is
// what lets callers pass the same memory for both.
void DESCrypt(const TDESKey& AKey, bool ADecrypt, const uint8_t* AIn, uint8_t* AOut) noexcept {
  const uint64_t Block = Permute(LoadBE64(AIn), 64, CIP, 64);
  uint32_t L = static_cast<uint32_t>(Block >> 32);
  uint32_t R = static_cast<uint32_t>(Block);
  for (int Round = 0; Round < 16; ++Round) {
    const uint32_t Next = L ^ DESFeistel(R, AKey.Sub[ADecrypt ? 15 - Round : Round]);
    L = R;
    R = Next;
  }
  // R goes into the high half, which undoes the exchange made by the last round. Without this
  // swap, running the rounds with reversed keys would not give the plaintext back.
  StoreBE64(Permute((static_cast<uint64_t>(R) << 32) | L, 64, CFP, 64), AOut);
}

class TDESCipher final : public TOmBlockCipher {
public:
  explicit TDESCipher(TByteSpan AKey) { DESSchedule(AKey.data(), FKey); }
  ~TDESCipher() override { SecureZero(&FKey, sizeof(FKey)); }
  size_t GetBlockSize() const noexcept override { return 8; }
  void EncryptBlock(const uint8_t* AIn, uint8_t* AOut) const noexcept override {
    DESCrypt(FKey, false, AIn, AOut);
  }
  void DecryptBlock(const uint8_t* AIn, uint8_t* AOut) const noexcept override {
    DESCrypt(FKey, true, AIn, AOut);
  }

private:
  TDESKey FKey;
};

// EDE with keying options 1 and 2 of SP 800-67 §3.1.
class TTripleDESCipher final : public TOmBlockCipher {
public:
  // Reads 16 octets at least and 24 when the size says so; CreateTripleDESCipher ensures that the
  // size is one of the two. With 16 octets the third schedule is built again from the first eight.
  explicit TTripleDESCipher(TByteSpan AKey) {
    DESSchedule(AKey.data(), FKeys[0]);
    DESSchedule(AKey.data() + 8, FKeys[1]);
    DESSchedule(AKey.size() == 24 ? AKey.data() + 16 : AKey.data(), FKeys[2]);
  }
  ~TTripleDESCipher() override { SecureZero(FKeys, sizeof(FKeys)); }
  size_t GetBlockSize() const noexcept override { return 8; }
  void EncryptBlock(const uint8_t* AIn, uint8_t* AOut) const noexcept override {
    uint8_t T[8];
    DESCrypt(FKeys[0], false, AIn, T);
    // The middle step runs in the opposite direction. If all three keys are equal, the first two
    // steps cancel out and the result is that of single DES.
    DESCrypt(FKeys[1], true, T, T);
    DESCrypt(FKeys[2], false, T, AOut);
  }
  void DecryptBlock(const uint8_t* AIn, uint8_t* AOut) const noexcept override {
    uint8_t T[8];
    // Undoes EncryptBlock from the outside in: last key first, with each step's direction
    // inverted.
    DESCrypt(FKeys[2], true, AIn, T);
    DESCrypt(FKeys[1], false, T, T);
    DESCrypt(FKeys[0], true, T, AOut);
  }

private:
  TDESKey FKeys[3];
};

// ---- RC2 (RFC 2268) ----

constexpr uint8_t CPiTable[256] = {
    0xd9, 0x78, 0xf9, 0xc4, 0x19, 0xdd, 0xb5, 0xed, 0x28, 0xe9, 0xfd, 0x79, 0x4a, 0xa0, 0xd8, 0x9d,
    0xc6, 0x7e, 0x37, 0x83, 0x2b, 0x76, 0x53, 0x8e, 0x62, 0x4c, 0x64, 0x88, 0x44, 0x8b, 0xfb, 0xa2,
    0x17, 0x9a, 0x59, 0xf5, 0x87, 0xb3, 0x4f, 0x13, 0x61, 0x45, 0x6d, 0x8d, 0x09, 0x81, 0x7d, 0x32,
    0xbd, 0x8f, 0x40, 0xeb, 0x86, 0xb7, 0x7b, 0x0b, 0xf0, 0x95, 0x21, 0x22, 0x5c, 0x6b, 0x4e, 0x82,
    0x54, 0xd6, 0x65, 0x93, 0xce, 0x60, 0xb2, 0x1c, 0x73, 0x56, 0xc0, 0x14, 0xa7, 0x8c, 0xf1, 0xdc,
    0x12, 0x75, 0xca, 0x1f, 0x3b, 0xbe, 0xe4, 0xd1, 0x42, 0x3d, 0xd4, 0x30, 0xa3, 0x3c, 0xb6, 0x26,
    0x6f, 0xbf, 0x0e, 0xda, 0x46, 0x69, 0x07, 0x57, 0x27, 0xf2, 0x1d, 0x9b, 0xbc, 0x94, 0x43, 0x03,
    0xf8, 0x11, 0xc7, 0xf6, 0x90, 0xef, 0x3e, 0xe7, 0x06, 0xc3, 0xd5, 0x2f, 0xc8, 0x66, 0x1e, 0xd7,
    0x08, 0xe8, 0xea, 0xde, 0x80, 0x52, 0xee, 0xf7, 0x84, 0xaa, 0x72, 0xac, 0x35, 0x4d, 0x6a, 0x2a,
    0x96, 0x1a, 0xd2, 0x71, 0x5a, 0x15, 0x49, 0x74, 0x4b, 0x9f, 0xd0, 0x5e, 0x04, 0x18, 0xa4, 0xec,
    0xc2, 0xe0, 0x41, 0x6e, 0x0f, 0x51, 0xcb, 0xcc, 0x24, 0x91, 0xaf, 0x50, 0xa1, 0xf4, 0x70, 0x39,
    0x99, 0x7c, 0x3a, 0x85, 0x23, 0xb8, 0xb4, 0x7a, 0xfc, 0x02, 0x36, 0x5b, 0x25, 0x55, 0x97, 0x31,
    0x2d, 0x5d, 0xfa, 0x98, 0xe3, 0x8a, 0x92, 0xae, 0x05, 0xdf, 0x29, 0x10, 0x67, 0x6c, 0xba, 0xc9,
    0xd3, 0x00, 0xe6, 0xcf, 0xe1, 0x9e, 0xa8, 0x2c, 0x63, 0x16, 0x01, 0x3f, 0x58, 0xe2, 0x89, 0xa9,
    0x0d, 0x38, 0x34, 0x1b, 0xab, 0x33, 0xff, 0xb0, 0xbb, 0x48, 0x0c, 0x5f, 0xb9, 0xb1, 0xcd, 0x2e,
    0xc5, 0xf3, 0xdb, 0x47, 0xe5, 0xa5, 0x9c, 0x77, 0x0a, 0xa6, 0x20, 0x68, 0xfe, 0x7f, 0xc1, 0xad};

// The expanded key is 64 words of 16 bits, and both directions work on four 16-bit words of the
// block. Encryption walks the key words upwards from 0, decryption downwards from 63.
class TRC2Cipher final : public TOmBlockCipher {
public:
  TRC2Cipher(TByteSpan AKey, int AEffectiveBits) {
    // RFC 2268 §2: expand to 128 octets, then cut to the effective key length.
    uint8_t L[128];
    const size_t T = AKey.size();
    std::memcpy(L, AKey.data(), T);
    // Each new octet depends on its predecessor and on the one T places back, so the loop has to
    // run upwards. The sum is computed as int, and the mask reduces it to a table index. A
    // 128-octet key skips the loop.
    for (size_t I = T; I < 128; ++I) L[I] = CPiTable[(L[I - 1] + L[I - T]) & 0xFF];
    // T8 is the effective length in whole octets, rounded up, and TM keeps just the bits that
    // count in the first of them. For 63 bits, T8 is 8 and TM is 0xFF >> 1 = 0x7F; for 40 bits, T8
    // is 5 and TM stays 0xFF.
    const size_t T8 = (static_cast<size_t>(AEffectiveBits) + 7) / 8;
    const unsigned TM = 0xFFu >> (8 * T8 - static_cast<size_t>(AEffectiveBits));
    L[128 - T8] = CPiTable[L[128 - T8] & TM];
    for (size_t I = 128 - T8; I-- > 0;) L[I] = CPiTable[L[I + 1] ^ L[I + T8]];
    for (int I = 0; I < 64; ++I) FK[I] = static_cast<uint16_t>(L[2 * I] | (L[2 * I + 1] << 8));
    SecureZero(L, sizeof(L));
  }
  ~TRC2Cipher() override { SecureZero(FK, sizeof(FK)); }
  size_t GetBlockSize() const noexcept override { return 8; }

  void EncryptBlock(const uint8_t* AIn, uint8_t* AOut) const noexcept override {
    uint16_t R[4];
    Load(AIn, R);
    int J = 0;
    for (int Round = 0; Round < 16; ++Round) {
      for (int I = 0; I < 4; ++I) {
        // Indices are taken modulo 4, so I + 3 means the word before R[I]. That word acts as a
        // bitwise selector: where it has a 1 the bit of R[I - 2] is added, where it has a 0 that
        // of R[I - 3]. J passes over each of the 64 key words once in the 16 rounds.
        R[I] = static_cast<uint16_t>(R[I] + FK[J++] + (R[(I + 3) & 3] & R[(I + 2) & 3]) +
                                     (~R[(I + 3) & 3] & R[(I + 1) & 3]));
        R[I] = Rol(R[I], CRot[I]);
      }
      // After the fifth and the eleventh round, each word gets a key word chosen by the low six
      // bits of its neighbour. This splits the rounds into groups of 5, 6 and 5.
      if (Round == 4 || Round == 10)
        for (int I = 0; I < 4; ++I) R[I] = static_cast<uint16_t>(R[I] + FK[R[(I + 3) & 3] & 63]);
    }
    Store(R, AOut);
  }

  void DecryptBlock(const uint8_t* AIn, uint8_t* AOut) const noexcept override {
    uint16_t R[4];
    Load(AIn, R);
    int J = 63;
    for (int Round = 15; Round >= 0; --Round) {
      for (int I = 3; I >= 0; --I) {
        // The rotation came last in encryption, so it is undone first; rotating left by 16 - n is
        // a right rotation by n. Going from word 3 down to 0 leaves the other words with the
        // values they had when encryption changed this one, so the same selector term is
        // subtracted.
        R[I] = Rol(R[I], 16 - CRot[I]);
        R[I] = static_cast<uint16_t>(R[I] - FK[J--] - (R[(I + 3) & 3] & R[(I + 2) & 3]) -
                                     (~R[(I + 3) & 3] & R[(I + 1) & 3]));
      }
      // Rounds count down here, so the key-indexed step is undone once rounds 15 to 11 are
      // reversed, and again after rounds 10 to 5. These points mirror those after rounds 4 and 10
      // in EncryptBlock.
      if (Round == 11 || Round == 5)
        for (int I = 3; I >= 0; --I) R[I] = static_cast<uint16_t>(R[I] - FK[R[(I + 3) & 3] & 63]);
    }
    Store(R, AOut);
  }

private:
  static constexpr int CRot[4] = {1, 2, 3, 5};
  // AShift must lie between 1 and 15. The callers pass 1, 2, 3 or 5, or 16 minus one of these.
  static uint16_t Rol(uint16_t AValue, int AShift) noexcept {
    return static_cast<uint16_t>((AValue << AShift) | (AValue >> (16 - AShift)));
  }
  // Words are put together octet by octet in little-endian order, so neither the alignment of AIn
  // nor the byte order of the host matters.
  static void Load(const uint8_t* AIn, uint16_t* AR) noexcept {
    for (int I = 0; I < 4; ++I) AR[I] = static_cast<uint16_t>(AIn[2 * I] | (AIn[2 * I + 1] << 8));
  }
  static void Store(const uint16_t* AR, uint8_t* AOut) noexcept {
    for (int I = 0; I < 4; ++I) {
      AOut[2 * I] = static_cast<uint8_t>(AR[I]);
      AOut[2 * I + 1] = static_cast<uint8_t>(AR[I] >> 8);
    }
  }

  uint16_t FK[64];
};

// ---- AES (FIPS 197) ----

struct TAESTables {
  uint8_t S[256];
  uint8_t InvS[256];
};

// Multiplies by x in the AES field. When the top bit is shifted out, 0x1B reduces the result: 0x57
// gives 0xAE, and 0xAE gives 0x15C, cut to 0x5C and XORed to 0x47.
uint8_t XTime(uint8_t A) noexcept { return static_cast<uint8_t>((A << 1) ^ ((A & 0x80) ? 0x1B : 0)); }

// Shift-and-add multiplication with XOR as the addition. For 0x57 times 0x13, bits 0, 1 and 4 of B
// are set, so the result is 0x57 ^ 0xAE ^ 0x07 = 0xFE. The loop ends at the highest set bit of B,
// so small factors take few steps.
uint8_t GMul(uint8_t A, uint8_t B) noexcept {
  uint8_t Product = 0;
  while (B) {
    if (B & 1) Product ^= A;
    A = XTime(A);
    B >>= 1;
  }
  return Product;
}

// The S-box from its definition (§5.1.1): the multiplicative inverse followed by the affine map.
const TAESTables& AESTables() {
  // A function-local static: the first call builds the tables, C++ guarantees that concurrent
  // first calls wait for it, and later calls return the same object. The reference kept in
  // TAESCipher relies on that lifetime.
  static const TAESTables Tables = [] {
    TAESTables T{};
    for (int X = 0; X < 256; ++X) {
      uint8_t Inverse = 0;
      // Finds the inverse by trial. Zero has none, so the loop is skipped and Inverse stays 0,
      // which makes S[0] equal to 0x63.
      for (int Y = 1; X != 0 && Y < 256; ++Y)
        if (GMul(static_cast<uint8_t>(X), static_cast<uint8_t>(Y)) == 1) {
          Inverse = static_cast<uint8_t>(Y);
          break;
        }
      uint8_t B = Inverse;
      uint8_t Result = B;
      // XORs the inverse with its left rotations by 1 to 4 bits. For X = 1 the inverse is 1, the
      // XOR gives 0x1F, and 0x1F ^ 0x63 = 0x7C.
      for (int R = 0; R < 4; ++R) {
        B = static_cast<uint8_t>((B << 1) | (B >> 7));
        Result ^= B;
      }
      Result ^= 0x63;
      T.S[X] = Result;
      T.InvS[Result] = static_cast<uint8_t>(X);
    }
    return T;
  }();
  return Tables;
}

class TAESCipher final : public TOmBlockCipher {
public:
  explicit TAESCipher(TByteSpan AKey) : FT(AESTables()) {
    const int Nk = static_cast<int>(AKey.size() / 4);
    // Key sizes of 16, 24 and 32 octets give 10, 12 and 14 rounds. One more round key than rounds
    // is needed, so the schedule takes 176, 208 or 240 octets; the largest case fills FW exactly.
    FRounds = Nk + 6;
    const int Words = 4 * (FRounds + 1);
    std::memcpy(FW, AKey.data(), AKey.size());
    uint8_t RCon = 1;
    for (int I = Nk; I < Words; ++I) {
      uint8_t Temp[4];
      std::memcpy(Temp, FW + 4 * (I - 1), 4);
      if (I % Nk == 0) {
        // Rotates the word by one octet and substitutes it in one go. Temp[0] is overwritten first
        // but needed last, hence the copy.
        const uint8_t First = Temp[0];
        Temp[0] = static_cast<uint8_t>(FT.S[Temp[1]] ^ RCon);
        Temp[1] = FT.S[Temp[2]];
        Temp[2] = FT.S[Temp[3]];
        Temp[3] = FT.S[First];
        // The round constant doubles in the AES field after each use. A 16-octet key uses ten of
        // them: 1, 2, 4 up to 0x80, then 0x1B and 0x36.
        RCon = XTime(RCon);
      } else if (Nk > 6 && I % Nk == 4) {
        // Just 32-octet keys reach this extra substitution, halfway through each group of eight
        // words and without rotation or round constant.
        for (uint8_t& B : Temp) B = FT.S[B];
      }
      for (int B = 0; B < 4; ++B) FW[4 * I + B] = static_cast<uint8_t>(FW[4 * (I - Nk) + B] ^ Temp[B]);
    }
  }
  ~TAESCipher() override { SecureZero(FW, sizeof(FW)); }
  size_t GetBlockSize() const noexcept override { return 16; }

  void EncryptBlock(const uint8_t* AIn, uint8_t* AOut) const noexcept override {
    uint8_t S[16];
    std::memcpy(S, AIn, 16);
    AddRoundKey(S, 0);
    for (int Round = 1; Round <= FRounds; ++Round) {
      uint8_t T[16];
      // Substitution and row shift in one pass. The state is stored by columns, so row R of column
      // C is at R + 4 * C, and row R takes its octet from R columns further right. The result goes
      // to T because shifting in place would overwrite octets still to be read.
      for (int C = 0; C < 4; ++C)
        for (int R = 0; R < 4; ++R) T[R + 4 * C] = FT.S[S[R + 4 * ((C + R) & 3)]];
      // The last round has no column mixing, and DecryptBlock counts on that.
      if (Round != FRounds)
        for (int C = 0; C < 4; ++C) {
          uint8_t* A = T + 4 * C;
          const uint8_t A0 = A[0], A1 = A[1], A2 = A[2], A3 = A[3];
          // Saves multiplications: the first output octet should be 2*A0 ^ 3*A1 ^ A2 ^ A3. A0 ^
          // All leaves A1 ^ A2 ^ A3, and XTime(A0 ^ A1) adds 2*A0 ^ 2*A1, which gives the same
          // value.
          const uint8_t All = static_cast<uint8_t>(A0 ^ A1 ^ A2 ^ A3);
          A[0] = static_cast<uint8_t>(A0 ^ All ^ XTime(static_cast<uint8_t>(A0 ^ A1)));
          A[1] = static_cast<uint8_t>(A1 ^ All ^ XTime(static_cast<uint8_t>(A1 ^ A2)));
          A[2] = static_cast<uint8_t>(A2 ^ All ^ XTime(static_cast<uint8_t>(A2 ^ A3)));
          A[3] = static_cast<uint8_t>(A3 ^ All ^ XTime(static_cast<uint8_t>(A3 ^ A0)));
        }
      std::memcpy(S, T, 16);
      AddRoundKey(S, Round);
    }
    std::memcpy(AOut, S, 16);
  }

  void DecryptBlock(const uint8_t* AIn, uint8_t* AOut) const noexcept override {
    uint8_t S[16];
    std::memcpy(S, AIn, 16);
    // Starts with the last round key and works down to key 0, undoing the encryption rounds back
    // to front.
    AddRoundKey(S, FRounds);
    for (int Round = FRounds - 1; Round >= 0; --Round) {
      uint8_t T[16];
      for (int C = 0; C < 4; ++C)
        for (int R = 0; R < 4; ++R) T[R + 4 * ((C + R) & 3)] = FT.InvS[S[R + 4 * C]];
      std::memcpy(S, T, 16);
      AddRoundKey(S, Round);
      // The round key is removed before the columns are unmixed, because encryption added it after
      // mixing them. Key 0 was added before any mixing, so nothing is left to unmix there.
      if (Round != 0)
        for (int C = 0; C < 4; ++C) {
          uint8_t* A = S + 4 * C;
          const uint8_t A0 = A[0], A1 = A[1], A2 = A[2], A3 = A[3];
          // The factors 14, 11, 13 and 9 form the inverse of the matrix with 2, 3, 1 and 1 used in
          // encryption; each following row is rotated by one place.
          A[0] = static_cast<uint8_t>(GMul(A0, 14) ^ GMul(A1, 11) ^ GMul(A2, 13) ^ GMul(A3, 9));
          A[1] = static_cast<uint8_t>(GMul(A0, 9) ^ GMul(A1, 14) ^ GMul(A2, 11) ^ GMul(A3, 13));
          A[2] = static_cast<uint8_t>(GMul(A0, 13) ^ GMul(A1, 9) ^ GMul(A2, 14) ^ GMul(A3, 11));
          A[3] = static_cast<uint8_t>(GMul(A0, 11) ^ GMul(A1, 13) ^ GMul(A2, 9) ^ GMul(A3, 14));
        }
    }
    std::memcpy(AOut, S, 16);
  }

private:
  // XOR is its own inverse, so both directions share this. ARound runs from 0 to FRounds, which
  // stays within the part of FW that the constructor filled.
  void AddRoundKey(uint8_t* AState, int ARound) const noexcept {
    for (int I = 0; I < 16; ++I) AState[I] ^= FW[16 * ARound + I];
  }

  const TAESTables& FT;
  int FRounds = 0;
  uint8_t FW[240];
};

void CheckKeySize(TByteSpan AKey, std::initializer_list<size_t> ASizes, const char* AName) {
  for (size_t Size : ASizes)
    if (AKey.size() == Size) return;
  throw EOmSymmetricCryptoError(std::string("Invalid key length for ") + AName);
}

// The mode functions call this first, since they read a full block through the IV pointer without
// looking at its size again.
void CheckIV(const TOmBlockCipher& ACipher, TByteSpan AIV) {
  if (AIV.size() != ACipher.GetBlockSize())
    throw EOmSymmetricCryptoError("Invalid initialization vector length");
}

} // namespace

std::unique_ptr<TOmBlockCipher> CreateDESCipher(TByteSpan AKey) {
  CheckKeySize(AKey, {8}, "DES");
  return std::make_unique<TDESCipher>(AKey);
}

std::unique_ptr<TOmBlockCipher> CreateTripleDESCipher(TByteSpan AKey) {
  CheckKeySize(AKey, {16, 24}, "Triple-DES");
  return std::make_unique<TTripleDESCipher>(AKey);
}

std::unique_ptr<TOmBlockCipher> CreateRC2Cipher(TByteSpan AKey, int AEffectiveBits) {
  // The constructor depends on both checks: an empty key would have no previous octet to expand
  // from, a longer one would overrun its 128-octet buffer, and 0 effective bits would index just
  // past the end.
  if (AKey.empty() || AKey.size() > 128) throw EOmSymmetricCryptoError("Invalid key length for RC2");
  if (AEffectiveBits < 1 || AEffectiveBits > 1024)
    throw EOmSymmetricCryptoError("Invalid RC2 effective key length");
  return std::make_unique<TRC2Cipher>(AKey, AEffectiveBits);
}

std::unique_ptr<TOmBlockCipher> CreateAESCipher(TByteSpan AKey) {
  CheckKeySize(AKey, {16, 24, 32}, "AES");
  return std::make_unique<TAESCipher>(AKey);
}

// A recommended size, not the only one accepted: CreateBlockCipher also takes 16 octets for
// Triple-DES and 1 to 128 for RC2.
size_t GetCipherKeySize(int32_t AAlgorithm) noexcept {
  switch (AAlgorithm) {
  case ZQ_ALGORITHM_CNT_DES:
    return 8;
  case ZQ_ALGORITHM_CNT_3DES:
    return 24;
  case ZQ_ALGORITHM_CNT_RC2:
    return 16;
  case ZQ_ALGORITHM_CNT_AES128:
    return 16;
  case ZQ_ALGORITHM_CNT_AES192:
    return 24;
  case ZQ_ALGORITHM_CNT_AES256:
    return 32;
  default:
    return 0;
  }
}

std::unique_ptr<TOmBlockCipher> CreateBlockCipher(int32_t AAlgorithm, TByteSpan AKey, int ARC2EffectiveBits) {
  switch (AAlgorithm) {
  case ZQ_ALGORITHM_CNT_DES:
    return CreateDESCipher(AKey);
  case ZQ_ALGORITHM_CNT_3DES:
    return CreateTripleDESCipher(AKey);
  case ZQ_ALGORITHM_CNT_RC2:
    return CreateRC2Cipher(AKey, ARC2EffectiveBits ? ARC2EffectiveBits : static_cast<int>(AKey.size() * 8));
  case ZQ_ALGORITHM_CNT_AES128:
    // CreateAESCipher accepts all three key sizes and picks the variant from the size. Without
    // this check, a 32-octet key passed for AES-128 would silently run as AES-256.
    CheckKeySize(AKey, {16}, "AES-128");
    return CreateAESCipher(AKey);
  case ZQ_ALGORITHM_CNT_AES192:
    CheckKeySize(AKey, {24}, "AES-192");
    return CreateAESCipher(AKey);
  case ZQ_ALGORITHM_CNT_AES256:
    CheckKeySize(AKey, {32}, "AES-256");
    return CreateAESCipher(AKey);
  default:
    throw EOmSymmetricCryptoError("Unsupported cipher algorithm");
  }
}

// ---- RC4 ----

TOmRC4::TOmRC4(TByteSpan AKey) {
  // An empty key would cause a division by zero in the modulo below. Octets after the 256th would
  // never be reached by the mixing loop.
  if (AKey.empty() || AKey.size() > 256) throw EOmSymmetricCryptoError("Invalid key length for RC4");
  for (int I = 0; I < 256; ++I) FState[I] = static_cast<uint8_t>(I);
  uint8_t J = 0;
  for (size_t I = 0; I < 256; ++I) {
    // J is a uint8_t, so the sum wraps modulo 256 and always indexes within FState. Shorter keys
    // are repeated.
    J = static_cast<uint8_t>(J + FState[I] + AKey[I % AKey.size()]);
    std::swap(FState[I], FState[J]);
  }
}

TOmRC4::~TOmRC4() { SecureZero(FState, sizeof(FState)); }

// FI, FJ and FState carry over between calls, so data may be passed in pieces of any size with the
// same result. The same call encrypts and decrypts, but starting the keystream again takes a new
// object built from the key.
void TOmRC4::Process(uint8_t* AData, size_t ASize) noexcept {
  for (size_t N = 0; N < ASize; ++N) {
    FI = static_cast<uint8_t>(FI + 1);
    FJ = static_cast<uint8_t>(FJ + FState[FI]);
    std::swap(FState[FI], FState[FJ]);
    AData[N] ^= FState[static_cast<uint8_t>(FState[FI] + FState[FJ])];
  }
}

// ---- modes ----

TSecureBytes CBCEncrypt(const TOmBlockCipher& ACipher, TByteSpan AIV, TByteSpan AData) {
  CheckIV(ACipher, AIV);
  const size_t Block = ACipher.GetBlockSize();
  if (AData.size() % Block != 0)
    throw EOmSymmetricPaddingError("Data is not a whole number of cipher blocks");
  TSecureBytes Out(AData.begin(), AData.end());
  const uint8_t* Chain = AIV.data();
  for (size_t Pos = 0; Pos < Out.size(); Pos += Block) {
    // Works in place on the copy of the input: each block is XORed with the previous ciphertext
    // block, encrypted over itself, and then becomes the chain value for the next.
    for (size_t I = 0; I < Block; ++I) Out[Pos + I] ^= Chain[I];
    ACipher.EncryptBlock(&Out[Pos], &Out[Pos]);
    Chain = &Out[Pos];
  }
  return Out;
}

TSecureBytes CBCDecrypt(const TOmBlockCipher& ACipher, TByteSpan AIV, TByteSpan AData) {
  CheckIV(ACipher, AIV);
  const size_t Block = ACipher.GetBlockSize();
  if (AData.size() % Block != 0)
    throw EOmSymmetricPaddingError("Data is not a whole number of cipher blocks");
  TSecureBytes Out(AData.size());
  const uint8_t* Chain = AIV.data();
  for (size_t Pos = 0; Pos < AData.size(); Pos += Block) {
    ACipher.DecryptBlock(&AData[Pos], &Out[Pos]);
    for (size_t I = 0; I < Block; ++I) Out[Pos + I] ^= Chain[I];
    // Chains from the ciphertext in AData, not from Out, which holds plaintext by now. This is why
    // the output has its own buffer.
    Chain = &AData[Pos];
  }
  return Out;
}

TSecureBytes CFBDecrypt(const TOmBlockCipher& ACipher, TByteSpan AIV, TByteSpan AData) {
  CheckIV(ACipher, AIV);
  const size_t Block = ACipher.GetBlockSize();
  TSecureBytes Out(AData.size());
  uint8_t Stream[16];
  const uint8_t* Chain = AIV.data();
  for (size_t Pos = 0; Pos < AData.size(); Pos += Block) {
    // CFB uses the cipher's encryption direction even when decrypting, since it just produces a
    // keystream from the previous ciphertext block. Stream has room for blocks of up to 16 octets.
    ACipher.EncryptBlock(Chain, Stream);
    // A short last block uses just the front of the keystream. Chain then points to an incomplete
    // block, but the loop ends before it is read.
    const size_t Count = std::min(Block, AData.size() - Pos);
    for (size_t I = 0; I < Count; ++I) Out[Pos + I] = static_cast<uint8_t>(AData[Pos + I] ^ Stream[I]);
    Chain = &AData[Pos];
  }
  SecureZero(Stream, sizeof(Stream));
  return Out;
}

void AddPadding(TSecureBytes& AData, size_t ABlockSize) {
  // The count is never 0: with blocks of 8, five octets get three octets of value 3, and eight
  // octets get a full block of value 8. RemovePadding can therefore always expect padding.
  const size_t Count = ABlockSize - AData.size() % ABlockSize;
  AData.insert(AData.end(), Count, static_cast<uint8_t>(Count));
}

void RemovePadding(TSecureBytes& AData, size_t ABlockSize) {
  if (AData.empty() || AData.size() % ABlockSize != 0) throw EOmSymmetricPaddingError("Invalid padding");
  const size_t Count = AData.back();
  // The limit on Count also protects the loop below: the data holds at least one block, so
  // indexing back from the end cannot run past the start.
  bool Bad = Count == 0 || Count > ABlockSize;
  for (size_t I = 0; !Bad && I < Count; ++I) Bad = AData[AData.size() - 1 - I] != Count;
  if (Bad) throw EOmSymmetricPaddingError("Invalid padding");
  // Wiped before the resize, because shrinking the vector leaves the octets in its storage.
  SecureZero(AData.data() + AData.size() - Count, Count);
  AData.resize(AData.size() - Count);
}

TSecureBytes CBCDecryptPadded(const TOmBlockCipher& ACipher, TByteSpan AIV, TByteSpan AData) {
  // Empty input passes CBCDecrypt as zero blocks, but RemovePadding then rejects it, as padded
  // data has at least one block.
  TSecureBytes Out = CBCDecrypt(ACipher, AIV, AData);
  RemovePadding(Out, ACipher.GetBlockSize());
  return Out;
}

TSecureBytes CBCEncryptPadded(const TOmBlockCipher& ACipher, TByteSpan AIV, TByteSpan AData) {
  TSecureBytes Padded(AData.begin(), AData.end());
  // Padding brings the copy to a whole number of blocks, so the length check in CBCEncrypt cannot
  // fail; a wrong IV size still throws there.
  AddPadding(Padded, ACipher.GetBlockSize());
  return CBCEncrypt(ACipher, AIV, {Padded.data(), Padded.size()});
}

} // namespace zq
