#pragma once

// DER/BER primitives: the event-driven parser (X.690 BER for reading) and functions that build
// single DER elements directly into byte arrays.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ZQUtils.h"

namespace zq {

ZQ_DECLARE_ERROR(EOmASN1Error, EFerrotypeError);
ZQ_DECLARE_ERROR(EOmASN1ReadError, EFerrotypeError);
ZQ_DECLARE_ERROR(EOmASN1RestrictionViolationError, EOmASN1Error);
ZQ_DECLARE_ERROR(EOmOIDError, EFerrotypeError);

constexpr int ERROR_FACILITY_ASN1 = 0x200;
constexpr int ERROR_ASN1_INVALID_STRUCTURE = ERROR_FACILITY_ASN1 + 1;
constexpr int ERROR_ASN1_INVALID_LENGTH_VALUE = ERROR_FACILITY_ASN1 + 2;
constexpr int ERROR_ASN1_TAG_DEPTH_OVER_LIMIT = ERROR_FACILITY_ASN1 + 3;
constexpr int ERROR_ASN1_INVALID_STREAM_DATA = ERROR_FACILITY_ASN1 + 4;
constexpr int ERROR_ASN1_UNEXPECTED_STREAM_END = ERROR_FACILITY_ASN1 + 5;
constexpr int ERROR_ASN1_BUFFER_LENGTH_OVER_LIMIT = ERROR_FACILITY_ASN1 + 6;

constexpr int ZQ_MAX_ASN1_DEPTH = 1000;
constexpr int asn1MaxTagSize = 100;
constexpr bool asn1RevertTagBytes = true;
constexpr bool asn1RevertReadInts = true;

enum asn1TagType : uint8_t {
  asn1tUniversal = 0,
  asn1tApplication = 1,
  asn1tSpecific = 2,
  asn1tPrivate = 3,
  asn1tEOC = 4
};

// Universal tag numbers, without class and constructed bits.
enum : uint8_t {
  asn1Boolean = 1,
  asn1Integer = 2,
  asn1BitStr = 3,
  asn1OctetStr = 4,
  asn1NULL = 5,
  asn1Object = 6,
  asn1Real = 9,
  asn1Enumerated = 10,
  asn1UTF8String = 12,
  asn1Sequence = 16,
  asn1Set = 17,
  asn1NumericStr = 18,
  asn1PrintableStr = 19,
  asn1T61String = 20,
  asn1TeletexStr = 20,
  asn1IA5String = 22,
  asn1UTCTime = 23,
  asn1GeneralizedTime = 24,
  asn1VisibleStr = 26,
  asn1GeneralStr = 27,
  asn1A0 = 0,
  asn1A1 = 1,
  asn1A2 = 2,
  asn1A3 = 3,
  asn1A4 = 4,
  asn1A5 = 5,
  asn1A6 = 6,
  asn1A7 = 7,
  asn1A8 = 8
};

// Event-driven BER parser. The byte source is served by OnRead (and OnSkip); every element is
// reported through OnTagHeader and OnTag. Lengths are bounded by MaxDataLength, which callers
// set to the number of octets the source can still deliver, so no content buffer is ever sized
// from an untrusted length alone.
class TOmASN1Parser {
public:
  // Deliver up to ASize octets; set ASize to the number delivered.
  using TReadEvent = std::function<void(void* ABuffer, uint64_t& ASize)>;
  // ATagNum points to the tag number octets (least significant first), AData to the content or
  // is null; for a BIT STRING AUnusedBits holds the unused-bit count. Clearing AValid tells the
  // parser to skip a constructed element's content instead of descending into it.
  using TTagEvent = std::function<void(TOmASN1Parser& ASender, asn1TagType ATagType, bool AConstructed,
                                       const uint8_t* ATagNum, int ATagNumSize, uint64_t ASize,
                                       const uint8_t* AData, int AUnusedBits, bool& AValid)>;
  using TTagHeaderEvent = std::function<void(TOmASN1Parser& ASender, uint8_t ATagId, bool AUndefSize,
                                             int AHeaderLen, uint64_t ASize)>;
  using TSkipEvent = std::function<void(uint64_t& ACount)>;

  // Reads from a span instead of OnRead/OnSkip; content pointers handed to OnTag then point
  // into the span (no copy), except reversed INTEGERs. The span must outlive the parse.
  void SetSource(TByteSpan ASource) noexcept {
    FSource = ASource;
    FSourcePos = 0;
    FUseSource = true;
  }
  size_t GetSourcePosition() const noexcept { return FSourcePos; }

  void SetOnRead(TReadEvent AEvent) { FOnRead = std::move(AEvent); }
  void SetOnTag(TTagEvent AEvent) { FOnTag = std::move(AEvent); }
  void SetOnTagHeader(TTagHeaderEvent AEvent) { FOnTagHeader = std::move(AEvent); }
  void SetOnSkip(TSkipEvent AEvent) { FOnSkip = std::move(AEvent); }

