/*
 * Supplies the error class, byte-array helpers, integer and text codecs, and a bounds-checked
 * reader. Conversions that reject their input throw EFerrotypeError, whereas TByteReader and the
 * checked arithmetic return false and do not throw. Some functions build on others, so a limit
 * changed in BEToUInt64 or Base64DecodeInto also reaches BEToUInt32 or Base64Decode.
 */
#include "common/ZQUtils.h"

#include <algorithm>
#include <cstring>

namespace zq {

EFerrotypeError::EFerrotypeError(const std::string& AMessage) : std::runtime_error(AMessage) {}

EFerrotypeError::EFerrotypeError(int AErrorCode, const std::string& AMessage)
    : std::runtime_error(AMessage), FErrorCode(AErrorCode) {}

EFerrotypeError::EFerrotypeError(int AErrorCode, const std::string& AMessage, int ASupplErrorCode)
    : std::runtime_error(AMessage), FErrorCode(AErrorCode), FSupplErrorCode(ASupplErrorCode) {}

// The tag argument only selects this overload. Code 5 with "Failed" gives "Failed (error code is
// 5)", and the supplementary code stays 0.
EFerrotypeError::EFerrotypeError(int AErrorCode, const std::string& AMessage, AppendCode)
    : std::runtime_error(AMessage + " (error code is " + std::to_string(AErrorCode) + ")"),
      FErrorCode(AErrorCode) {}

TBytes BytesOf(std::string_view AText) { return TBytes(AText.begin(), AText.end()); }

std::string StringOf(TByteSpan ABytes) { return std::string(ABytes.begin(), ABytes.end()); }

TBytes SubArray(TByteSpan ABytes, size_t AStart, size_t ACount) {
  if (AStart >= ABytes.size()) return {};
  // Clamping against what remains avoids computing AStart + ACount before it is known to fit. Five
  // bytes with start 3 and count 10 give the last two.
  ACount = std::min(ACount, ABytes.size() - AStart);
  return TBytes(ABytes.begin() + static_cast<ptrdiff_t>(AStart),
                ABytes.begin() + static_cast<ptrdiff_t>(AStart + ACount));
}

TBytes Concat(std::initializer_list<TByteSpan> AParts) {
  size_t Total = 0;
  for (auto Part : AParts) Total += Part.size();
  TBytes Result;
  Result.reserve(Total);
  for (auto Part : AParts) Result.insert(Result.end(), Part.begin(), Part.end());
  return Result;
}

// ASource must not view ADest, because the insertion may move the storage it points into.
void Append(TBytes& ADest, TByteSpan ASource) { ADest.insert(ADest.end(), ASource.begin(), ASource.end()); }

TBytes TrimLeadingZeros(TByteSpan ABytes) {
  size_t I = 0;
  while (I < ABytes.size() && ABytes[I] == 0) ++I;
  return TBytes(ABytes.begin() + static_cast<ptrdiff_t>(I), ABytes.end());
}

int CompareBytes(TByteSpan A, TByteSpan B) noexcept {
  size_t N = std::min(A.size(), B.size());
  // Empty spans may carry a null pointer, which memcmp must not receive.
  if (N != 0) {
    int C = std::memcmp(A.data(), B.data(), N);
    if (C != 0) return C < 0 ? -1 : 1;
  }
  // With an equal common prefix the shorter array sorts first: {1, 2} comes before {1, 2, 0}.
  if (A.size() == B.size()) return 0;
  return A.size() < B.size() ? -1 : 1;
}

bool EqualBytes(TByteSpan A, TByteSpan B) noexcept {
  return A.size() == B.size() && (A.empty() || std::memcmp(A.data(), B.data(), A.size()) == 0);
}

bool ConstantTimeEqual(TByteSpan A, TByteSpan B) noexcept {
  if (A.size() != B.size()) return false;
  volatile uint8_t Diff = 0;
  // A differing bit, once set in Diff, stays set. Leaving the loop early would expose the position
  // of the first mismatch, and volatile forces each store to happen.
  for (size_t I = 0; I < A.size(); ++I) Diff = static_cast<uint8_t>(Diff | (A[I] ^ B[I]));
  return Diff == 0;
}

TBytes UInt32ToBE(uint32_t AValue) {
  return {static_cast<uint8_t>(AValue >> 24), static_cast<uint8_t>(AValue >> 16),
          static_cast<uint8_t>(AValue >> 8), static_cast<uint8_t>(AValue)};
}

TBytes UInt64ToBE(uint64_t AValue) {
  TBytes Result(8);
  for (int I = 7; I >= 0; --I, AValue >>= 8) Result[static_cast<size_t>(I)] = static_cast<uint8_t>(AValue);
  return Result;
}

TBytes UInt32ToLE(uint32_t AValue) {
  return {static_cast<uint8_t>(AValue), static_cast<uint8_t>(AValue >> 8), static_cast<uint8_t>(AValue >> 16),
          static_cast<uint8_t>(AValue >> 24)};
}

TBytes UIntToMinimalBE(uint64_t AValue) {
  TBytes Full = UInt64ToBE(AValue);
  // Stopping at index 7 keeps the last octet even for zero: 0 gives {0} and 256 gives {1, 0}.
  size_t I = 0;
  while (I < 7 && Full[I] == 0) ++I;
  return TBytes(Full.begin() + static_cast<ptrdiff_t>(I), Full.end());
}

uint64_t BEToUInt64(TByteSpan ABytes) {
  size_t I = 0;
  while (I < ABytes.size() && ABytes[I] == 0) ++I;
  // Leading zeros are already skipped, so nine octets starting with 0 still fit. Empty input
  // passes and reads as 0.
  if (ABytes.size() - I > 8) throw EFerrotypeError("Integer value too large");
  uint64_t Value = 0;
  for (; I < ABytes.size(); ++I) Value = (Value << 8) | ABytes[I];
  return Value;
}

uint32_t BEToUInt32(TByteSpan ABytes) {
  uint64_t Value = BEToUInt64(ABytes);
  if (Value > 0xFFFFFFFFu) throw EFerrotypeError("Integer value too large");
  return static_cast<uint32_t>(Value);
}

std::string HexEncode(TByteSpan ABytes, bool AUpperCase) {
  const char* Digits = AUpperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string Result(ABytes.size() * 2, '\0');
  for (size_t I = 0; I < ABytes.size(); ++I) {
    Result[2 * I] = Digits[ABytes[I] >> 4];
    Result[2 * I + 1] = Digits[ABytes[I] & 0x0F];
  }
  return Result;
}

static int HexDigitValue(char C) noexcept {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

TBytes HexDecode(std::string_view AText) {
  TBytes Result;
  Result.reserve(AText.size() / 2);
  // High holds the first digit of a pair, or -1 between pairs. Whitespace may therefore split a
  // pair: "4 1" decodes to 0x41.
  int High = -1;
  for (char C : AText) {
    if (C == ' ' || C == '\t' || C == '\r' || C == '\n') continue;
    int V = HexDigitValue(C);
    if (V < 0) throw EFerrotypeError("Invalid hexadecimal text");
    if (High < 0) {
      High = V;
    } else {
      Result.push_back(static_cast<uint8_t>((High << 4) | V));
      High = -1;
    }
  }
  if (High >= 0) throw EFerrotypeError("Invalid hexadecimal text");
  return Result;
}

std::string Base64Encode(TByteSpan ABytes) {
  static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string Out;
  Out.reserve((ABytes.size() + 2) / 3 * 4);
  size_t I = 0;
  for (; I + 3 <= ABytes.size(); I += 3) {
    const uint32_t V = (uint32_t(ABytes[I]) << 16) | (uint32_t(ABytes[I + 1]) << 8) | ABytes[I + 2];
    for (int S = 18; S >= 0; S -= 6) Out += Alphabet[(V >> S) & 0x3F];
  }
  // One or two bytes are left over. One byte 0x4D becomes "TQ==", two bytes 0x4D 0x61 become
  // "TWE=".
  if (const size_t Rest = ABytes.size() - I; Rest > 0) {
    const uint32_t V = (uint32_t(ABytes[I]) << 16) | (Rest == 2 ? uint32_t(ABytes[I + 1]) << 8 : 0);
    Out += Alphabet[(V >> 18) & 0x3F];
    Out += Alphabet[(V >> 12) & 0x3F];
    Out += Rest == 2 ? Alphabet[(V >> 6) & 0x3F] : '=';
    Out += '=';
  }
  return Out;
}

TBytes Base64Decode(std::string_view AText) {
  TBytes Out;
  if (!Base64DecodeInto(AText, Out)) throw EFerrotypeError("Invalid Base64 text");
  return Out;
}

void SecureZero(void* AData, size_t ASize) noexcept {
  if (AData == nullptr || ASize == 0) return;
  std::memset(AData, 0, ASize);
  // Keeps the store above from being optimised away as dead.
  __asm__ __volatile__("" : : "r"(AData) : "memory");
}

bool TByteReader::ReadByte(uint8_t& AValue) noexcept {
  if (FPos >= FData.size()) return false;
  AValue = FData[FPos++];
  return true;
}

bool TByteReader::ReadBE(size_t AWidth, uint64_t& AValue) noexcept {
  // A width above 8 would shift octets out of V. Width 0 succeeds, reads 0 and does not move the
  // cursor.
  if (AWidth > 8 || GetRemaining() < AWidth) return false;
  uint64_t V = 0;
  for (size_t I = 0; I < AWidth; ++I) V = (V << 8) | FData[FPos + I];
  FPos += AWidth;
  AValue = V;
  return true;
}

bool TByteReader::ReadSpan(size_t ACount, TByteSpan& AValue) noexcept {
  // Comparing with the remainder instead of FPos + ACount cannot overflow for a huge ACount.
  if (GetRemaining() < ACount) return false;
  // This is a view into the reader's data, so the underlying buffer must outlive it.
  AValue = FData.subspan(FPos, ACount);
  FPos += ACount;
  return true;
}

bool TByteReader::Skip(size_t ACount) noexcept {
  if (GetRemaining() < ACount) return false;
  FPos += ACount;
  return true;
}

bool TByteReader::PeekByte(uint8_t& AValue) const noexcept {
  if (FPos >= FData.size()) return false;
  AValue = FData[FPos];
  return true;
}

// The builtin stores the wrapped sum even on overflow, so AResult is meaningful only when this
// returns true.
bool CheckedAdd(uint64_t A, uint64_t B, uint64_t& AResult) noexcept {
  return !__builtin_add_overflow(A, B, &AResult);
}

bool CheckedMul(uint64_t A, uint64_t B, uint64_t& AResult) noexcept {
  return !__builtin_mul_overflow(A, B, &AResult);
}

} // namespace zq
