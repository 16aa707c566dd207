/*
 * Builds single DER elements as byte arrays, converts object identifiers between dotted text and
 * contents octets, and reads the two ASN.1 time types. Most writers end in WritePrimitive, which
 * joins tag, shortest length and content. Nested structures are built from the inside out:
 * finished elements are concatenated and become the content of the next one. Writing and reading
 * times share one scale, days since 1899-12-30, and two calendar conversions that are inverses of
 * each other. Nothing is kept between calls; bad identifiers and unfit UTCTime years throw, while
 * an unreadable time returns false.
 */
#include "asn1/ZQASN1.h"

#include <cmath>

#include "common/ZQEncoding.h"
#include "common/ZQStrUtils.h"

namespace zq {

TBytes WriteSize(uint64_t ALen) {
  if (ALen < 0x80) return {static_cast<uint8_t>(ALen)};
  TBytes Octets = UIntToMinimalBE(ALen);
  TBytes Result;
  Result.reserve(Octets.size() + 1);
  // Long form: the first octet holds the number of length octets with the top bit set, so 300
  // (0x012C) becomes 82 01 2C. A 64-bit length needs at most eight octets, so the count cannot
  // reach the top bit.
  Result.push_back(static_cast<uint8_t>(0x80 | Octets.size()));
  Append(Result, Octets);
  return Result;
}

TBytes WritePrimitive(uint8_t ATag, TByteSpan ABytes) {
  TBytes Size = WriteSize(ABytes.size());
  TBytes Result;
  Result.reserve(1 + Size.size() + ABytes.size());
  Result.push_back(ATag);
  Append(Result, Size);
  Append(Result, ABytes);
  return Result;
}

TBytes WriteStringPrimitive(uint8_t ATag, std::string_view AText) {
  return WritePrimitive(ATag, BytesOf(AText));
}

// 0xA0 is the constructed context-specific tag [0], so ABytes has to be a complete encoded
// element, not bare content.
TBytes WriteExplicit(TByteSpan ABytes) { return WritePrimitive(0xA0, ABytes); }

TBytes WriteInteger(TByteSpan ABytes, uint8_t ATag) {
  TBytes Value = TrimLeadingZeros(ABytes);
  // The input is an unsigned magnitude. A first octet of 0x80 or more would read as negative, so
  // 80 becomes 00 80; zero still needs one octet and gives 02 01 00.
  if (Value.empty() || Value[0] >= 0x80) Value.insert(Value.begin(), 0x00);
  return WritePrimitive(ATag, Value);
}

TBytes WriteInteger(uint32_t AValue, uint8_t ATag) { return WriteInteger(UInt32ToBE(AValue), ATag); }

TBytes WriteOID(TByteSpan ABytes) { return WritePrimitive(0x06, ABytes); }
TBytes WritePrintableString(std::string_view AText) { return WriteStringPrimitive(0x13, AText); }
TBytes WriteIA5String(std::string_view AText) { return WriteStringPrimitive(0x16, AText); }
TBytes WriteUTF8String(std::string_view AText) { return WriteStringPrimitive(0x0C, AText); }
TBytes WriteUTF8String(const std::u16string& AText) {
  return WritePrimitive(0x0C, BytesOf(Utf16ToUtf8(AText)));
}
TBytes WriteVisibleString(std::string_view AText) { return WriteStringPrimitive(0x1A, AText); }

namespace {

// Civil date from a day count relative to 1970-01-01 (proleptic Gregorian calendar).
void CivilFromDays(int64_t ADays, int64_t& AYear, unsigned& AMonth, unsigned& ADay) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths follow one fixed pattern. Day 0 of 1970 becomes 719468: era 4, year of era 369, day of
  // year 306, which is January 1.
  ADays += 719468;
  // An era is 400 years or 146097 days. Division truncates toward zero, so the offset for negative
  // counts turns it into a floor and keeps DayOfEra non-negative.
  const int64_t Era = (ADays >= 0 ? ADays : ADays - 146096) / 146097;
  const auto DayOfEra = static_cast<unsigned>(ADays - Era * 146097);
  const unsigned YearOfEra = (DayOfEra - DayOfEra / 1460 + DayOfEra / 36524 - DayOfEra / 146096) / 365;
  const unsigned DayOfYear = DayOfEra - (365 * YearOfEra + YearOfEra / 4 - YearOfEra / 100);
  // From March on, each run of five months has 153 days, which this integer formula inverts; index
  // 0 is March and 10 is January.
  const unsigned MonthIndex = (5 * DayOfYear + 2) / 153;
  ADay = DayOfYear - (153 * MonthIndex + 2) / 5 + 1;
  AMonth = MonthIndex < 10 ? MonthIndex + 3 : MonthIndex - 9;
  AYear = static_cast<int64_t>(YearOfEra) + Era * 400 + (AMonth <= 2 ? 1 : 0);
}

} // namespace

