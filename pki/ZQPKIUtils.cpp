/*
 * Helpers for walking and copying ASN.1 trees and for turning ASN.1 times into day numbers.
 * Lookups return null on a mismatch, so a parser can test each step without handling exceptions.
 * Copies are deep: CopyTag and AppendCopy call each other down the tree. Times are doubles
 * counting days from 1899-12-30 with the time of day as the fraction, and ReadASN1Time brings them
 * to UTC.
 */
#include "pki/internal/ZQPKIUtils.h"

#include <cmath>

namespace zq::pki_internal {

// Accepts null, so the result of a field lookup can be passed straight in. The IsConstrained test
// is what makes the static_cast valid; Primitive does the same for simple tags.
const TOmASN1ConstrainedTag* Constructed(const TOmASN1CustomTag* ATag, uint8_t ATagId) noexcept {
  if (!ATag || !ATag->IsConstrained() || ATag->GetTagId() != ATagId) return nullptr;
  return static_cast<const TOmASN1ConstrainedTag*>(ATag);
}

const TOmASN1SimpleTag* Primitive(const TOmASN1CustomTag* ATag, uint8_t ATagId) noexcept {
  if (!ATag || ATag->IsConstrained() || ATag->GetTagId() != ATagId) return nullptr;
  return static_cast<const TOmASN1SimpleTag*>(ATag);
}

// The returned object is a holder and the parsed element is its field 0. Data after the first
// element makes the count differ from 1 and gives null. The holder owns the tree, so it must
// outlive pointers taken from it.
std::unique_ptr<TOmASN1ConstrainedTag> LoadSingle(TByteSpan ADER) {
  auto Root = std::make_unique<TOmASN1ConstrainedTag>();
  if (!Root->LoadFromBuffer(ADER) || Root->Count() != 1) return nullptr;
  return Root;
}

namespace {

// Appends a copy of AItem (and everything below it) under AParent.
void AppendCopy(TOmASN1ConstrainedTag& AParent, const TOmASN1CustomTag& AItem) {
  // AddField is told the kind of the source item, so the new field has the type that the casts
  // below rely on.
  const int Index = AParent.AddField(AItem.IsConstrained());
  if (AItem.IsConstrained()) {
    CopyTag(AItem, static_cast<TOmASN1ConstrainedTag&>(*AParent.GetField(Index)));
  } else {
    auto& Simple = static_cast<TOmASN1SimpleTag&>(*AParent.GetField(Index));
    Simple.SetTagId(AItem.GetTagId());
    Simple.SetContent(static_cast<const TOmASN1SimpleTag&>(AItem).GetContent());
  }
}

} // namespace

// The destination is emptied first, so the source must be neither ADest nor a part of it. For a
// primitive source only the tag identifier is copied and ADest stays without fields.
void CopyTag(const TOmASN1CustomTag& ASource, TOmASN1ConstrainedTag& ADest) {
  ADest.Clear();
  ADest.SetTagId(ASource.GetTagId());
  if (!ASource.IsConstrained()) return;
  const auto& Src = static_cast<const TOmASN1ConstrainedTag&>(ASource);
  for (int I = 0; I < Src.Count(); ++I) AppendCopy(ADest, *Src.GetField(I));
}

// Takes any number of elements in a row and appends each. Parsing into a separate root first means
// that malformed data raises before AParent is changed.
void AppendDER(TOmASN1ConstrainedTag& AParent, TByteSpan ADER) {
  if (ADER.empty()) return;
  TOmASN1ConstrainedTag Root;
  if (!Root.LoadFromBuffer(ADER)) throw EOmASN1Error(ERROR_ASN1_INVALID_STRUCTURE, "Invalid ASN.1 data");
  for (int I = 0; I < Root.Count(); ++I) AppendCopy(AParent, *Root.GetField(I));
}

namespace {

// Days from 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t Y, unsigned M, unsigned D) {
  // Years are counted from March, which puts the leap day last. For 1970-01-01 the year becomes
  // 1969, Era 4, YOE 369, DOY 306 and DOE 135080; 4 * 146097 + 135080 - 719468 gives 0.
  Y -= M <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 to round down and keep
  // YOE within 0 to 399.
  const int64_t Era = (Y >= 0 ? Y : Y - 399) / 400;
  const auto YOE = static_cast<unsigned>(Y - Era * 400);
  const unsigned MM = M > 2 ? M - 3 : M + 9;
  const unsigned DOY = (153 * MM + 2) / 5 + D - 1;
  const unsigned DOE = YOE * 365 + YOE / 4 - YOE / 100 + DOY;
  return Era * 146097 + static_cast<int64_t>(DOE) - 719468;
}

// Inverse of DaysFromCivil. Day 0 becomes 719468, giving Era 4, DOE 135080, YOE 369, DOY 306 and
// MP 10, which is 1 January; the last line then moves 1969 on to 1970.
void CivilFromDays(int64_t Z, int64_t& Y, unsigned& M, unsigned& D) {
  Z += 719468;
  const int64_t Era = (Z >= 0 ? Z : Z - 146096) / 146097;
  const auto DOE = static_cast<unsigned>(Z - Era * 146097);
  const unsigned YOE = (DOE - DOE / 1460 + DOE / 36524 - DOE / 146096) / 365;
  Y = static_cast<int64_t>(YOE) + Era * 400;
  const unsigned DOY = DOE - (365 * YOE + YOE / 4 - YOE / 100);
  const unsigned MP = (5 * DOY + 2) / 153;
  D = DOY - (153 * MP + 2) / 5 + 1;
  M = MP < 10 ? MP + 3 : MP - 9;
  Y += M <= 2;
}

constexpr int64_t kDelphiEpochOffset = 25569; // 1970-01-01 as days since 1899-12-30

// Checks the length itself, so callers can read at any position without testing the size first.
// AValue may hold a partial number when the result is false.
bool Digits(TByteSpan AText, size_t APos, size_t ACount, int& AValue) {
  if (APos + ACount > AText.size()) return false;
  AValue = 0;
  for (size_t I = APos; I < APos + ACount; ++I) {
    if (AText[I] < '0' || AText[I] > '9') return false;
    AValue = AValue * 10 + (AText[I] - '0');
  }
  return true;
}

} // namespace

