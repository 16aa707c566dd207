#include "cms/internal/ZQCMSDER.h"

#include <algorithm>

#include "cms/ZQPKCS7Utils.h"
#include "pki/ZQX509.h"

namespace zq::cmsder {

const TOmASN1ConstrainedTag* Constructed(const TOmASN1CustomTag* ATag, uint8_t ATagId) noexcept {
  if (!ATag || !ATag->GetConstrained() || ATag->GetTagId() != ATagId) return nullptr;
  return static_cast<const TOmASN1ConstrainedTag*>(ATag);
}

const TOmASN1SimpleTag* Primitive(const TOmASN1CustomTag* ATag, uint8_t ATagId) noexcept {
  if (!ATag || ATag->GetConstrained() || ATag->GetTagId() != ATagId) return nullptr;
  return static_cast<const TOmASN1SimpleTag*>(ATag);
}

TByteSpan ContentBytes(const TOmASN1CustomTag& ATag, TByteSpan ASource) {
  const TByteSpan All = TagBytes(ATag, ASource);
  const auto Header = static_cast<size_t>(ATag.GetTagHeaderSize());
  if (Header > All.size()) throw EOmPKCS7Error(ZQ_PKCS7_ERROR_INTERNAL_ERROR, "Element outside its source");
  size_t Size = All.size() - Header;
  if (ATag.GetUndefSize() && Size >= 2) Size -= 2;
  return All.subspan(Header, Size);
}

void IssuerAndSerialOf(const TOmX509Certificate& ACertificate, TBytes& AName, TBytes& ASerial) {
  // TBSCertificate ::= SEQUENCE { version [0] EXPLICIT Version DEFAULT v1,
  //   serialNumber CertificateSerialNumber, signature AlgorithmIdentifier, issuer Name, ... }
  const TByteSpan Cert = ACertificate.GetCertificateBinary();
  TOmASN1ConstrainedTag Root;
  if (Root.LoadFromBufferSingle(Cert.data(), static_cast<int64_t>(Cert.size())) < 0)
    throw EOmPKCS7Error(ZQ_PKCS7_ERROR_INVALID_ISSUER, "The certificate cannot be read");
  const auto* Outer = Constructed(Root.GetField(0), ZQ_ASN1_SEQUENCE);
  const auto* TBS = Outer ? Constructed(Outer->GetField(0), ZQ_ASN1_SEQUENCE) : nullptr;
  if (!TBS || TBS->Count() < 4)
    throw EOmPKCS7Error(ZQ_PKCS7_ERROR_INVALID_ISSUER, "The certificate cannot be read");
  const int First = TBS->GetField(0)->GetTagId() == ZQ_ASN1_A0 ? 1 : 0;
  const auto* Serial = Primitive(TBS->GetField(First), ZQ_ASN1_INTEGER);
  const auto* Name = Constructed(TBS->GetField(First + 2), ZQ_ASN1_SEQUENCE);
  if (!Serial || !Name) throw EOmPKCS7Error(ZQ_PKCS7_ERROR_INVALID_ISSUER, "The certificate cannot be read");
  const TByteSpan NameBytes = TagBytes(*Name, Cert);
  const TByteSpan SerialBytes = ContentBytes(*Serial, Cert);
  AName.assign(NameBytes.begin(), NameBytes.end());
  ASerial.assign(SerialBytes.begin(), SerialBytes.end());
}

namespace {

// Days from 1970-01-01 to a civil date (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t AYear, unsigned AMonth, unsigned ADay) {
  AYear -= AMonth <= 2 ? 1 : 0;
  const int64_t Era = (AYear >= 0 ? AYear : AYear - 399) / 400;
  const auto YearOfEra = static_cast<unsigned>(AYear - Era * 400);
  const unsigned DayOfYear = (153 * (AMonth > 2 ? AMonth - 3 : AMonth + 9) + 2) / 5 + ADay - 1;
  const unsigned DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
  return Era * 146097 + static_cast<int64_t>(DayOfEra) - 719468;
}

bool Digits(TByteSpan AText, size_t AStart, size_t ACount, int& AValue) {
  AValue = 0;
  for (size_t I = AStart; I < AStart + ACount; ++I) {
    if (I >= AText.size() || AText[I] < '0' || AText[I] > '9') return false;
    AValue = AValue * 10 + (AText[I] - '0');
  }
  return true;
}

} // namespace

bool ReadTime(TByteSpan AElement, double& ATime) {
  if (AElement.size() < 2 || AElement[1] >= 0x80 || AElement.size() != size_t{AElement[1]} + 2) return false;
  const TByteSpan Text = AElement.subspan(2);
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  size_t Pos = 0;
  if (AElement[0] == ZQ_ASN1_UTCTIME) {
    // YYMMDDHHMMSSZ (RFC 5280 §4.1.2.5.1; X.690 §11.8 for DER).
    if (Text.size() != 13 || !Digits(Text, 0, 2, Year)) return false;
    Year += Year < 50 ? 2000 : 1900;
    Pos = 2;
  } else if (AElement[0] == ZQ_ASN1_GENERALIZEDTIME) {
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
  if (AElement[0] == ZQ_ASN1_GENERALIZEDTIME && Pos < Text.size() && Text[Pos] == '.') {
    double Scale = 0.1;
    ++Pos;
    const size_t Start = Pos;
    while (Pos < Text.size() && Text[Pos] >= '0' && Text[Pos] <= '9') {
      Fraction += (Text[Pos] - '0') * Scale;
      Scale /= 10;
      ++Pos;
    }
    if (Pos == Start) return false;
  }
  if (Pos + 1 != Text.size() || Text[Pos] != 'Z') return false;
  if (Month < 1 || Month > 12 || Day < 1 || Day > 31 || Hour > 23 || Minute > 59 || Second > 60) return false;
  const int64_t Days = DaysFromCivil(Year, static_cast<unsigned>(Month), static_cast<unsigned>(Day)) + 25569;
  ATime = static_cast<double>(Days) + (Hour * 3600.0 + Minute * 60.0 + Second + Fraction) / 86400.0;
  return true;
}

bool CopyOut(const TBytes& AOut, void* ABuffer, size_t& ASize) {
  const bool Fits = ABuffer && ASize >= AOut.size();
  if (Fits) std::copy(AOut.begin(), AOut.end(), static_cast<uint8_t*>(ABuffer));
  ASize = AOut.size();
  return Fits;
}

bool ReadSmallInteger(const TOmASN1CustomTag* ATag, uint32_t& AValue) {
  const auto* Int = Primitive(ATag, ZQ_ASN1_INTEGER);
  if (!Int) return false;
  const TBytes Content = Int->GetContent();
  if (Content.empty() || Content.size() > 4 || (Content[0] & 0x80) != 0) return false;
  AValue = 0;
  for (uint8_t B : Content) AValue = (AValue << 8) | B;
  return true;
}

} // namespace zq::cmsder