namespace {

// The UTC time as its calendar fields, rounded to whole seconds first so that 23:59:59.9999 does
// not print as second 60.
struct TCivilTime {
  int Year, Month, Day, Hour, Minute, Second;
};

TCivilTime CivilTimeOf(double ATime) {
  const double Seconds = std::floor(ATime * 86400.0 + 0.5);
  const auto Total = static_cast<int64_t>(Seconds);
  int64_t Days = Total / 86400;
  int64_t SecOfDay = Total % 86400;
  // The remainder takes the sign of Total, so moments before day 0 borrow a day: -0.25 gives
  // -21600 seconds, which becomes 18:00 on 1899-12-29.
  if (SecOfDay < 0) {
    SecOfDay += 86400;
    --Days;
  }
  int64_t Year = 0;
  unsigned Month = 0, Day = 0;
  CivilFromDays(Days - 25569, Year, Month, Day); // 25569 days from 1899-12-30 to 1970-01-01
  return {static_cast<int>(Year),
          static_cast<int>(Month),
          static_cast<int>(Day),
          static_cast<int>(SecOfDay / 3600),
          static_cast<int>(SecOfDay / 60 % 60),
          static_cast<int>(SecOfDay % 60)};
}

} // namespace

TBytes WriteGeneralizedTime(double ATime) {
  const TCivilTime T = CivilTimeOf(ATime);
  return WriteStringPrimitive(
      0x18, Format("%04d%02d%02d%02d%02d%02dZ", T.Year, T.Month, T.Day, T.Hour, T.Minute, T.Second));
}

TBytes WriteUTCTime(double ATime) {
  // The year is tested after rounding, so the last half second of 2049 already counts as 2050 and
  // is refused.
  const TCivilTime T = CivilTimeOf(ATime);
  // X.680 §47: two-digit years; RFC 5280 §4.1.2.5.1 reads 50-99 as 19xx and 00-49 as 20xx.
  if (T.Year < 1950 || T.Year > 2049)
    throw EOmASN1Error(ERROR_ASN1_INVALID_STRUCTURE,
                       "UTCTime cannot hold the year " + std::to_string(T.Year));
  return WriteStringPrimitive(
      0x17, Format("%02d%02d%02d%02d%02d%02dZ", T.Year % 100, T.Month, T.Day, T.Hour, T.Minute, T.Second));
}

TBytes WriteBitString(TByteSpan ABytes) {
  TBytes Content;
  Content.reserve(ABytes.size() + 1);
  // Number of unused bits in the last octet; always zero here, so only whole octets can be
  // written.
  Content.push_back(0x00);
  Append(Content, ABytes);
  return WritePrimitive(0x03, Content);
}

TBytes WriteOctetString(TByteSpan ABytes) { return WritePrimitive(0x04, ABytes); }
TBytes WriteBoolean(bool AValue) { return {0x01, 0x01, static_cast<uint8_t>(AValue ? 0xFF : 0x00)}; }
TBytes WriteNULL() { return {0x05, 0x00}; }

