#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zq {

using TBytes = std::vector<uint8_t>;
using TByteSpan = std::span<const uint8_t>;

// Root of every error the libraries raise. ErrorCode and SupplErrorCode are 0 unless given.
class EFerrotypeError : public std::runtime_error {
public:
  // Selects the constructor that appends " (error code is N)" to the message.
  struct AppendCode {};

  explicit EFerrotypeError(const std::string& AMessage);
  EFerrotypeError(int AErrorCode, const std::string& AMessage);
  EFerrotypeError(int AErrorCode, const std::string& AMessage, int ASupplErrorCode);
  EFerrotypeError(int AErrorCode, const std::string& AMessage, AppendCode);

  int GetErrorCode() const noexcept { return FErrorCode; }
  int GetSupplErrorCode() const noexcept { return FSupplErrorCode; }

private:
  int FErrorCode = 0;
  int FSupplErrorCode = 0;
};

// Declares an error class below another one with all of the base's constructors.
#define ZQ_DECLARE_ERROR(Name, Base)                                                                         \
  class Name : public Base {                                                                                 \
  public:                                                                                                    \
    using Base::Base;                                                                                        \
  }

// Marks errors that guarded operations must never swallow.
ZQ_DECLARE_ERROR(EOmNonCatchableError, EFerrotypeError);

// ---- byte arrays ----

TBytes BytesOf(std::string_view AText);
std::string StringOf(TByteSpan ABytes);
TBytes SubArray(TByteSpan ABytes, size_t AStart, size_t ACount);
TBytes Concat(std::initializer_list<TByteSpan> AParts);
void Append(TBytes& ADest, TByteSpan ASource);
// Drops leading zero octets; an all-zero array becomes empty.
TBytes TrimLeadingZeros(TByteSpan ABytes);
// Lexicographic comparison: negative, zero or positive.
int CompareBytes(TByteSpan A, TByteSpan B) noexcept;
bool EqualBytes(TByteSpan A, TByteSpan B) noexcept;
// Comparison whose time does not depend on where the arrays differ (same-length inputs).
bool ConstantTimeEqual(TByteSpan A, TByteSpan B) noexcept;

TBytes UInt32ToBE(uint32_t AValue);
TBytes UInt64ToBE(uint64_t AValue);
TBytes UInt32ToLE(uint32_t AValue);
// Minimal big-endian form (at least one octet).
TBytes UIntToMinimalBE(uint64_t AValue);
// Reads up to 8 big-endian octets; throws when the value does not fit.
uint64_t BEToUInt64(TByteSpan ABytes);
uint32_t BEToUInt32(TByteSpan ABytes);

std::string HexEncode(TByteSpan ABytes, bool AUpperCase = true);
// Accepts upper and lower case; whitespace is skipped; an odd digit count or a stray
// character throws.
TBytes HexDecode(std::string_view AText);

// RFC 4648 §4 Base64 with padding. Decoding skips whitespace; any other stray character, a bad
// padding or a length that is not a whole number of groups throws.
std::string Base64Encode(TByteSpan ABytes);
TBytes Base64Decode(std::string_view AText);

// The Base64 decoder behind Base64Decode and the decoding into wiped memory: the same rules,
// into any vector of octets, which is sized once for the whole output (no reallocation leaves
// a copy behind). False on bad input, with AOut emptied.
template <class TOctets> bool Base64DecodeInto(std::string_view AText, TOctets& AOut) {
  AOut.clear();
  AOut.reserve(AText.size() / 4 * 3 + 3);
  uint32_t Acc = 0;
  int Count = 0, Padding = 0;
  auto Fail = [&] {
    AOut.clear();
    Acc = 0;
    return false;
  };
  for (const char C : AText) {
    if (C == ' ' || C == '\t' || C == '\r' || C == '\n') continue;
    int V;
    if (C >= 'A' && C <= 'Z')
      V = C - 'A';
    else if (C >= 'a' && C <= 'z')
      V = C - 'a' + 26;
    else if (C >= '0' && C <= '9')
      V = C - '0' + 52;
    else if (C == '+')
      V = 62;
    else if (C == '/')
      V = 63;
    else if (C == '=')
      V = -1;
    else
      return Fail();
    if (V < 0) {
      // Padding only completes the last group (two or three symbols given).
      if (Count < 2) return Fail();
      ++Padding;
      V = 0;
    } else if (Padding > 0) {
      return Fail();
    }
    Acc = (Acc << 6) | static_cast<uint32_t>(V);
    if (++Count == 4) {
      if (Padding > 2) return Fail();
      AOut.push_back(static_cast<uint8_t>(Acc >> 16));
      if (Padding < 2) AOut.push_back(static_cast<uint8_t>(Acc >> 8));
      if (Padding < 1) AOut.push_back(static_cast<uint8_t>(Acc));
      Count = 0;
      Acc = 0;
      if (Padding > 0) Padding = 3; // nothing may follow a padded group
    }
  }
  if (Count != 0) return Fail();
  return true;
}