  uint64_t GetReadSize() const noexcept { return FReadSize; }
  bool GetRaiseOnEOC() const noexcept { return FRaiseOnEOC; }
  void SetRaiseOnEOC(bool AValue) noexcept { FRaiseOnEOC = AValue; }
  uint64_t GetMaxDataLength() const noexcept { return FMaxDataLength; }
  void SetMaxDataLength(uint64_t AValue) noexcept { FMaxDataLength = AValue; }
  int32_t GetMaxSimpleTagLength() const noexcept { return FMaxSimpleTagLength; }
  void SetMaxSimpleTagLength(int32_t AValue) noexcept { FMaxSimpleTagLength = AValue; }
  int32_t GetCurrDepth() const noexcept { return FCurrDepth; }

  // Decodes top-level elements until the source is exhausted.
  void Parse();
  // Decodes one element: the octets it occupied, -1 at the end of data, 2 for an
  // end-of-contents marker.
  int64_t ParseElement();

private:
  void ReadExact(void* ABuffer, uint64_t ASize);
  bool ReadOctet(uint8_t& AValue);
  void SkipExact(uint64_t ACount);
  // Content octets: a pointer into the source span, or into AStore filled from OnRead.
  const uint8_t* ReadContent(uint64_t ASize, TSecureBytes& AStore);
  void FireTag(asn1TagType ATagType, bool AConstructed, const uint8_t* ATagNum, int ATagNumSize,
               uint64_t ASize, const uint8_t* AData, int AUnusedBits, bool& AValid);

  TByteSpan FSource;
  size_t FSourcePos = 0;
  bool FUseSource = false;

  TReadEvent FOnRead;
  TTagEvent FOnTag;
  TTagHeaderEvent FOnTagHeader;
  TSkipEvent FOnSkip;
  uint64_t FReadSize = 0;
  bool FRaiseOnEOC = false;
  uint64_t FMaxDataLength = UINT64_MAX;
  int32_t FMaxSimpleTagLength = 0;
  int32_t FCurrDepth = 0;
};

// ---- DER writers: each returns one complete element ----
// Lengths of any size are written in the shortest definite form (X.690 §10.1).

TBytes WriteSize(uint64_t ALen);
TBytes WritePrimitive(uint8_t ATag, TByteSpan ABytes);
TBytes WriteStringPrimitive(uint8_t ATag, std::string_view AText);
TBytes WriteExplicit(TByteSpan ABytes);
TBytes WriteInteger(TByteSpan ABytes, uint8_t ATag = 0x02);
TBytes WriteInteger(uint32_t AValue, uint8_t ATag = 0x02);
TBytes WriteOID(TByteSpan ABytes);
TBytes WritePrintableString(std::string_view AText);
TBytes WriteIA5String(std::string_view AText);
// Text is UTF-8 already (the one encoding of std::string in this code base).
TBytes WriteUTF8String(std::string_view AText);
TBytes WriteUTF8String(const std::u16string& AText);
TBytes WriteVisibleString(std::string_view AText);
// ATime is days since 1899-12-30 with the time of day as the fraction (UTC).
TBytes WriteGeneralizedTime(double ATime);
// "YYMMDDHHMMSSZ" for the years 1950 to 2049; EOmASN1Error for any other year.
TBytes WriteUTCTime(double ATime);
// Reads one complete UTCTime (RFC 5280 §4.1.2.5.1: YY below 50 is 20YY) or GeneralizedTime
// element (YYYYMMDDHHMMSS[.f...]Z) into days since 1899-12-30, UTC. False for anything else:
// another tag, a long or indefinite length, a missing Z, fields out of range.
bool ReadASN1Time(TByteSpan AElement, double& ATime);
TBytes WriteBitString(TByteSpan ABytes);
TBytes WriteOctetString(TByteSpan ABytes);
TBytes WriteBoolean(bool AValue);
TBytes WriteNULL();
TBytes WriteArraySequence(const std::vector<TBytes>& AElements);
TBytes WriteListSequence(const std::vector<TBytes>& AElements);
TBytes WriteSet(const std::vector<TBytes>& AElements);
TBytes WritePrimitiveArraySeq(uint8_t ATag, const std::vector<TBytes>& AElements);
TBytes WritePrimitiveListSeq(uint8_t ATag, const std::vector<TBytes>& AElements);

// ---- object identifiers (held as DER contents octets) ----

// "1.2.840.113549" → contents octets; EOmOIDError for malformed text.
TBytes OIDFromString(std::string_view ADotted);
// Contents octets → dotted text; EOmOIDError for malformed octets.
std::string OIDToString(TByteSpan AOID);

} // namespace zq