// Elements must already be complete encodings. They are joined in the order given, for sets as
// well, and one header is put in front.
TBytes WritePrimitiveArraySeq(uint8_t ATag, const std::vector<TBytes>& AElements) {
  uint64_t Total = 0;
  for (const TBytes& Element : AElements) Total += Element.size();
  TBytes Content;
  Content.reserve(static_cast<size_t>(Total));
  for (const TBytes& Element : AElements) Append(Content, Element);
  return WritePrimitive(ATag, Content);
}

TBytes WritePrimitiveListSeq(uint8_t ATag, const std::vector<TBytes>& AElements) {
  return WritePrimitiveArraySeq(ATag, AElements);
}
TBytes WriteArraySequence(const std::vector<TBytes>& AElements) {
  return WritePrimitiveArraySeq(0x30, AElements);
}
TBytes WriteListSequence(const std::vector<TBytes>& AElements) {
  return WritePrimitiveArraySeq(0x30, AElements);
}
TBytes WriteSet(const std::vector<TBytes>& AElements) { return WritePrimitiveArraySeq(0x31, AElements); }

// ---- object identifiers (X.690 §8.19) ----

namespace {

void AppendBase128(TBytes& ADest, uint64_t AValue) {
  // Ten groups of seven bits cover all 64 bits. They are gathered lowest first and written in
  // reverse, with the top bit set on all but the last: 840 becomes 86 48.
  uint8_t Groups[10];
  int Count = 0;
  do {
    Groups[Count++] = static_cast<uint8_t>(AValue & 0x7F);
    AValue >>= 7;
  } while (AValue != 0);
  while (Count > 1) ADest.push_back(static_cast<uint8_t>(Groups[--Count] | 0x80));
  ADest.push_back(Groups[0]);
}

[[noreturn]] void BadOID(std::string_view AText) {
  throw EOmOIDError("Invalid object identifier: " + std::string(AText));
}

} // namespace

TBytes OIDFromString(std::string_view ADotted) {
  std::vector<uint64_t> Arcs;
  size_t Pos = 0;
  // Pos may equal the size, so that empty text or a trailing dot yields one more, empty part,
  // which is then rejected.
  while (Pos <= ADotted.size()) {
    size_t End = ADotted.find('.', Pos);
    if (End == std::string_view::npos) End = ADotted.size();
    std::string_view Part = ADotted.substr(Pos, End - Pos);
    // Nineteen digits cannot exceed 9999999999999999999, which fits in 64 bits, so the sum below
    // needs no overflow check.
    if (Part.empty() || Part.size() > 19) BadOID(ADotted);
    uint64_t Value = 0;
    for (char C : Part) {
      if (C < '0' || C > '9') BadOID(ADotted);
      Value = Value * 10 + static_cast<uint64_t>(C - '0');
    }
    Arcs.push_back(Value);
    Pos = End + 1;
  }
  // The first two arcs share one number, so the second must stay below 40 under 0 and 1 to be told
  // apart. The last test keeps 80 plus the arc from wrapping.
  if (Arcs.size() < 2 || Arcs[0] > 2 || (Arcs[0] < 2 && Arcs[1] >= 40) || Arcs[1] > UINT64_MAX - 80)
    BadOID(ADotted);
  TBytes Result;
  AppendBase128(Result, Arcs[0] * 40 + Arcs[1]);
  for (size_t I = 2; I < Arcs.size(); ++I) AppendBase128(Result, Arcs[I]);
  return Result;
}

std::string OIDToString(TByteSpan AOID) {
  // A set top bit on the last octet means a truncated arc. Ruling it out here ensures that the
  // loop ends on a finished one.
  if (AOID.empty() || (AOID.back() & 0x80) != 0) throw EOmOIDError("Invalid object identifier");
  std::string Text;
  uint64_t Value = 0;
  bool First = true;
  for (size_t I = 0; I < AOID.size(); ++I) {
    if (Value > (UINT64_MAX >> 7)) throw EOmOIDError("Invalid object identifier");
    Value = (Value << 7) | (AOID[I] & 0x7F);
    if (AOID[I] & 0x80) continue;
    if (First) {
      // Below 80 the quotient is the first arc; everything above belongs to 2. So 42 reads as 1.2
      // and 1079 as 2.999.
      const uint64_t Top = Value < 80 ? Value / 40 : 2;
      Text = std::to_string(Top) + "." + std::to_string(Value - Top * 40);
      First = false;
    } else {
      Text += "." + std::to_string(Value);
    }
    Value = 0;
  }
  return Text;
}