// Overwrites memory in a way the compiler may not remove.
void SecureZero(void* AData, size_t ASize) noexcept;
inline void SecureZero(TBytes& ABytes) noexcept { SecureZero(ABytes.data(), ABytes.size()); }

// Allocator that wipes memory before it is released; used for keys, passwords and PINs.
template <class T> struct TSecureAllocator {
  using value_type = T;
  TSecureAllocator() noexcept = default;
  template <class U> TSecureAllocator(const TSecureAllocator<U>&) noexcept {}
  T* allocate(size_t ACount) { return std::allocator<T>{}.allocate(ACount); }
  void deallocate(T* APtr, size_t ACount) noexcept {
    SecureZero(APtr, ACount * sizeof(T));
    std::allocator<T>{}.deallocate(APtr, ACount);
  }
  template <class U> bool operator==(const TSecureAllocator<U>&) const noexcept { return true; }
};

using TSecureBytes = std::vector<uint8_t, TSecureAllocator<uint8_t>>;
// A string for passwords and PINs. Its text never lives in the string object's own inline buffer:
// every instance keeps its characters on the heap through TSecureAllocator, which wipes each
// buffer it releases (reallocations included), and the destructor wipes the last one. Otherwise
// it is a std::basic_string.
class TSecureString : public std::basic_string<char, std::char_traits<char>, TSecureAllocator<char>> {
public:
  using TBase = std::basic_string<char, std::char_traits<char>, TSecureAllocator<char>>;

  TSecureString() { ForceHeap(); }
  TSecureString(const TSecureString& AOther) : TSecureString() { assign(AOther); }
  // The other string keeps an empty heap buffer, never an inline one.
  TSecureString(TSecureString&& AOther) : TSecureString() { swap(AOther); }
  TSecureString(const TBase& AOther) : TSecureString() { assign(AOther); }
  TSecureString(const char* AText) : TSecureString() { assign(AText); }
  TSecureString(const char* AText, size_type ACount) : TSecureString() { assign(AText, ACount); }
  TSecureString(std::string_view AText) : TSecureString() { assign(AText.data(), AText.size()); }
  TSecureString(size_type ACount, char AChar) : TSecureString() { assign(ACount, AChar); }
  template <class TIter, class = std::enable_if_t<!std::is_integral_v<TIter>>>
  TSecureString(TIter AFirst, TIter ALast) : TSecureString() {
    assign(AFirst, ALast);
  }
  TSecureString(std::initializer_list<char> AList) : TSecureString() { assign(AList); }
  ~TSecureString() { SecureZero(data(), capacity()); }

  TSecureString& operator=(const TSecureString& AOther) {
    if (this != &AOther) assign(AOther);
    return *this;
  }
  TSecureString& operator=(TSecureString&& AOther) {
    if (this != &AOther) {
      clear();
      swap(AOther);
    }
    return *this;
  }
  TSecureString& operator=(const TBase& AOther) {
    assign(AOther);
    return *this;
  }
  TSecureString& operator=(const char* AText) {
    assign(AText);
    return *this;
  }
  TSecureString& operator=(std::string_view AText) {
    assign(AText.data(), AText.size());
    return *this;
  }
  TSecureString& operator=(char AChar) {
    assign(1, AChar);
    return *this;
  }
  // Shrinking could move the text into the inline buffer; the capacity is kept instead.
  void shrink_to_fit() noexcept {}
  void swap(TSecureString& AOther) noexcept { TBase::swap(AOther); }

private:
  // Above the inline capacity of every standard library's small-string buffer.
  static constexpr size_type kMinCapacity = 32;
  void ForceHeap() { reserve(kMinCapacity); }
};

// Bounds-checked cursor over a byte span, for parsers of outside input: a read that would pass
// the end fails and leaves the cursor where it was.
class TByteReader {
public:
  explicit TByteReader(TByteSpan AData) noexcept : FData(AData) {}

  size_t GetPosition() const noexcept { return FPos; }
  size_t GetRemaining() const noexcept { return FData.size() - FPos; }
  bool AtEnd() const noexcept { return FPos >= FData.size(); }
  TByteSpan GetData() const noexcept { return FData; }

  // Each returns false (and leaves the cursor) when not enough octets remain.
  bool ReadByte(uint8_t& AValue) noexcept;
  bool ReadBE(size_t AWidth, uint64_t& AValue) noexcept;
  bool ReadSpan(size_t ACount, TByteSpan& AValue) noexcept;
  bool Skip(size_t ACount) noexcept;
  bool PeekByte(uint8_t& AValue) const noexcept;

private:
  TByteSpan FData;
  size_t FPos = 0;
};

// Checked arithmetic on sizes taken from outside input: false on overflow.
bool CheckedAdd(uint64_t A, uint64_t B, uint64_t& AResult) noexcept;
bool CheckedMul(uint64_t A, uint64_t B, uint64_t& AResult) noexcept;

} // namespace zq