// Does not check its arguments. Noon on 2000-01-01 is 10957 days after 1970, so the result is
// 10957 + 25569 + 0.5 = 36526.5.
double EncodeDateTime(int AYear, int AMonth, int ADay, int AHour, int AMinute, int ASecond) {
  const int64_t Days =
      DaysFromCivil(AYear, static_cast<unsigned>(AMonth), static_cast<unsigned>(ADay)) + kDelphiEpochOffset;
  return static_cast<double>(Days) + (AHour * 3600.0 + AMinute * 60.0 + ASecond) / 86400.0;
}

void DecodeDateTime(double ATime, int& AYear, int& AMonth, int& ADay, int& AHour, int& AMinute,
                    int& ASecond) {
  // Rounding down keeps the fraction positive for days before the epoch too, matching
  // EncodeDateTime.
  const double Whole = std::floor(ATime);
  auto Seconds = static_cast<int64_t>(std::llround((ATime - Whole) * 86400.0));
  auto Days = static_cast<int64_t>(Whole);
  // Rounding to whole seconds can reach a full day: 36526.999999 gives 86400 seconds, which is
  // carried to 2000-01-02 00:00:00.
  if (Seconds >= 86400) {
    Seconds -= 86400;
    ++Days;
  }
  int64_t Y;
  unsigned M, D;
  CivilFromDays(Days - kDelphiEpochOffset, Y, M, D);
  AYear = static_cast<int>(Y);
  AMonth = static_cast<int>(M);
  ADay = static_cast<int>(D);
  AHour = static_cast<int>(Seconds / 3600);
  AMinute = static_cast<int>((Seconds / 60) % 60);
  ASecond = static_cast<int>(Seconds % 60);
}

// Returns false for another tag or malformed text and sets ATime only on success. Seconds and zone
// may be absent; a time without a zone is taken as UTC.
bool ReadASN1Time(const TOmASN1SimpleTag& ATag, double& ATime) {
  const TBytes Text = ATag.GetContent();
  int Year = 0, Month, Day, Hour, Minute, Second = 0;
  size_t Pos;
  if (ATag.GetTagId() == ZQ_ASN1_UTCTIME) {
    if (!Digits(Text, 0, 2, Year)) return false;
    // Two-digit years span 1950 to 2049: 49 becomes 2049 and 50 becomes 1950.
    Year += Year < 50 ? 2000 : 1900;
    Pos = 2;
  } else if (ATag.GetTagId() == ZQ_ASN1_GENERALIZEDTIME) {
    if (!Digits(Text, 0, 4, Year)) return false;
    Pos = 4;
  } else {
    return false;
  }
  if (!Digits(Text, Pos, 2, Month) || !Digits(Text, Pos + 2, 2, Day) || !Digits(Text, Pos + 4, 2, Hour) ||
      !Digits(Text, Pos + 6, 2, Minute))
    return false;
  Pos += 8;
  if (Pos < Text.size() && Text[Pos] >= '0' && Text[Pos] <= '9') {
    if (!Digits(Text, Pos, 2, Second)) return false;
    Pos += 2;
  }
  // Fractions of a second (GeneralizedTime) do not change the day count we keep.
  if (Pos < Text.size() && (Text[Pos] == '.' || Text[Pos] == ',')) {
    ++Pos;
    while (Pos < Text.size() && Text[Pos] >= '0' && Text[Pos] <= '9') ++Pos;
  }
  int OffsetMinutes = 0;
  if (Pos < Text.size() && Text[Pos] == 'Z') {
    ++Pos;
  } else if (Pos < Text.size() && (Text[Pos] == '+' || Text[Pos] == '-')) {
    int OH, OM;
    if (!Digits(Text, Pos + 1, 2, OH) || !Digits(Text, Pos + 3, 2, OM)) return false;
    // The offset is how far local time is ahead of UTC, so it is subtracted at the end: 12:00 with
    // +0130 gives 90 minutes and 10:30 UTC.
    OffsetMinutes = (OH * 60 + OM) * (Text[Pos] == '+' ? 1 : -1);
    Pos += 5;
  }
  // Anything left after the zone makes the whole value invalid.
  if (Pos != Text.size()) return false;
  if (Month < 1 || Month > 12 || Day < 1 || Day > 31 || Hour > 23 || Minute > 59 || Second > 60) return false;
  // A leap second, 60, passes the range check and is stored as 59, so it stays within its minute.
  ATime = EncodeDateTime(Year, Month, Day, Hour, Minute, Second > 59 ? 59 : Second) - OffsetMinutes / 1440.0;
  return true;
}

} // namespace zq::pki_internal
