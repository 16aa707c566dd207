#pragma once

// Helpers of the certificate layer for walking tag trees and for times.

#include <cstdint>
#include <memory>

#include "asn1/ZQASN1Tree.h"
#include "common/ZQUtils.h"

namespace zq::pki_internal {

// The tag as a constructed/primitive element with the given identifier octet, or null.
const TOmASN1ConstrainedTag* Constructed(const TOmASN1CustomTag* ATag, uint8_t ATagId) noexcept;
const TOmASN1SimpleTag* Primitive(const TOmASN1CustomTag* ATag, uint8_t ATagId) noexcept;
inline const TOmASN1CustomTag* Child(const TOmASN1ConstrainedTag& ATag, int AIndex) noexcept {
  return ATag.GetField(AIndex);
}

// Loads DER octets that must form exactly one element (any trailing octet fails); returns the
// root whose single child is that element, or null.
std::unique_ptr<TOmASN1ConstrainedTag> LoadSingle(TByteSpan ADER);
// Appends copies of the top-level elements of ADER under AParent.
void AppendDER(TOmASN1ConstrainedTag& AParent, TByteSpan ADER);
// Copies AElement's children and identifier into ADest (cleared first).
void CopyTag(const TOmASN1CustomTag& ASource, TOmASN1ConstrainedTag& ADest);

// UTCTime (RFC 5280 §4.1.2.5.1: YY below 50 is 20YY) or GeneralizedTime, as days since
// 1899-12-30 (UTC). False for anything malformed.
bool ReadASN1Time(const TOmASN1SimpleTag& ATag, double& ATime);
double EncodeDateTime(int AYear, int AMonth, int ADay, int AHour, int AMinute, int ASecond);
void DecodeDateTime(double ATime, int& AYear, int& AMonth, int& ADay, int& AHour, int& AMinute, int& ASecond);

} // namespace zq::pki_internal