// ---- times ----

namespace {

// Days from 1970-01-01 to a civil date (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t AYear, unsigned AMonth, unsigned ADay) {
  // Inverse of CivilFromDays with the same March-based year: January and February count as months
  // 10 and 11 of the year before.
  AYear -= AMonth <= 2 ? 1 : 0;
  const int64_t Era = (AYear >= 0 ? AYear : AYear - 399) / 400;
  const auto YearOfEra = static_cast<unsigned>(AYear - Era * 400);
  const unsigned DayOfYear = (153 * (AMonth > 2 ? AMonth - 3 : AMonth + 9) + 2) / 5 + ADay - 1;
  const unsigned DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
  return Era * 146097 + static_cast<int64_t>(DayOfEra) - 719468;
}

// Running past the end of the text gives false, just like a non-digit, so callers may ask for
// fields without checking the length first.
bool Digits(TByteSpan AText, size_t AStart, size_t ACount, int& AValue) {
  AValue = 0;
  for (size_t I = AStart; I < AStart + ACount; ++I) {
    if (I >= AText.size() || AText[I] < '0' || AText[I] > '9') return false;
    AValue = AValue * 10 + (AText[I] - '0');
  }
  return true;
}

} // namespace

// ATime is assigned only on success. The length must be in short form and match the span exactly,
// so trailing octets are refused.
bool ReadASN1Time(TByteSpan AElement, double& ATime) {
  if (AElement.size() < 2 || AElement[1] >= 0x80 || AElement.size() != size_t{AElement[1]} + 2) return false;
  const TByteSpan Text = AElement.subspan(2);
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  size_t Pos = 0;
  if (AElement[0] == 0x17) {
    // YYMMDDHHMMSSZ (RFC 5280 §4.1.2.5.1; X.690 §11.8 for DER).
    if (Text.size() != 13 || !Digits(Text, 0, 2, Year)) return false;
    Year += Year < 50 ? 2000 : 1900;
    Pos = 2;
  } else if (AElement[0] == 0x18) {
    // YYYYMMDDHHMMSS[.fff]Z
    if (Text.size() < 15 || !Digits(Text, 0, 4, Year)) return false;
    Pos = 4;
  } else {
    return false;
  }
  if (!Digits(Text, Pos, 2, Month) || !Digits(Text, Pos + 2, 2, Day) || !Digits(Text, Pos + 4, 2, Hour) ||
      !Digits(Text, Pos + 6, 2, Minute) || !Digits(Text, Pos + 8, 2, Second))
    return false;
  Pos += 10;
  double Fraction = 0;
  if (AElement[0] == 0x18 && Pos < Text.size() && Text[Pos] == '.') {
    double Scale = 0.1;
    ++Pos;
    const size_t Start = Pos;
    while (Pos < Text.size() && Text[Pos] >= '0' && Text[Pos] <= '9') {
      // Each digit adds a tenth of the weight of the one before: .25 is 2 * 0.1 + 5 * 0.01.
      Fraction += (Text[Pos] - '0') * Scale;
      Scale /= 10;
      ++Pos;
    }
    if (Pos == Start) return false;
  }
  if (Pos + 1 != Text.size() || Text[Pos] != 'Z') return false;
  // Second 60 is let through for leap seconds and lands on the start of the next minute.
  if (Month < 1 || Month > 12 || Day < 1 || Day > 31 || Hour > 23 || Minute > 59 || Second > 60) return false;
  const int64_t Days = DaysFromCivil(Year, static_cast<unsigned>(Month), static_cast<unsigned>(Day)) + 25569;
  ATime = static_cast<double>(Days) + (Hour * 3600.0 + Minute * 60.0 + Second + Fraction) / 86400.0;
  return true;
}

} // namespace zq
