#pragma once

// Helpers of the CMS units over loaded ASN.1 trees. Never included from another folder.

#include "asn1/ZQASN1Tree.h"
#include "common/ZQUtils.h"

namespace zq {

class TOmX509Certificate;

namespace cmsder {

// ATag when it is constructed with the identifier octet ATagId, else null.
const TOmASN1ConstrainedTag* Constructed(const TOmASN1CustomTag* ATag, uint8_t ATagId) noexcept;
// ATag when it is primitive with the identifier octet ATagId, else null.
const TOmASN1SimpleTag* Primitive(const TOmASN1CustomTag* ATag, uint8_t ATagId) noexcept;
// The contents octets of a tag of a tree loaded from ASource, as encoded. For a constructed tag
// of indefinite length the end-of-contents octets are left out.
TByteSpan ContentBytes(const TOmASN1CustomTag& ATag, TByteSpan ASource);
// The issuer Name's DER and the serial number's contents octets exactly as the certificate's
// tbsCertificate encodes them.
void IssuerAndSerialOf(const TOmX509Certificate& ACertificate, TBytes& AName, TBytes& ASerial);
// UTCTime (RFC 5280 §4.1.2.5.1 window) or GeneralizedTime with seconds and Z, into days since
// 1899-12-30.
bool ReadTime(TByteSpan AElement, double& ATime);
// The two-call output protocol: copies AOut when ABuffer holds it; ASize becomes its length.
bool CopyOut(const TBytes& AOut, void* ABuffer, size_t& ASize);
// A value as small DER INTEGER (up to 4 octets of contents), or false.
bool ReadSmallInteger(const TOmASN1CustomTag* ATag, uint32_t& AValue);

} // namespace cmsder
} // namespace zq
